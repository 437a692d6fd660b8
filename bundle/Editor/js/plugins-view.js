// The «Плагины» tab: the installed plugins and their commands (from the
// "list" action), a run button per command with its output or error, the
// running command's elapsed time and its stop button, and the "example",
// "install" and "create" actions with their answers. Each plugin's card also
// updates it from a chosen package ("update"), removes it after a question in
// the card ("uninstall"), and shows its last run's error stream ("log").

import { randomMark } from './api.js';
import { explain } from './messages.js';

const ACTIONS = {
  example: { button: 'action-example', busy: 'Установка примера…' },
  install: { button: 'action-install', busy: 'Открыт системный диалог выбора файла…' },
  develop: { button: 'action-develop', busy: 'Открыт системный диалог выбора файла…' },
  create: { button: 'action-create', busy: 'Открыт системный диалог выбора папки…' },
};

// The identifier in the bundled SDK's ExamplePlugin/tolmar.plugin.json.
export const EXAMPLE_ID = 'tolmar.selection-summary';
const LIMIT_SECONDS = 120; // the launcher stops a command after this
const BUSY = 'Дождитесь завершения команды плагина.';
const CANCELLED = 'plugin command cancelled';
// The running command outlives a reload of the page (its "run" request does
// not): this window remembers it, with the mark ("ticket") it gave the run,
// until the launcher's "status" says how it ended.
const RUNNING_KEY = 'tolmar.running';

// The choosers' failures that need a step of the person's own, and the
// command line that does the same without a chooser.
const CHOOSER_HELP = {
  'Системный диалог выбора недоступен.':
    'Для него нужна программа zenity: установите её (в Debian и Ubuntu — sudo apt install zenity) и повторите.',
  'Системный диалог выбора не открылся.':
    'Ему нужен графический сеанс: запустите TOLMAR на рабочем столе, где есть дисплей.',
};
const COMMAND_LINE = {
  install: 'tolmar-launcher --install-plugin /путь/к/tolmar.plugin.json',
  develop: 'tolmar-launcher --develop-plugin /путь/к/tolmar.plugin.json',
  create: 'tolmar-launcher --new-plugin /путь/к/пустой/папке',
  update: 'tolmar-launcher --update-plugin /путь/к/tolmar.plugin.json',
};

