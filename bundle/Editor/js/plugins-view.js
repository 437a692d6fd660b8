// The «Плагины» tab: the installed plugins and their commands (from the
// "list" action), a run button per command with its output or error, the
// running command's elapsed time and its stop button, and the "example",
// "install" and "create" actions with their answers. Each plugin's card also
// updates it from a chosen package ("update"), removes it after a question in
// the card ("uninstall"), and shows its last run's error stream ("log").

import { explain } from './messages.js';

const ACTIONS = {
  example: { button: 'action-example', busy: 'Установка примера…' },
  install: { button: 'action-install', busy: 'Открыт системный диалог выбора файла…' },
  create: { button: 'action-create', busy: 'Открыт системный диалог выбора папки…' },
};

// The identifier in the bundled SDK's ExamplePlugin/tolmar.plugin.json.
export const EXAMPLE_ID = 'tolmar.selection-summary';
const LIMIT_SECONDS = 120; // the launcher stops a command after this
const BUSY = 'Дождитесь завершения команды плагина.';
// The running command outlives a reload of the page (its "run" request does
// not): this window remembers it until its run has certainly ended.
const RUNNING_KEY = 'tolmar.running';

export class PluginsView {
  constructor({ api, runner, currentTab, tabFor, log, onRunState }) {
    this.api = api;
    this.runner = runner;
    this.currentTab = currentTab;
    this.tabFor = tabFor;
    this.log = log;
    this.onRunState = onRunState;
    this.outputs = new Map(); // "plugin/command" -> shown result
    this.notices = new Map(); // plugin -> the card's last update or removal answer
    this.openLogs = new Set(); // plugins whose «Журнал» is open: kept open across a new list
    this.changing = new Set(); // plugins with an update or removal under way
    this.plugins = [];
    this.el = {
      list: document.getElementById('plugin-list'),
      empty: document.getElementById('plugins-empty'),
      errorsBlock: document.getElementById('plugin-errors-block'),
      errors: document.getElementById('plugin-errors'),
      heading: document.getElementById('plugins-heading'),
      listError: document.getElementById('plugins-list-error'),
      answer: document.getElementById('action-answer'),
      exampleHint: document.getElementById('example-hint'),
    };
    document.getElementById('plugins-refresh').addEventListener('click', () => this.refresh());
    for (const [action, { button }] of Object.entries(ACTIONS)) {
      document.getElementById(button).addEventListener('click', () => this.perform(action));
    }
    this.running = restoreRunning();
    this.ticker = null;
    // Leaving the page aborts the open "run" request; the command itself runs
    // on, and the next page shows it from the remembered state.
    this.leaving = false;
    window.addEventListener('pagehide', () => { this.leaving = true; });
    window.addEventListener('pageshow', () => { this.leaving = false; });
    this.setEnabled(api.available);
    this.showRunning();
  }

  nameOf(id) {
    return this.plugins.find((p) => p.id === id)?.name ?? null;
  }

  setEnabled(on) {
    document.getElementById('plugins-refresh').disabled = !on;
    for (const { button } of Object.values(ACTIONS)) document.getElementById(button).disabled = !on;
    this.syncExample();
  }

  async refresh() {
    if (!this.api.available) {
      showNotice(this.el.listError, { text: 'Нет ключа сеанса. Откройте редактор из приложения TOLMAR.', detail: '' }, 'error');
      return;
    }
    try {
      const answer = await this.api.call('list');
      this.el.listError.hidden = true;
      this.plugins = Array.isArray(answer.plugins) ? answer.plugins : [];
      this.render(Array.isArray(answer.errors) ? answer.errors : []);
    } catch (error) {
      const { text, detail } = explain(error.message);
      showNotice(this.el.listError, { text: `Не удалось получить список плагинов. ${text}`, detail }, 'error');
    }
  }

  render(errors) {
    // A new list replaces the cards; the focus stays on the same control.
    const active = document.activeElement;
    const focusedPlugin = active?.closest?.('[data-plugin]')?.dataset.plugin;
    const focusedControl = focusedPlugin ? controlKey(active) : null;
    for (const id of this.openLogs) if (!this.plugins.some((p) => p.id === id)) this.openLogs.delete(id);
    this.el.list.replaceChildren(...this.plugins.map((p) => this.pluginCard(p)));
    if (focusedControl) this.cardOf(focusedPlugin)?.querySelector(focusedControl)?.focus();
    this.el.empty.hidden = this.plugins.length > 0 || errors.length > 0;
    this.el.errors.replaceChildren(...errors.map((text) => {
      const li = document.createElement('li');
      li.textContent = String(text);
      return li;
    }));
    this.el.errorsBlock.hidden = errors.length === 0;
    this.syncExample();
    this.syncRunButtons();
  }

