// Runs one plugin command at a time and keeps the launcher informed while it
// runs: the "run" request stays open for the whole command, and beside it the
// page pushes snapshots of the tab the command was started from. The answer
// to a push may carry a selection request from the plugin; the page carries
// it out and acknowledges it in the next push.
//
// While the person allows AI agents and no command runs, the page pushes the
// snapshots of the model tab it shows in the same way, so an agent reads and
// changes that tab. The launcher tells the page of agents' calls in the
// answers to its pushes: "agent_calls" lists the tools that read the tab
// since the last answer, and a selection request made by an agent carries
// "agent": true. The page logs both.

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
    this.agentFeed = null; // pushes for agents while no command's tab is pushed
    this.shownTab = null;  // set while agents are allowed
  }

  get running() { return this.session !== null; }

  // Resolves with the command's output text; rejects with an ApiError.
  async run(tab, pluginId, commandId) {
    if (this.session) throw new ApiError('Дождитесь завершения команды плагина.', 0);
    this.release();
    // The command's tab rules until it ends. An agent's request that the
    // page has carried out is still acknowledged, by the command's pushes.
    const feed = this.stopAgentFeed();
    const session = new RunSession(this.api, tab, this.log);
    if (feed?.tab === tab) session.ack = feed.ack;
    this.session = session;
    try {
      return await session.run(pluginId, commandId);
    } finally {
      this.session = null;
      this.feedAgents();
    }
  }

  // Called on every change of a tab; a change of the running command's tab
  // (another document, a new selection) is reported at once.
  tabChanged(tab) {
    if (this.session?.tab === tab) this.session.wakeUp();
    if (this.adopted?.tab === tab) this.adopted.wakeUp();
    if (this.agentFeed?.tab === tab) this.agentFeed.wakeUp();
  }

  // Agents allowed: `shownTab()` is the model tab the person sees. Its
  // snapshots go to the launcher whenever no command's tab does.
  allowAgents(shownTab) {
    this.shownTab = shownTab;
    this.feedAgents();
  }

  forbidAgents() {
    this.shownTab = null;
    this.stopAgentFeed();
  }

  // The person switched to another model tab.
  shownTabChanged() {
    if (this.agentFeed && this.agentFeed.tab !== this.shownTab?.()) {
      this.stopAgentFeed();
      this.feedAgents();
    }
  }

  feedAgents() {
    if (!this.shownTab || this.session || this.adopted || this.agentFeed) return;
    const session = new RunSession(this.api, this.shownTab(), this.log);
    session.active = true;
    this.agentFeed = session;
    session.pushLoop();
  }

  stopAgentFeed() {
    const session = this.agentFeed;
    this.agentFeed = null;
    if (session) {
      session.active = false;
      session.wakeUp();
    }
    return session;
  }

  // Keeps reporting the tab of a command started before the page was
  // reloaded: its "run" request is gone, but the command may still ask for
  // the selection. Ends with release() or the next run.
  adopt(tab) {
    if (this.session || this.adopted || !tab) return;
    this.stopAgentFeed();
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
    this.feedAgents();
  }
}

// The launcher's names of the tools whose reads it reports.
const AGENT_READS = {
  tolmar_status: 'ИИ-агент: прочитал сводку модели',
  tolmar_get_selection: 'ИИ-агент: прочитал выделение',
};

// "3 элемента", "5 элементов", "21 элемент".
export function elementCount(n) {
  const tens = n % 100;
  const ones = n % 10;
  const word = tens >= 11 && tens <= 14 ? 'элементов'
    : ones === 1 ? 'элемент'
      : ones >= 2 && ones <= 4 ? 'элемента' : 'элементов';
  return `${n} ${word}`;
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
    if (Array.isArray(answer.agent_calls)) {
      for (const tool of answer.agent_calls) this.log(AGENT_READS[tool] ?? `ИИ-агент: ${tool}`);
    }
    if (typeof answer.action_id === 'string') this.carryOut(answer, snapshot.document);
  }

  // A selection request from the plugin, handed over in a push answer.
  // A selection request from the plugin or an agent, handed over in a push answer.
  carryOut(request, pushedDocument) {
    const id = request.action_id;
    const ids = request.select_ids;
    const expires = Number(request.expires_ms);
    const agent = request.agent === true;
    const asker = agent ? 'ИИ-агента' : 'плагина';
    if (request.document !== this.tab.doc.key || request.document !== pushedDocument) {
      // The next push names the document now open, and the launcher cancels the request.
      this.log(`Запрос ${asker} на выделение отменён: во вкладке открыт другой документ.`, 'warn');
      return;
    }
    if (!(Date.now() < expires)) {
      this.log(`Запрос ${asker} на выделение пришёл слишком поздно и пропущен.`, 'warn');
      return;
    }
    if (!Array.isArray(ids) || !ids.every(Number.isSafeInteger)) {
      this.ack = { id, expires, error: 'The selection request must list integer element IDs.' };
      this.log(agent ? 'ИИ-агент запросил выделение с некорректными ID.' : 'Плагин запросил выделение с некорректными ID.', 'error');
      return;
    }
    const missing = this.tab.selectExactly(ids);
    if (missing.length) {
      const shown = missing.slice(0, 20).join(', ') + (missing.length > 20 ? ', …' : '');
      this.ack = {
        id, expires,
        error: `Elements not found in document "${this.tab.doc.key}": ${shown}. The selection was not changed.`,
      };
      this.log(`${agent ? 'ИИ-агент' : 'Плагин'} запросил несуществующие элементы: ${shown}. Выделение не изменено.`, 'error');
      return;
    }
    this.ack = { id, expires };
    if (agent) {
      this.log(ids.length === 0
        ? 'ИИ-агент: снял выделение'
        : `ИИ-агент: выделил ${elementCount(this.tab.selection.length)}`, 'ok');
    } else {
      this.log(ids.length === 0
        ? 'Плагин снял выделение.'
        : `Плагин выделил элементов: ${this.tab.selection.length}.`, 'ok');
    }
  }
}