export class PluginsView {
  constructor({ api, runner, currentTab, tabFor, log, onRunState, onStatus, statusAsked }) {
    this.api = api;
    this.runner = runner;
    this.currentTab = currentTab;
    this.tabFor = tabFor;
    this.log = log;
    this.onRunState = onRunState;
    this.onStatus = onStatus;
    this.statusAsked = statusAsked; // a mark handed back with the answer to onStatus
    this.broken = []; // [{ folder, error }]: plugins the launcher could not read
    this.checking = null; // the "status" request under way
    this.refreshing = null; // a list request made by the focus or visibility events
    this.starting = false;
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
      root: document.getElementById('view-plugins'),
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
    // The catalog changes from the command line too: look again whenever the
    // person comes back to this window.
    document.addEventListener('visibilitychange', () => { if (!document.hidden) this.autoRefresh(); });
    window.addEventListener('focus', () => this.autoRefresh());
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

  // One list request for the focus and visibility events that come together.
  autoRefresh() {
    if (!this.api.available || this.refreshing) return;
    this.refreshing = this.refresh().finally(() => { this.refreshing = null; });
  }

  // Resolves true when the list is the launcher's current one.
  async refresh() {
    if (!this.api.available) {
      showNotice(this.el.listError, { text: 'Нет ключа сеанса. Откройте редактор из приложения TOLMAR.', detail: '' }, 'error');
      return false;
    }
    try {
      const answer = await this.api.call('list');
      this.el.listError.hidden = true;
      this.plugins = Array.isArray(answer.plugins) ? answer.plugins : [];
      const errors = Array.isArray(answer.errors) ? answer.errors : [];
      this.broken = Array.isArray(answer.broken)
        ? answer.broken.map((b) => ({ folder: String(b.folder), error: String(b.error) }))
        : errors.map((text) => ({ folder: null, error: String(text) }));
      this.render();
      this.checkStatus();
      return true;
    } catch (error) {
      const { text, detail } = explain(error.message);
      showNotice(this.el.listError, { text: `Не удалось получить список плагинов. ${text}`, detail }, 'error');
      return false;
    }
  }

  render() {
    // A new list replaces the cards; the focus stays on the same control.
    const active = document.activeElement;
    const focusedPlugin = active?.closest?.('[data-plugin]')?.dataset.plugin;
    const focusedControl = focusedPlugin ? controlKey(active) : null;
    for (const id of this.openLogs) if (!this.plugins.some((p) => p.id === id)) this.openLogs.delete(id);
    this.el.list.replaceChildren(...this.plugins.map((p) => this.pluginCard(p)));
    this.el.errors.replaceChildren(...this.broken.map((b) => this.brokenEntry(b)));
    if (focusedControl) this.cardOf(focusedPlugin)?.querySelector(focusedControl)?.focus();
    this.el.empty.hidden = this.plugins.length > 0 || this.broken.length > 0;
    this.el.errorsBlock.hidden = this.broken.length === 0;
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
    // A development install runs from its author's folder: there is no copy
    // to update, and removing it leaves that folder alone.
    const developing = typeof plugin.source === 'string';
    if (developing) head.append(element('span', 'badge develop', 'в разработке'));
    const tools = element('div', 'plugin-tools');
    const update = element('button', 'btn update', 'Обновить…');
    update.type = 'button';
    update.setAttribute('aria-label', `Обновить «${plugin.name}» из файла…`);
    update.addEventListener('click', () => this.update(plugin));
    const remove = element('button', 'btn danger remove', 'Удалить');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Удалить «${plugin.name}»`);
    remove.addEventListener('click', () => this.askRemove(plugin));
    if (developing) tools.append(remove);
    else tools.append(update, remove);
    head.append(tools);
    card.append(head, element('div', 'plugin-id', plugin.id));
    if (developing) {
      card.append(element('p', 'plugin-source', `Запускается из папки ${plugin.source}. Изменения в ней видны со следующего запуска.`));
    }
    if (plugin.description) card.append(element('p', 'plugin-description', plugin.description));
    card.append(this.confirmBox(plugin));

    const notice = element('output', 'notice plugin-notice');
    notice.hidden = true;
    card.append(notice);
    const shown = this.notices.get(plugin.id);
    if (shown) showNotice(notice, shown, shown.kind);

    const commands = element('ul', 'commands');
    for (const command of plugin.commands ?? []) {
      commands.append(this.commandRow(plugin, command, this.commandLabel(plugin, command)));
    }
    card.append(commands, this.logBox(plugin));
    const busy = this.changing.has(plugin.id) || !this.api.available;
    update.disabled = busy;
    remove.disabled = busy;
    return card;
  }

  // A command as a control names it: by its title, and where another command
  // has the same title, also by its plugin and identifier.
  commandLabel(plugin, command) {
    const same = this.plugins.flatMap((p) => (p.commands ?? []).filter((c) => c.title === command.title));
    return same.length > 1 ? `«${command.title}» (${plugin.name}, ${command.id})` : `«${command.title}»`;
  }

  // A plugin the launcher could not read: its folder, why in Russian and as
  // the launcher said it, and the two ways forward.
  brokenEntry({ folder, error }) {
    const li = element('li', 'broken-plugin');
    const shown = explain(error, (id) => this.nameOf(id));
    const head = element('div', 'plugin-head');
    const name = element('code', 'plugin-folder', folder ?? '');
    head.append(name);
    const reason = element('p', 'broken-reason');
    reason.append(element('span', 'message', shown.text), element('span', 'detail', error));
    if (folder === null) {
      li.append(reason);
      return li;
    }
    li.dataset.plugin = folder;
    const plugin = { id: folder, name: folder, broken: true };
    const tools = element('div', 'plugin-tools');
    // An update replaces the plugin of the chosen manifest's id, which is
    // never a folder name that no id can be.
    const updatable = validPackageID(folder);
    const update = element('button', 'btn update', 'Обновить…');
    update.type = 'button';
    update.setAttribute('aria-label', `Обновить «${folder}» из файла…`);
    update.addEventListener('click', () => this.update(plugin));
    const remove = element('button', 'btn danger remove', 'Удалить');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Удалить папку «${folder}»`);
    remove.addEventListener('click', () => this.askRemove(plugin));
    if (updatable) tools.append(update, remove);
    else tools.append(remove);
    head.append(tools);
    const notice = element('output', 'notice plugin-notice');
    notice.hidden = true;
    const shownNotice = this.notices.get(folder);
    if (shownNotice) showNotice(notice, shownNotice, shownNotice.kind);
    li.append(head, reason);
    if (!updatable) {
      li.append(element('p', 'broken-advice', `Имя папки «${folder}» не может быть идентификатором плагина, поэтому её нельзя обновить. Удалите её кнопкой «Удалить» и установите плагин заново.`));
    }
    li.append(this.confirmBox(plugin), notice);
    const busy = this.changing.has(folder) || !this.api.available;
    update.disabled = busy;
    remove.disabled = busy;
    return li;
  }

