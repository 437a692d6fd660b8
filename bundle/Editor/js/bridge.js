// Runs one plugin command at a time and keeps the launcher informed while it
// runs: the "run" request stays open for the whole command, and beside it the
// page pushes snapshots of the tab the command was started from. The answer
// to a push may carry a selection request from the plugin; the page carries
// it out and acknowledges it in the next push.

import { ApiError } from './api.js';

// The launcher treats a snapshot older than 5 s as stale, so push well inside that.
const PUSH_INTERVAL_MS = 1000;
const FIRST_PUSH_MS = 250;

export class CommandRunner {
  constructor(api, log) {
    this.api = api;
    this.log = log;
    this.session = null;
    this.adopted = null;
  }

  get running() { return this.session !== null; }

  // Resolves with the command's output text; rejects with an ApiError.
  async run(tab, pluginId, commandId) {
    if (this.session) throw new ApiError('Дождитесь завершения команды плагина.', 0);
    this.release();
    const session = new RunSession(this.api, tab, this.log);
    this.session = session;
    try {
      return await session.run(pluginId, commandId);
    } finally {
      this.session = null;
    }
  }

  // Called on every change of a tab; a change of the running command's tab
  // (another document, a new selection) is reported at once.
  tabChanged(tab) {
    if (this.session?.tab === tab) this.session.wakeUp();
    if (this.adopted?.tab === tab) this.adopted.wakeUp();
  }

  // Keeps reporting the tab of a command started before the page was
  // reloaded: its "run" request is gone, but the command may still ask for
  // the selection. Ends with release() or the next run.
  adopt(tab) {
    if (this.session || this.adopted || !tab) return;
    const session = new RunSession(this.api, tab, this.log);
    session.active = true;
    this.adopted = session;
    session.pushLoop();
  }

  release() {
    const session = this.adopted;
    this.adopted = null;
    if (session) {
      session.active = false;
      session.wakeUp();
    }
  }
}

class RunSession {
  constructor(api, tab, log) {
    this.api = api;
    this.tab = tab;
    this.log = log;
    this.active = false;
    this.ack = null;     // { id, error?, expires } to send with the next push
    this.wake = null;    // resolves the current pause early
    this.dirty = false;  // a change came while no pause was running
    this.pushFailed = false;
  }

  async run(pluginId, commandId) {
    this.active = true;
    const pushing = this.pushLoop();
    try {
      const answer = await this.api.call('run', {
        plugin_id: pluginId,
        command_id: commandId,
        snapshot: this.tab.snapshot(),
      });
      return typeof answer.output === 'string' ? answer.output : '';
    } finally {
      this.active = false;
      this.wakeUp();
      await pushing;
    }
  }

  wakeUp() {
    const wake = this.wake;
    this.wake = null;
    if (wake) wake();
    else this.dirty = true;
  }

  pause(ms) {
    if (this.dirty) {
      this.dirty = false;
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const timer = setTimeout(() => { this.wake = null; resolve(); }, ms);
      this.wake = () => { clearTimeout(timer); resolve(); };
    });
  }

  async pushLoop() {
    await this.pause(FIRST_PUSH_MS);
    while (this.active) {
      await this.push();
      if (!this.active) break;
      if (this.ack === null) await this.pause(PUSH_INTERVAL_MS);
    }
  }

  async push() {
    const snapshot = this.tab.snapshot();
    const ack = this.ack;
    if (ack && Date.now() >= ack.expires) {
      this.ack = null; // the launcher has given up on it
    } else if (ack) {
      snapshot.ack = ack.id;
      if (ack.error) snapshot.error = ack.error;
    }
    let answer;
    try {
      answer = await this.api.call('snapshot', snapshot);
    } catch (error) {
      if (!this.pushFailed) this.log(`Не удалось передать состояние вкладки: ${error.message}`, 'warn');
      this.pushFailed = true;
      if (this.active) await this.pause(PUSH_INTERVAL_MS);
      return;
    }
    this.pushFailed = false;
    if (ack && this.ack === ack) this.ack = null;
    if (typeof answer.action_id === 'string') this.carryOut(answer, snapshot.document);
  }

  // A selection request from the plugin, handed over in a push answer.
  carryOut(request, pushedDocument) {
    const id = request.action_id;
    const ids = request.select_ids;
    const expires = Number(request.expires_ms);
    if (request.document !== this.tab.doc.key || request.document !== pushedDocument) {
      // The next push names the document now open, and the launcher cancels the request.
      this.log('Запрос плагина на выделение отменён: во вкладке открыт другой документ.', 'warn');
      return;
    }
    if (!(Date.now() < expires)) {
      this.log('Запрос плагина на выделение пришёл слишком поздно и пропущен.', 'warn');
      return;
    }
    if (!Array.isArray(ids) || !ids.every(Number.isSafeInteger)) {
      this.ack = { id, expires, error: 'The selection request must list integer element IDs.' };
      this.log('Плагин запросил выделение с некорректными ID.', 'error');
      return;
    }
    const missing = this.tab.selectExactly(ids);
    if (missing.length) {
      const shown = missing.slice(0, 20).join(', ') + (missing.length > 20 ? ', …' : '');
      this.ack = {
        id, expires,
        error: `Elements not found in document "${this.tab.doc.key}": ${shown}. The selection was not changed.`,
      };
      this.log(`Плагин запросил несуществующие элементы: ${shown}. Выделение не изменено.`, 'error');
      return;
    }
    this.ack = { id, expires };
    this.log(ids.length === 0
      ? 'Плагин снял выделение.'
      : `Плагин выделил элементов: ${this.tab.selection.length}.`, 'ok');
  }
}