  syncExample() {
    const button = document.getElementById('action-example');
    const installed = this.plugins.some((p) => p.id === EXAMPLE_ID);
    if (installed) button.disabled = true;
    else if (this.api.available && !button.classList.contains('busy')) button.disabled = false;
    this.el.exampleHint.hidden = !installed;
  }

  pluginCard(plugin) {
    const card = element('li', 'plugin');
    card.dataset.plugin = plugin.id;
    const head = element('div', 'plugin-head');
    head.append(element('span', 'plugin-name', plugin.name), element('span', 'badge', `v${plugin.version}`));
    const tools = element('div', 'plugin-tools');
    const update = element('button', 'btn update', 'Обновить…');
    update.type = 'button';
    update.setAttribute('aria-label', `Обновить «${plugin.name}» из файла…`);
    update.addEventListener('click', () => this.update(plugin));
    const remove = element('button', 'btn danger remove', 'Удалить');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Удалить «${plugin.name}»`);
    remove.addEventListener('click', () => this.askRemove(plugin));
    tools.append(update, remove);
    head.append(tools);
    card.append(head, element('div', 'plugin-id', plugin.id));
    if (plugin.description) card.append(element('p', 'plugin-description', plugin.description));
    card.append(this.confirmBox(plugin));

    const notice = element('output', 'notice plugin-notice');
    notice.hidden = true;
    card.append(notice);
    const shown = this.notices.get(plugin.id);
    if (shown) showNotice(notice, shown, shown.kind);

    const commands = element('ul', 'commands');
    for (const command of plugin.commands ?? []) commands.append(this.commandRow(plugin, command));
    card.append(commands, this.logBox(plugin));
    const busy = this.changing.has(plugin.id) || !this.api.available;
    update.disabled = busy;
    remove.disabled = busy;
    return card;
  }

  // The question asked before a removal, inside the card: Escape or «Отмена»
  // takes it back, and the focus returns to «Удалить».
  confirmBox(plugin) {
    const box = element('div', 'confirm');
    box.hidden = true;
    box.setAttribute('role', 'group');
    const question = element('p', 'confirm-text', `Удалить плагин «${plugin.name}»? Его папка будет удалена вместе со всеми файлами.`);
    question.id = `confirm-${plugin.id}`;
    box.setAttribute('aria-labelledby', question.id);
    const yes = element('button', 'btn danger confirm-yes', 'Да, удалить');
    yes.type = 'button';
    yes.setAttribute('aria-label', `Да, удалить «${plugin.name}»`);
    yes.addEventListener('click', () => this.remove(plugin));
    const no = element('button', 'btn ghost confirm-no', 'Отмена');
    no.type = 'button';
    no.addEventListener('click', () => this.closeConfirm(plugin.id));
    box.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      this.closeConfirm(plugin.id);
    });
    const buttons = element('div', 'confirm-buttons');
    buttons.append(yes, no);
    box.append(question, buttons);
    return box;
  }

  logBox(plugin) {
    const details = element('details', 'plugin-log');
    const summary = element('summary', '', 'Журнал');
    summary.setAttribute('aria-label', `Журнал «${plugin.name}»: последний запуск`);
    const body = element('div', 'log-body');
    body.setAttribute('aria-live', 'polite');
    details.append(summary, body);
    details.open = this.openLogs.has(plugin.id);
    if (details.open) this.loadLog(plugin.id);
    details.addEventListener('toggle', () => {
      if (details.open) {
        this.openLogs.add(plugin.id);
        this.loadLog(plugin.id);
      } else {
        this.openLogs.delete(plugin.id);
      }
    });
    return details;
  }

  cardOf(pluginId) {
    return this.el.list.querySelector(`[data-plugin="${CSS.escape(pluginId)}"]`);
  }

  // Shows the newest record of the plugin's run log in its open «Журнал».
  async loadLog(pluginId) {
    const body = () => this.cardOf(pluginId)?.querySelector('.plugin-log .log-body');
    if (!body()) return;
    if (!body().hasChildNodes()) body().replaceChildren(element('p', 'muted small', 'Загрузка…'));
    let content;
    try {
      const { log } = await this.api.call('log', { id: pluginId });
      content = logContent(log, (commandId) => this.plugins.find((p) => p.id === pluginId)
        ?.commands?.find((c) => c.id === commandId)?.title);
    } catch (error) {
      const { text, detail } = explain(error.message, (id) => this.nameOf(id));
      const notice = element('p', 'notice error');
      showNotice(notice, { text: `Журнал не прочитан. ${text}`, detail }, 'error');
      content = [notice];
    }
    body()?.replaceChildren(...content);
  }

  askRemove(plugin) {
    const card = this.cardOf(plugin.id);
    if (!card) return;
    this.setNotice(plugin.id, null); // an answer about an earlier attempt
    card.querySelector('.confirm').hidden = false;
    card.querySelector('button.remove').setAttribute('aria-expanded', 'true');
    card.querySelector('.confirm-no').focus();
  }

  closeConfirm(pluginId) {
    const card = this.cardOf(pluginId);
    if (!card) return;
    card.querySelector('.confirm').hidden = true;
    const remove = card.querySelector('button.remove');
    remove.setAttribute('aria-expanded', 'false');
    remove.focus();
  }

  // Disables the card's two buttons while its update or removal runs.
  setChanging(pluginId, on) {
    if (on) this.changing.add(pluginId);
    else this.changing.delete(pluginId);
    const card = this.cardOf(pluginId);
    if (!card) return;
    for (const button of card.querySelectorAll('button.update, button.remove, .confirm button')) {
      button.disabled = on || !this.api.available;
    }
  }

  setNotice(pluginId, notice) {
    if (notice) this.notices.set(pluginId, notice);
    else this.notices.delete(pluginId);
    const node = this.cardOf(pluginId)?.querySelector('.plugin-notice');
    if (!node) return;
    if (notice) showNotice(node, notice, notice.kind);
    else node.hidden = true;
  }

  async update(plugin) {
    if (this.changing.has(plugin.id)) return;
    const focusWasHere = this.cardOf(plugin.id)?.contains(document.activeElement);
    this.setChanging(plugin.id, true);
    this.setNotice(plugin.id, { text: ACTIONS.install.busy, detail: '', kind: 'busy' });
    let notice;
    try {
      const answer = await this.api.call('update', { id: plugin.id });
      await this.refresh();
      const name = this.nameOf(answer.installed);
      const shown = name ? `«${name}»` : answer.installed;
      const text = answer.previous
        ? `Плагин ${shown} обновлён: версия ${answer.previous} → ${answer.version}.`
        : `Плагин ${shown} обновлён до версии ${answer.version}.`;
      notice = { text, detail: '', kind: 'ok' };
      this.log(text, 'ok');
    } catch (error) {
      const shown = explain(error.message, (id) => this.nameOf(id));
      notice = { ...shown, kind: 'error' };
      this.log(`Плагин «${plugin.name}» не обновлён: ${shown.text}${shown.detail ? ` ${shown.detail}` : ''}`, 'error');
    }
    this.setChanging(plugin.id, false);
    this.setNotice(plugin.id, notice);
    // The button was disabled meanwhile, which took its focus away.
    const active = document.activeElement;
    if (focusWasHere && (!active || active === document.body)) {
      this.cardOf(plugin.id)?.querySelector('button.update')?.focus();
    }
  }

  async remove(plugin) {
    if (this.changing.has(plugin.id)) return;
    this.setChanging(plugin.id, true);
    try {
      await this.api.call('uninstall', { id: plugin.id });
    } catch (error) {
      const shown = explain(error.message, (id) => this.nameOf(id));
      this.setChanging(plugin.id, false);
      this.setNotice(plugin.id, { ...shown, kind: 'error' });
      this.log(`Плагин «${plugin.name}» не удалён: ${shown.text}${shown.detail ? ` ${shown.detail}` : ''}`, 'error');
      this.closeConfirm(plugin.id);
      return;
    }
    this.changing.delete(plugin.id);
    this.notices.delete(plugin.id);
    for (const key of this.outputs.keys()) if (key.startsWith(`${plugin.id}/`)) this.outputs.delete(key);
    const text = `Плагин «${plugin.name}» удалён.`;
    showNotice(this.el.answer, { text, detail: '' }, 'ok');
    this.log(text, 'ok');
    // Its card goes: the focus moves to the list's heading, not to the page's start.
    this.el.heading.focus();
    await this.refresh();
  }

  commandRow(plugin, command) {
    const key = `${plugin.id}/${command.id}`;
    const row = element('li', 'command');
    row.dataset.command = command.id;
    const line = element('div', 'command-line');
    const text = element('div', 'command-text');
    text.append(element('span', 'command-title', command.title), element('span', 'command-id', command.id));
    const stop = element('button', 'btn stop', 'Остановить');
    stop.type = 'button';
    stop.setAttribute('aria-label', `Остановить «${command.title}»`);
    stop.addEventListener('click', () => this.stop(stop));
    const run = element('button', 'btn primary run', 'Запустить');
    run.type = 'button';
    run.setAttribute('aria-label', `Запустить «${command.title}»`);
    run.addEventListener('click', () => this.run(plugin, command));
    line.append(text, stop, run);

    const result = element('div', 'command-result');
    const output = element('output', 'command-output');
    output.setAttribute('aria-live', 'polite');
    output.setAttribute('aria-label', `Вывод «${command.title}»`);
    output.tabIndex = 0; // a long output scrolls in its box, also from the keyboard
    const copy = element('button', 'btn ghost copy', 'Копировать');
    copy.type = 'button';
    copy.setAttribute('aria-label', `Копировать вывод «${command.title}»`);
    copy.addEventListener('click', () => this.copy(key, copy));
    result.append(output, copy);
    row.append(line, result);
    paintResult(result, this.outputs.get(key));
    return row;
  }

  rowOf(pluginId, commandId) {
    return this.el.list.querySelector(`[data-plugin="${CSS.escape(pluginId)}"] [data-command="${CSS.escape(commandId)}"]`);
  }

  syncRunButtons() {
    const blocking = this.running !== null && !this.running.restored;
    for (const button of this.el.list.querySelectorAll('button.run')) {
      button.disabled = blocking || !this.api.available;
    }
    for (const row of this.el.list.querySelectorAll('.command')) {
      const plugin = row.closest('[data-plugin]').dataset.plugin;
      const on = this.running?.plugin === plugin && this.running?.command === row.dataset.command;
      const stop = row.querySelector('button.stop');
      stop.hidden = !on;
      if (!on) stop.disabled = false;
      if (on) paintResult(row.querySelector('.command-result'), this.busyResult());
    }
  }

  busyResult() {
    const seconds = Math.max(0, Math.floor((Date.now() - this.running.started) / 1000));
    return { ok: true, busy: true, text: `Выполняется… ${seconds} с из ${LIMIT_SECONDS} с` };
  }

  // The running command: remembered for a reload, counted every second.
  setRunning(running) {
    this.running = running;
    try {
      if (running) sessionStorage.setItem(RUNNING_KEY, JSON.stringify({ ...running, restored: undefined }));
      else sessionStorage.removeItem(RUNNING_KEY);
    } catch { /* storage may be off */ }
    this.showRunning();
  }

  showRunning() {
    if (this.running?.restored) this.runner.adopt(this.tabFor(this.running.page));
    else this.runner.release();
    clearInterval(this.ticker);
    this.ticker = null;
    if (this.running) {
      this.ticker = setInterval(() => this.tick(), 1000);
    }
    this.onRunState(this.running);
    this.syncRunButtons();
  }

  tick() {
    const running = this.running;
    if (!running) return;
    // A remembered command has certainly been stopped by the launcher by now.
    if (running.restored && Date.now() - running.started > (LIMIT_SECONDS + 5) * 1000) {
      this.finish(running, { ok: false, text: 'Команда завершилась, пока страница перезагружалась; её вывод не сохранился.' });
      return;
    }
    const row = this.rowOf(running.plugin, running.command);
    if (row) paintResult(row.querySelector('.command-result'), this.busyResult());
  }

  finish(running, result) {
    this.outputs.set(`${running.plugin}/${running.command}`, result);
    if (this.openLogs.has(running.plugin)) this.loadLog(running.plugin);
    if (this.running === running) this.setRunning(null);
    const row = this.rowOf(running.plugin, running.command);
    if (row) paintResult(row.querySelector('.command-result'), result);
  }

  async run(plugin, command) {
    const tab = this.currentTab();
    const earlier = this.running?.restored ? this.running : null;
    const running = { plugin: plugin.id, command: command.id, title: command.title, page: tab.page, started: Date.now() };
    const startRow = this.rowOf(plugin.id, command.id);
    const focusWasHere = startRow?.contains(document.activeElement);
    this.log(`Запуск «${command.title}» для вкладки «${tab.title}» (${tab.doc.title}, выбрано: ${tab.selection.length}).`);
    const promise = this.runner.run(tab, plugin.id, command.id);
    this.setRunning(running);
    // The start button is disabled now: the stop button beside it takes the focus.
    if (focusWasHere) this.rowOf(plugin.id, command.id)?.querySelector('button.stop')?.focus();

    let result;
    try {
      const text = await promise;
      if (this.leaving) return;
      result = { ok: true, text: text === '' ? 'Команда завершилась без вывода.' : text, empty: text === '', raw: text };
      this.log(`«${command.title}» завершена.`, 'ok');
    } catch (error) {
      if (this.leaving) return;
      if (error.message === BUSY && earlier) {
        // The command remembered across the reload still runs.
        const seconds = Math.floor((Date.now() - earlier.started) / 1000);
        result = {
          ok: false,
          text: `Дождитесь завершения команды «${earlier.title}»: она выполняется ${seconds} с. Её можно остановить.`,
          raw: error.message,
        };
        this.outputs.set(`${plugin.id}/${command.id}`, result);
        this.setRunning(earlier);
        this.paintRow(plugin.id, command.id, result);
        this.returnFocus(plugin.id, command.id, focusWasHere);
        this.log(result.text, 'warn');
        return;
      }
      const { text, detail } = explain(error.message, (id) => this.nameOf(id));
      result = { ok: false, text, detail, raw: error.message };
      this.log(`«${command.title}» завершилась с ошибкой: ${text}${detail ? ` ${detail}` : ''}`, 'error');
    }
    this.finish(running, result);
    this.returnFocus(plugin.id, command.id, focusWasHere);
  }

  paintRow(pluginId, commandId, result) {
    const row = this.rowOf(pluginId, commandId);
    if (row) paintResult(row.querySelector('.command-result'), result);
  }

  // Back to the start button, unless the person has gone elsewhere meanwhile.
  returnFocus(pluginId, commandId, focusWasHere) {
    const row = this.rowOf(pluginId, commandId);
    const active = document.activeElement;
    const lost = !active || active === document.body || row?.contains(active);
    if (row && (focusWasHere || row.contains(active)) && lost) row.querySelector('button.run').focus();
  }

  async stop(button) {
    const running = this.running;
    if (!running) return;
    button.disabled = true;
    let answer;
    try {
      answer = await this.api.call('cancel');
    } catch (error) {
      const { text, detail } = explain(error.message);
      this.log(`Не удалось остановить «${running.title}»: ${text}${detail ? ` ${detail}` : ''}`, 'error');
      button.disabled = false;
      return;
    }
    this.log(answer.ok ? `«${running.title}» остановлена.` : `«${running.title}» уже завершилась.`, answer.ok ? 'warn' : 'info');
    // A command of this page answers through its own open "run" request; one
    // remembered across a reload has no request left to answer.
    if (running.restored && this.running === running) {
      this.finish(running, answer.ok
        ? { ok: false, text: 'Команда плагина остановлена.' }
        : { ok: false, text: 'Команда уже завершилась; её вывод не сохранился после перезагрузки страницы.' });
      this.returnFocus(running.plugin, running.command, true);
    }
  }

  async copy(key, button) {
    const result = this.outputs.get(key);
    if (!result) return;
    try {
      await navigator.clipboard.writeText(result.raw ?? result.text);
      button.textContent = 'Скопировано';
    } catch {
      button.textContent = 'Не удалось скопировать';
    }
    setTimeout(() => { button.textContent = 'Копировать'; }, 2000);
  }

  async perform(action) {
    const { button, busy } = ACTIONS[action];
    const node = document.getElementById(button);
    node.disabled = true;
    node.classList.add('busy');
    showNotice(this.el.answer, { text: busy, detail: '' }, 'busy');
    try {
      const answer = await this.api.call(action);
      if (action !== 'create') await this.refresh();
      const text = describe(action, answer, (id) => this.nameOf(id));
      showNotice(this.el.answer, { text, detail: '' }, 'ok');
      this.log(text, 'ok');
    } catch (error) {
      const shown = explain(error.message, (id) => this.nameOf(id));
      showNotice(this.el.answer, shown, 'error');
      this.log(`${shown.text}${shown.detail ? ` ${shown.detail}` : ''}`, 'error');
    } finally {
      node.disabled = !this.api.available;
      node.classList.remove('busy');
      this.syncExample();
    }
  }
}

function restoreRunning() {
  let stored = null;
  try { stored = JSON.parse(sessionStorage.getItem(RUNNING_KEY) ?? 'null'); } catch { stored = null; }
  if (!stored || typeof stored.plugin !== 'string' || typeof stored.command !== 'string'
      || !Number.isFinite(stored.started) || Date.now() - stored.started > (LIMIT_SECONDS + 5) * 1000) {
    try { sessionStorage.removeItem(RUNNING_KEY); } catch { /* storage may be off */ }
    return null;
  }
  return { ...stored, title: String(stored.title ?? stored.command), restored: true };
}

function describe(action, answer, nameOf) {
  if (action === 'create') {
    return `Проект плагина создан: ${answer.created}. Соберите его командой cargo build --release и установите кнопкой «Установить из файла…».`;
  }
  const name = nameOf(answer.installed);
  return `Установлен плагин ${name ? `«${name}»` : answer.installed}, версия ${answer.version}.`;
}

// What a card's control is, to find it again in the card that replaces it.
function controlKey(node) {
  for (const name of ['update', 'remove', 'confirm-yes', 'confirm-no', 'run', 'stop', 'copy', 'command-output']) {
    if (node.classList?.contains(name)) {
      const command = node.closest('[data-command]')?.dataset.command;
      return command ? `[data-command="${CSS.escape(command)}"] .${name}` : `.${name}`;
    }
  }
  if (node.matches?.('.plugin-log summary')) return '.plugin-log summary';
  return null;
}

// The last run as the card's «Журнал» shows it: which command, when, how it
// ended, and what it wrote to its error stream.
function logContent(record, titleOf) {
  if (!record) return [element('p', 'muted small', 'Команды этого плагина ещё не запускались.')];
  const title = titleOf(record.command) ?? record.command;
  const when = new Date(record.time);
  const seconds = Number(record.duration_ms) / 1000;
  const meta = element('p', 'log-meta small');
  meta.append(
    element('span', '', `«${title}»`),
    element('time', '', Number.isNaN(when.getTime()) ? String(record.time) : when.toLocaleString('ru-RU')),
    element('span', '', `${seconds.toLocaleString('ru-RU', { maximumFractionDigits: 1 })} с`),
    element('span', outcomeFailed(record.outcome) ? 'log-outcome error' : 'log-outcome', outcomeText(record.outcome)),
  );
  const stderr = String(record.stderr ?? '');
  if (stderr.trim() === '') return [meta, element('p', 'muted small', 'Поток ошибок пуст.')];
  const text = element('pre', 'log-stderr', stderr);
  text.tabIndex = 0; // a long text scrolls in its box, also from the keyboard
  text.setAttribute('aria-label', 'Поток ошибок последнего запуска');
  return [meta, text];
}

function outcomeFailed(outcome) {
  return outcome !== 'exit status 0';
}

function outcomeText(outcome) {
  if (outcome === 'exit status 0') return 'успешно';
  const code = /^exit status (\d+)$/.exec(outcome);
  if (code) return `ошибка, код ${code[1]}`;
  return explain(outcome).text;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function paintResult(node, result) {
  if (!result) {
    node.hidden = true;
    return;
  }
  const { ok, text, detail, busy, empty } = result;
  node.hidden = false;
  const output = node.querySelector('.command-output');
  output.replaceChildren(element('span', 'message', text));
  if (detail) output.append(element('span', 'detail', detail));
  output.classList.toggle('error', !ok);
  output.classList.toggle('busy', Boolean(busy));
  output.classList.toggle('empty', Boolean(empty));
  node.querySelector('.copy').hidden = Boolean(busy) || Boolean(empty);
}

function showNotice(node, { text, detail }, kind) {
  node.hidden = false;
  node.replaceChildren(element('span', 'message', text));
  if (detail) node.append(element('span', 'detail', detail));
  for (const other of ['ok', 'error', 'busy']) node.classList.toggle(other, other === kind);
}