  // The question asked before a removal, inside the card: Escape or «Отмена»
  // takes it back, and the focus returns to «Удалить».
  confirmBox(plugin) {
    const box = element('div', 'confirm');
    box.hidden = true;
    box.setAttribute('role', 'group');
    let asked = `Удалить плагин «${plugin.name}»? Его папка будет удалена вместе со всеми файлами.`;
    if (plugin.broken) asked = `Удалить папку «${plugin.name}» из установленных плагинов? Она будет удалена вместе со всеми файлами.`;
    else if (typeof plugin.source === 'string') asked = `Удалить плагин «${plugin.name}» из установленных? Папка ${plugin.source} останется как есть.`;
    const question = element('p', 'confirm-text', asked);
    question.id = `confirm-${++confirmCount}`;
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

  // A plugin's card, or a broken plugin's entry.
  cardOf(pluginId) {
    return this.el.root.querySelector(`[data-plugin="${CSS.escape(pluginId)}"]`);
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
      const shown = chooserHelp('update', error.message) ?? explain(error.message, (id) => this.nameOf(id));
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
    const text = plugin.broken ? `Папка «${plugin.name}» удалена.` : `Плагин «${plugin.name}» удалён.`;
    showNotice(this.el.answer, { text, detail: '' }, 'ok');
    this.log(text, 'ok');
    // Its card goes: the focus moves to the list's heading, not to the page's start.
    this.el.heading.focus();
    await this.refresh();
  }

  commandRow(plugin, command, label) {
    const key = `${plugin.id}/${command.id}`;
    const row = element('li', 'command');
    row.dataset.command = command.id;
    const line = element('div', 'command-line');
    const text = element('div', 'command-text');
    text.append(element('span', 'command-title', command.title), element('span', 'command-id', command.id));
    const stop = element('button', 'btn stop', 'Остановить');
    stop.type = 'button';
    stop.setAttribute('aria-label', `Остановить ${label}`);
    stop.addEventListener('click', () => this.stop(stop));
    const run = element('button', 'btn primary run', 'Запустить');
    run.type = 'button';
    run.setAttribute('aria-label', `Запустить ${label}`);
    run.setAttribute('aria-describedby', 'run-target');
    run.addEventListener('click', () => this.run(plugin, command));
    line.append(text, stop, run);

    const result = element('div', 'command-result');
    const output = element('output', 'command-output');
    output.setAttribute('aria-live', 'polite');
    output.setAttribute('aria-label', `Вывод ${label}`);
    output.tabIndex = 0; // a long output scrolls in its box, also from the keyboard
    const copy = element('button', 'btn ghost copy', 'Копировать');
    copy.type = 'button';
    copy.setAttribute('aria-label', `Копировать вывод ${label}`);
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
    // Whatever runs, the launcher takes no second command; a command whose
    // end is not known yet blocks as well.
    const blocking = this.running !== null;
    for (const button of this.el.list.querySelectorAll('button.run')) {
      button.disabled = blocking || !this.api.available;
    }
    for (const row of this.el.list.querySelectorAll('.command')) {
      const plugin = row.closest('[data-plugin]').dataset.plugin;
      const on = this.running?.plugin === plugin && this.running?.command === row.dataset.command;
      const stop = row.querySelector('button.stop');
      stop.hidden = !on;
      if (!on) stop.disabled = false;
      // Without the launcher there is nothing to stop.
      if (on && this.running.lost) stop.disabled = true;
      if (on) paintResult(row.querySelector('.command-result'), this.busyResult());
    }
  }

  busyResult() {
    const running = this.running;
    if (running.lost) {
      const seconds = Math.max(0, Math.floor((running.lost - running.started) / 1000));
      return {
        ok: true, // not a failure: not known
        lost: true,
        text: `Связь с TOLMAR потеряна, когда команда выполнялась ${seconds} с. Завершилась ли она, станет известно, когда связь вернётся.`,
      };
    }
    const seconds = Math.max(0, Math.floor((Date.now() - running.started) / 1000));
    const where = running.foreign ? ' (запущена в другом окне)' : '';
    return { ok: true, busy: true, text: `Выполняется${where}… ${seconds} с из ${LIMIT_SECONDS} с` };
  }

  // The running command: remembered for a reload, counted every second
  // while the launcher answers.
  setRunning(running) {
    this.running = running;
    try {
      if (running && !running.foreign) {
        sessionStorage.setItem(RUNNING_KEY, JSON.stringify({ ...running, restored: undefined, lost: undefined }));
      } else {
        sessionStorage.removeItem(RUNNING_KEY);
      }
    } catch { /* storage may be off */ }
    this.showRunning();
  }

  showRunning() {
    // Only this window's own command is fed with its tab's snapshots.
    if (this.running?.restored) this.runner.adopt(this.tabFor(this.running.page));
    else this.runner.release();
    clearInterval(this.ticker);
    this.ticker = null;
    if (this.running && !this.running.lost) {
      this.ticker = setInterval(() => this.tick(), 1000);
    }
    this.onRunState(this.running);
    this.syncRunButtons();
  }

  tick() {
    const running = this.running;
    if (!running || running.lost) return;
    const row = this.rowOf(running.plugin, running.command);
    if (row) paintResult(row.querySelector('.command-result'), this.busyResult());
  }

  // Whether only the launcher can tell how the running command ends: no
  // request of this page waits for its answer.
  needsStatus() {
    const running = this.running;
    return running !== null && Boolean(running.restored || running.foreign || running.lost);
  }

  // The launcher answered (true) or did not (false) a request or a ping.
  reach(reached) {
    if (!reached) this.connectionLost();
    else if (this.running?.lost) this.checkStatus();
  }

  // The count stops: from here on nothing is known until the launcher answers.
  connectionLost() {
    const running = this.running;
    if (!running || running.lost) return;
    this.running = { ...running, lost: Date.now() };
    this.showRunning();
    this.log(`Нет связи с TOLMAR: «${running.title}» выполнялась ${Math.floor((this.running.lost - running.started) / 1000)} с. Завершилась ли она, неизвестно.`, 'warn');
  }

  // Asks the launcher what runs and how the last command ended; one request
  // at a time.
  checkStatus() {
    if (!this.api.available) return Promise.resolve();
    if (!this.checking) this.checking = this.askStatus().finally(() => { this.checking = null; });
    return this.checking;
  }

  async askStatus() {
    const asked = this.statusAsked?.();
    let answer;
    try {
      answer = await this.api.call('status');
    } catch (error) {
      if (error.offline) {
        this.connectionLost();
      } else if (error.status === 403 && this.running) {
        // Another launcher answers: the one that ran the command has ended,
        // and its commands ended with it.
        this.finish(this.running, {
          ok: false,
          text: 'TOLMAR был перезапущен: команда прервалась вместе с ним, её вывод не сохранился.',
        });
      }
      return;
    }
    this.onStatus?.(answer, asked);
    this.learn(answer.running ?? null, answer.last ?? null);
  }

  learn(now, last) {
    const running = this.running;
    if (running && now?.ticket === running.ticket && running.ticket) {
      if (running.lost || running.started !== now.started_ms) {
        const back = { ...running, started: Number(now.started_ms) || running.started };
        delete back.lost;
        if (running.lost) this.log(`Связь с TOLMAR восстановлена: «${running.title}» ещё выполняется.`, 'info');
        this.setRunning(back);
      }
      return;
    }
    if (running && this.needsStatus()) {
      if (last && last.ticket === running.ticket && running.ticket) {
        this.ended(running, last);
      } else {
        this.finish(running, {
          ok: false,
          text: 'Команда завершилась, но её итог не сохранился: после неё выполнялась другая команда.',
        });
        this.log(`«${running.title}» завершилась; её итог неизвестен.`, 'warn');
      }
    }
    if (!this.running && now && !this.starting) {
      // A command that this page did not start: another window's.
      this.setRunning({
        plugin: String(now.plugin),
        command: String(now.command),
        title: this.titleOf(now.plugin, now.command),
        started: Number(now.started_ms) || Date.now(),
        ticket: String(now.ticket),
        foreign: true,
      });
    }
  }

  titleOf(pluginId, commandId) {
    return this.plugins.find((p) => p.id === pluginId)?.commands?.find((c) => c.id === commandId)?.title ?? commandId;
  }

  // A command whose end this page learnt from the launcher's "status".
  ended(running, last) {
    const active = document.activeElement;
    const focusHere = !active || active === document.body || this.rowOf(running.plugin, running.command)?.contains(active);
    let result;
    if (last.ok) {
      const text = String(last.output ?? '');
      result = { ok: true, text: text === '' ? 'Команда завершилась без вывода.' : text, empty: text === '', raw: text };
      this.log(`«${running.title}» завершена.`, 'ok');
    } else {
      const raw = String(last.error ?? '');
      const { text, detail } = explain(raw, (id) => this.nameOf(id));
      result = { ok: false, text, detail, raw };
      if (raw !== CANCELLED) this.log(`«${running.title}» завершилась с ошибкой: ${text}${detail ? ` ${detail}` : ''}`, 'error');
    }
    this.finish(running, result);
    if (focusHere) this.returnFocus(running.plugin, running.command, true);
  }

  finish(running, result) {
    this.outputs.set(`${running.plugin}/${running.command}`, result);
    if (this.openLogs.has(running.plugin)) this.loadLog(running.plugin);
    if (this.running?.ticket === running.ticket && this.running?.plugin === running.plugin) this.setRunning(null);
    const row = this.rowOf(running.plugin, running.command);
    if (row) paintResult(row.querySelector('.command-result'), result);
  }

  async run(plugin, command) {
    if (this.running || this.starting) return;
    const startRow = this.rowOf(plugin.id, command.id);
    const focusWasHere = startRow?.contains(document.activeElement);
    const tab = this.currentTab();
    const ticket = randomMark();
    const running = {
      plugin: plugin.id, command: command.id, title: command.title, page: tab.page, started: Date.now(), ticket,
    };
    this.starting = true;
    this.setRunning(running);
    // The start button is disabled now: the stop button beside it takes the focus.
    if (focusWasHere) this.rowOf(plugin.id, command.id)?.querySelector('button.stop')?.focus();
    // The list as it is now: a plugin changed from the command line runs as
    // it is installed, and a command that is gone is not started.
    const listed = await this.refresh();
    this.starting = false;
    const fresh = this.plugins.find((p) => p.id === plugin.id);
    const freshCommand = fresh?.commands?.find((c) => c.id === command.id);
    if (!listed || !freshCommand) {
      if (this.running?.ticket === ticket) this.setRunning(null);
      if (listed) {
        const text = `Команды «${command.title}» больше нет: список плагинов обновлён.`;
        showNotice(this.el.answer, { text, detail: '' }, 'error');
        this.log(text, 'warn');
      }
      this.returnFocus(plugin.id, command.id, focusWasHere);
      return;
    }
    this.log(`Запуск «${freshCommand.title}» для вкладки «${tab.title}» (${tab.doc.title}, выбрано: ${tab.selection.length}).`);
    const promise = this.runner.run(tab, plugin.id, command.id, { ticket });

    let result;
    try {
      const text = await promise;
      if (this.leaving) return;
      result = { ok: true, text: text === '' ? 'Команда завершилась без вывода.' : text, empty: text === '', raw: text };
      this.log(`«${command.title}» завершена.`, 'ok');
    } catch (error) {
      if (this.leaving) return;
      if (error.offline) {
        // The launcher may have finished the command or not: "status" tells,
        // once it answers again.
        this.connectionLost();
        return;
      }
      if (error.message === BUSY) {
        if (this.running?.ticket === ticket) this.setRunning(null);
        await this.checkStatus();
        this.busyRefused(plugin.id, command.id, focusWasHere);
        return;
      }
      const { text, detail } = explain(error.message, (id) => this.nameOf(id));
      result = { ok: false, text, detail, raw: error.message };
      // «Остановить» has said it already.
      if (error.message !== CANCELLED) {
        this.log(`«${command.title}» завершилась с ошибкой: ${text}${detail ? ` ${detail}` : ''}`, 'error');
      }
    }
    this.finish(running, result);
    this.returnFocus(plugin.id, command.id, focusWasHere);
  }

  // The launcher refused a start because another command runs.
  busyRefused(pluginId, commandId, focusWasHere) {
    const other = this.running;
    const seconds = other ? Math.floor((Date.now() - other.started) / 1000) : 0;
    const result = {
      ok: false,
      text: other
        ? `Дождитесь завершения команды «${other.title}»: она выполняется ${seconds} с. Её можно остановить.`
        : BUSY,
      raw: BUSY,
    };
    this.outputs.set(`${pluginId}/${commandId}`, result);
    this.paintRow(pluginId, commandId, result);
    this.returnFocus(pluginId, commandId, focusWasHere);
    this.log(result.text, 'warn');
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
    if (!row || !(focusWasHere || row.contains(active)) || !lost) return;
    const run = row.querySelector('button.run');
    // While another command runs the start button is disabled: the output says why.
    if (run.disabled) row.querySelector('.command-output').focus();
    else run.focus();
  }

  async stop(button) {
    const running = this.running;
    if (!running || running.lost) return;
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
    // A command of this page answers through its own open "run" request; for
    // any other the launcher's "status" tells how it ended.
    if (this.needsStatus() && this.running === running) {
      await this.checkStatus();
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
    const focusWasHere = document.activeElement === node;
    node.disabled = true;
    node.classList.add('busy');
    showNotice(this.el.answer, { text: busy, detail: '' }, 'busy');
    let installed = null;
    try {
      const answer = await this.api.call(action);
      if (action !== 'create') await this.refresh();
      const text = describe(action, answer, (id) => this.nameOf(id));
      showNotice(this.el.answer, { text, detail: '' }, 'ok');
      this.log(text, 'ok');
      installed = answer.installed;
    } catch (error) {
      const shown = chooserHelp(action, error.message) ?? this.alreadyBroken(error.message)
        ?? explain(error.message, (id) => this.nameOf(id));
      showNotice(this.el.answer, shown, 'error');
      this.log(`${shown.text}${shown.detail ? ` ${shown.detail}` : ''}`, 'error');
    } finally {
      node.disabled = !this.api.available;
      node.classList.remove('busy');
      this.syncExample();
    }
    // «Установить пример» is disabled once the example is there: the focus
    // goes on to what was installed rather than to the page's start.
    if (focusWasHere && node.disabled) {
      const next = this.cardOf(installed)?.querySelector('button.run:not(:disabled)') ?? this.el.heading;
      next.focus();
    }
  }

  // Installing over a folder that is listed among the broken plugins.
  alreadyBroken(message) {
    const m = /^(.+) is already installed$/.exec(message);
    if (!m || !this.broken.some((b) => b.folder === m[1])) return null;
    return {
      text: `Папка «${m[1]}» уже есть среди плагинов с ошибками. Замените её кнопкой «Обновить…» или удалите кнопкой «Удалить» в списке «Плагины с ошибками».`,
      detail: '',
    };
  }
}

let confirmCount = 0; // ids of the removal questions

// The person's way forward when the chooser cannot help, or null.
function chooserHelp(action, message) {
  const help = CHOOSER_HELP[message];
  if (!help) return null;
  return { text: `${message} ${help} Или сделайте это в терминале:`, detail: COMMAND_LINE[action] };
}

// The command this window started before a reload; the launcher's "status"
// says soon whether it still runs.
function restoreRunning() {
  let stored = null;
  try { stored = JSON.parse(sessionStorage.getItem(RUNNING_KEY) ?? 'null'); } catch { stored = null; }
  if (!stored || typeof stored.plugin !== 'string' || typeof stored.command !== 'string'
      || typeof stored.ticket !== 'string' || !Number.isFinite(stored.started)) {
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
  const shown = name ? `«${name}»` : answer.installed;
  if (action === 'develop') {
    return `Плагин ${shown}, версия ${answer.version}, подключён для разработки: его команды запускаются из его папки, изменения видны со следующего запуска.`;
  }
  return `Установлен плагин ${shown}, версия ${answer.version}.`;
}

// The launcher's identifier rule for plugins and commands.
function validPackageID(id) {
  return /^[a-z0-9]([a-z0-9._-]{0,94}[a-z0-9])?$/.test(id) && !id.includes('..');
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
  output.classList.toggle('lost', Boolean(result.lost));
  node.querySelector('.copy').hidden = Boolean(busy) || Boolean(empty) || Boolean(result.lost);
}

function showNotice(node, { text, detail }, kind) {
  node.hidden = false;
  node.replaceChildren(element('span', 'message', text));
  if (detail) node.append(element('span', 'detail', detail));
  for (const other of ['ok', 'error', 'busy']) node.classList.toggle(other, other === kind);
}
