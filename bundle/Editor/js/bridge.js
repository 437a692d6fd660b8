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
// since the last answer, and a request made by an agent carries
// "agent": true. The page logs both.
//
// A request waits in the launcher until the page pushes. So that it does not
// wait for the next timed push, the page keeps one "wait" call open while it
// pushes for anyone; the launcher answers it as soon as something waits for
// the page, and the page pushes at once.

import { ApiError } from './api.js';

// The launcher treats a snapshot older than 5 s as stale, so push well inside that.
const PUSH_INTERVAL_MS = 1000;
const FIRST_PUSH_MS = 250;
// While too many pages wait, this one waits this long before it asks again.
const WAIT_BUSY_MS = 25 * 1000;
const WINDOW_KEY = 'tolmar.window';

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The name of this browser window for the launcher: kept over a reload, so
// that the wait of the page before the reload is let go at once.
function windowName(fresh = false) {
  let name = null;
  try { name = fresh ? null : sessionStorage.getItem(WINDOW_KEY); } catch { /* storage may be off */ }
  if (typeof name === 'string' && /^[0-9a-f]{32}$/.test(name)) return name;
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  name = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  try { sessionStorage.setItem(WINDOW_KEY, name); } catch { /* a name for this page only */ }
  return name;
}

export class CommandRunner {
  constructor(api, log) {
    this.api = api;
    this.log = log;
    this.session = null;
    this.adopted = null;
    this.agentFeed = null; // pushes for agents while no command's tab is pushed
    this.shownTab = null;  // set while agents are allowed
    this.waiting = false;  // the "wait" loop runs
    this.wakeCount = null; // the launcher's count in the last answer to "wait"
    this.window = null;
  }

  // The session whose tab is pushed now, if any.
  pushing() { return this.session ?? this.adopted ?? this.agentFeed; }

  // Keeps one "wait" open while a tab is pushed. Every answer that brings a
  // new count means the launcher has something for the page: it pushes now.
  async keepWaiting() {
    if (this.waiting || !this.api.available) return;
    this.waiting = true;
    this.window ??= windowName();
    try {
      while (this.pushing()) {
        let answer;
        try {
          const body = this.wakeCount === null ? { window: this.window } : { after: this.wakeCount, window: this.window };
          answer = await this.api.call('wait', body);
        } catch (error) {
          if (error.status === 404) return; // a launcher without it: the timed pushes remain
          await sleep(PUSH_INTERVAL_MS);
          continue;
        }
        // Another page of this window's name waits too (a copy of this tab):
        // from now on this one goes by a name of its own.
        if (answer.replaced === true) this.window = windowName(true);
        if (answer.busy === true) await sleep(WAIT_BUSY_MS);
        if (answer.wake !== this.wakeCount) {
          this.wakeCount = answer.wake;
          this.pushing()?.wakeUp();
        }
      }
    } finally {
      this.waiting = false;
    }
  }

  get running() { return this.session !== null; }

  // Resolves with the command's output text; rejects with an ApiError.
  // `extra` goes into the "run" body as it is (the page's mark of the run).
  async run(tab, pluginId, commandId, extra = {}) {
    if (this.session) throw new ApiError('Дождитесь завершения команды плагина.', 0);
    this.release();
    // The command's tab rules until it ends. An agent's request that the
    // page has carried out is still acknowledged, by the command's pushes.
    const feed = this.stopAgentFeed();
    const session = new RunSession(this.api, tab, this.log);
    if (feed?.tab === tab) session.ack = feed.ack;
    this.session = session;
    this.keepWaiting();
    try {
      return await session.run(pluginId, commandId, extra);
    } finally {
      this.session = null;
      this.feedAgents();
      this.letWaitGo();
    }
  }

  // Nothing is pushed any more: the launcher lets the page's wait go now
  // rather than when it next has news.
  letWaitGo() {
    if (this.pushing() || !this.waiting) return;
    this.api.call('wait', { window: this.window, stop: true }).catch(() => {});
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
    this.letWaitGo();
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
    this.keepWaiting();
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
    this.keepWaiting();
  }

  release() {
    const session = this.adopted;
    this.adopted = null;
    if (session) {
      session.active = false;
      session.wakeUp();
    }
    this.feedAgents();
    this.letWaitGo();
  }
}

// The launcher's names of the tools whose reads it reports.
const AGENT_READS = {
  tolmar_status: 'ИИ-агент: прочитал сводку модели',
  tolmar_get_selection: 'ИИ-агент: прочитал выделение',
};

// The launcher checks the same before it asks; a page checks what it is given.
const MAX_FIND_LIMIT = 1000;

function validQuery(find) {
  if (find === null || typeof find !== 'object' || Array.isArray(find)) return false;
  if (find.kind !== undefined && typeof find.kind !== 'string') return false;
  if (find.text !== undefined && typeof find.text !== 'string') return false;
  if (find.ids !== undefined && !(Array.isArray(find.ids) && find.ids.every(Number.isSafeInteger))) return false;
  return Number.isInteger(find.limit) && find.limit >= 1 && find.limit <= MAX_FIND_LIMIT;
}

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

  async run(pluginId, commandId, extra = {}) {
    this.active = true;
    const pushing = this.pushLoop();
    try {
      const answer = await this.api.call('run', {
        ...extra,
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
      else if (ack.found) snapshot.found = ack.found;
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

  // A request from the plugin or an agent, handed over in a push answer:
  // a selection to make, or with "find" a search of the model.
  carryOut(request, pushedDocument) {
    const id = request.action_id;
    const ids = request.select_ids;
    const expires = Number(request.expires_ms);
    const agent = request.agent === true;
    const asker = agent ? 'ИИ-агента' : 'плагина';
    const what = request.find !== undefined ? 'поиск' : 'выделение';
    if (request.document !== this.tab.doc.key || request.document !== pushedDocument) {
      // The next push names the document now open, and the launcher cancels the request.
      this.log(`Запрос ${asker} на ${what} отменён: во вкладке открыт другой документ.`, 'warn');
      return;
    }
    if (!(Date.now() < expires)) {
      this.log(`Запрос ${asker} на ${what} пришёл слишком поздно и пропущен.`, 'warn');
      return;
    }
    if (request.find !== undefined) {
      if (!validQuery(request.find)) {
        this.ack = { id, expires, error: 'The search request is not one the editor understands.' };
        this.log(`Запрос ${asker} на поиск не понят.`, 'error');
        return;
      }
      this.ack = { id, expires, found: this.tab.find(request.find) };
      this.log(agent ? 'ИИ-агент: искал элементы' : 'Плагин искал элементы.', 'ok');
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
