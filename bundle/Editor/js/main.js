// Wires the editor together: the model tabs, the «Плагины» tab, the session
// with the launcher, the status bar and the keyboard.

import { AgentSwitch } from './agents.js';
import { PluginApi, startKeepAlive, takeSessionToken } from './api.js';
import { CommandRunner } from './bridge.js';
import { PAGES } from './documents.js';
import { ModelTab } from './model-tab.js';
import { PluginsView } from './plugins-view.js';

const api = new PluginApi(takeSessionToken(), (reached) => showReach(reached));
const logList = document.getElementById('bridge-log');
const runner = new CommandRunner(api, log);

const tabs = new Map();
let modelTab = null; // the model tab shown last: plugin commands run for it
let runState = null;
let runTimer = null;
// While only the launcher can tell how a command ends, or which window holds
// the agents' access, the page asks it this often.
const STATUS_MS = 1000;

for (const definition of PAGES) {
  const root = document.getElementById(`view-${definition.page}`);
  tabs.set(definition.page, new ModelTab(definition, root, (tab) => {
    runner.tabChanged(tab);
    if (tab === modelTab) showSelection();
  }));
}
modelTab = tabs.get(PAGES[0].page);

const plugins = new PluginsView({
  api,
  runner,
  currentTab: () => modelTab,
  tabFor: (page) => tabs.get(page),
  log,
  onRunState: (state) => { runState = state; showRunState(); },
  statusAsked: () => agents.changes,
  onStatus: (answer, asked) => agents.observe(answer.agents, asked),
});

const agents = new AgentSwitch({ api, runner, shownTab: () => modelTab, log });

// --- views ---------------------------------------------------------------

function showView(name) {
  for (const button of document.querySelectorAll('.tabs [role="tab"]')) {
    const on = button.dataset.view === name;
    button.setAttribute('aria-selected', String(on));
    button.tabIndex = on ? 0 : -1;
    document.getElementById(button.getAttribute('aria-controls')).hidden = !on;
  }
  if (tabs.has(name)) {
    modelTab = tabs.get(name);
    runner.shownTabChanged();
  }
  if (name === 'plugins') plugins.refresh();
  showSelection();
}

document.querySelector('.tabs').addEventListener('click', (event) => {
  const button = event.target.closest('[role="tab"]');
  if (button) showView(button.dataset.view);
});

// Arrow keys, Home and End move the focus between the tabs; Enter or Space
// opens the one reached. Passing a model tab on the way must not make it the
// tab that plugin commands read.
document.querySelector('.tabs').addEventListener('keydown', (event) => {
  const all = [...document.querySelectorAll('.tabs [role="tab"]')];
  const at = all.indexOf(event.target.closest('[role="tab"]'));
  if (at < 0) return;
  const next = {
    ArrowRight: (at + 1) % all.length,
    ArrowLeft: (at - 1 + all.length) % all.length,
    Home: 0,
    End: all.length - 1,
  }[event.key];
  if (next === undefined) return;
  event.preventDefault();
  all[next].focus();
});

document.addEventListener('keydown', (event) => {
  if (event.target.closest('input, select, textarea')) return;
  const shown = [...tabs.values()].find((t) => !t.root.hidden);
  if (!shown) return;
  if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'a') {
    event.preventDefault();
    shown.selectAll();
  } else if (event.key === 'Escape') {
    shown.clear();
  }
});

// --- status --------------------------------------------------------------

function showSelection() {
  const tab = modelTab;
  const ids = tab.selection;
  const listed = ids.slice(0, 12).join(', ') + (ids.length > 12 ? ', …' : '');
  document.getElementById('status-selection').textContent =
    `${tab.title} · ${tab.doc.title} — выбрано ${ids.length} из ${tab.doc.elements.length}${ids.length ? `: ${listed}` : ''}`;
  const context = document.getElementById('run-context');
  context.querySelector('[data-field="tab"]').textContent = tab.title;
  context.querySelector('[data-field="document"]').textContent = tab.doc.title;
  context.querySelector('[data-field="selection"]').textContent =
    ids.length ? `${ids.length}: ${listed}` : 'ничего не выбрано';
  document.getElementById('run-target').textContent =
    `Команды читают вкладку «${tab.title}» (${tab.doc.title}, ${ids.length ? `выбрано: ${ids.length}` : 'ничего не выбрано'}).`;
}

function showRunState() {
  const node = document.getElementById('status-run');
  clearInterval(runTimer);
  if (!runState) {
    node.hidden = true;
    return;
  }
  node.hidden = false;
  if (runState.lost) {
    const seconds = Math.max(0, Math.floor((runState.lost - runState.started) / 1000));
    node.textContent = `Нет связи с TOLMAR · «${runState.title}» выполнялась ${seconds} с, когда связь пропала`;
    return;
  }
  const where = runState.foreign ? ' из другого окна' : '';
  const paint = () => {
    const seconds = Math.max(0, Math.floor((Date.now() - runState.started) / 1000));
    node.textContent = `Выполняется «${runState.title}»${where} · ${seconds} с из 120 с`;
  };
  paint();
  runTimer = setInterval(paint, 1000);
}

// Any call or ping that gets no answer shows the launcher as gone at once;
// the next one answered shows it back.
function showReach(reached) {
  showSession(!reached ? 'offline' : api.available ? 'ok' : 'missing');
  plugins.reach(reached);
}

function showSession(state) {
  const node = document.getElementById('session-state');
  const texts = {
    ok: 'Сеанс подключён',
    offline: 'Нет связи с TOLMAR',
    missing: 'Нет ключа сеанса',
  };
  node.dataset.state = state;
  node.querySelector('.session-text').textContent = texts[state];
}

function log(text, kind = 'info') {
  const item = document.createElement('li');
  item.className = kind;
  const time = document.createElement('time');
  time.textContent = new Date().toLocaleTimeString('ru-RU');
  const message = document.createElement('span');
  message.textContent = text;
  item.append(time, message);
  logList.prepend(item);
  while (logList.children.length > 200) logList.lastElementChild.remove();
}

document.getElementById('log-clear').addEventListener('click', () => logList.replaceChildren());

// --- start ---------------------------------------------------------------

showSession(api.available ? 'ok' : 'missing');
if (!api.available) {
  log('Редактор открыт без ключа сеанса: плагины недоступны. Запустите TOLMAR из приложения.', 'warn');
} else {
  // The first call with the token also tells the launcher that the token has
  // arrived, so it removes the private page that brought it here.
  plugins.refresh();
  agents.start();
  setInterval(() => {
    if (plugins.needsStatus() || agents.on) plugins.checkStatus();
  }, STATUS_MS);
}
startKeepAlive(showReach);
showView('plan');
document.documentElement.dataset.ready = 'true';
