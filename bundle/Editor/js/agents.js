// The switch «Доступ для ИИ-агентов» on the «Плагины» tab: the person's
// consent that an AI agent on this computer reads and changes the selection
// of the tab shown. The launcher keeps the consent only while the switch is
// on; the page turns it off when it loads, so what the switch shows is always
// what holds, also after a reload.
//
// One window at a time holds the access: the launcher remembers which (the
// mark this page sends), and a window whose access another one took or
// turned off learns it from the launcher's "status" and turns its switch off.

import { randomMark } from './api.js';
import { explain } from './messages.js';

export class AgentSwitch {
  constructor({ api, runner, shownTab, log }) {
    this.api = api;
    this.runner = runner;
    this.shownTab = shownTab;
    this.log = log;
    this.input = document.getElementById('agents-switch');
    this.notice = document.getElementById('agents-notice');
    this.error = document.getElementById('agents-error');
    this.moved = document.getElementById('agents-moved');
    this.window = randomMark();
    this.on = false;
    // Counts the switch's changes, begun and finished: a "status" asked
    // before the last one tells of the access as it was, not as it is.
    this.changes = 0;
    this.input.addEventListener('change', () => this.set(this.input.checked));
  }

  // Off at the start of every page; the switch is usable once that holds.
  async start() {
    if (!this.api.available) return;
    try {
      await this.api.call('agents', { enabled: false });
    } catch {
      // The launcher is unreachable, or older: nothing was allowed either way.
    }
    this.input.disabled = false;
  }

  async set(wanted) {
    this.changes += 1;
    this.input.disabled = true;
    this.error.hidden = true;
    this.moved.hidden = true;
    try {
      const answer = await this.api.call('agents', { enabled: wanted, window: this.window });
      this.show(answer.enabled === true);
      this.log(this.on ? 'Доступ для ИИ-агентов включён.' : 'Доступ для ИИ-агентов выключен.', this.on ? 'warn' : 'info');
    } catch (error) {
      // Turning on failed and left access off; turning off failed, and the
      // launcher is gone or refuses the page, so no agent reaches it anyway.
      this.show(false);
      const { text, detail } = explain(error.message);
      this.error.textContent = `Не удалось ${wanted ? 'включить' : 'выключить'} доступ для ИИ-агентов. ${text}${detail ? ` ${detail}` : ''}`;
      this.error.hidden = false;
      this.log(this.error.textContent, 'error');
    } finally {
      this.changes += 1;
      this.input.disabled = !this.api.available;
    }
  }

  // The launcher's view of the access ({"enabled", "window"}), from a
  // "status" asked when `changes` was `asked`.
  observe(agents, asked) {
    if (!this.on || this.input.disabled || !agents || asked !== this.changes) return;
    if (agents.enabled === true && agents.window === this.window) return;
    this.show(false);
    this.moved.textContent = agents.enabled === true
      ? 'Доступ для ИИ-агентов перешёл к другому окну TOLMAR: агенты работают с его вкладкой. Здесь он выключен.'
      : 'Доступ для ИИ-агентов выключен в другом окне TOLMAR.';
    this.moved.hidden = false;
    this.log(this.moved.textContent, 'warn');
  }

  show(on) {
    this.on = on;
    this.input.checked = on;
    this.notice.hidden = !on;
    if (on) this.runner.allowAgents(this.shownTab);
    else this.runner.forbidAgents();
  }
}
