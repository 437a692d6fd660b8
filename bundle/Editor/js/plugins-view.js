// The «Плагины» tab: the installed plugins and their commands (from the
// "list" action), a run button per command with its output or error, and the
// "example", "install" and "create" actions with their answers.

const ACTIONS = {
  example: { button: 'action-example', busy: 'Установка примера…' },
  install: { button: 'action-install', busy: 'Открыт системный диалог выбора файла…' },
  create: { button: 'action-create', busy: 'Открыт системный диалог выбора папки…' },
};

export class PluginsView {
  constructor({ api, runner, currentTab, log, onRunState }) {
    this.api = api;
    this.runner = runner;
    this.currentTab = currentTab;
    this.log = log;
    this.onRunState = onRunState;
    this.outputs = new Map(); // "plugin/command" -> { ok, text }
    this.plugins = [];
    this.el = {
      list: document.getElementById('plugin-list'),
      empty: document.getElementById('plugins-empty'),
      errorsBlock: document.getElementById('plugin-errors-block'),
      errors: document.getElementById('plugin-errors'),
      listError: document.getElementById('plugins-list-error'),
      answer: document.getElementById('action-answer'),
    };
    document.getElementById('plugins-refresh').addEventListener('click', () => this.refresh());
    for (const [action, { button }] of Object.entries(ACTIONS)) {
      document.getElementById(button).addEventListener('click', () => this.perform(action));
    }
    this.setEnabled(api.available);
  }

  setEnabled(on) {
    document.getElementById('plugins-refresh').disabled = !on;
    for (const { button } of Object.values(ACTIONS)) document.getElementById(button).disabled = !on;
  }

  async refresh() {
    if (!this.api.available) {
      showNotice(this.el.listError, 'Нет ключа сеанса. Откройте редактор из приложения TOLMAR.', 'error');
      return;
    }
    try {
      const answer = await this.api.call('list');
      this.el.listError.hidden = true;
      this.plugins = Array.isArray(answer.plugins) ? answer.plugins : [];
      this.render(Array.isArray(answer.errors) ? answer.errors : []);
    } catch (error) {
      showNotice(this.el.listError, `Не удалось получить список плагинов: ${error.message}`, 'error');
    }
  }

  render(errors) {
    this.el.list.replaceChildren(...this.plugins.map((p) => this.pluginCard(p)));
    this.el.empty.hidden = this.plugins.length > 0 || errors.length > 0;
    this.el.errors.replaceChildren(...errors.map((text) => {
      const li = document.createElement('li');
      li.textContent = String(text);
      return li;
    }));
    this.el.errorsBlock.hidden = errors.length === 0;
    this.syncRunButtons();
  }

  pluginCard(plugin) {
    const card = element('li', 'plugin');
    card.dataset.plugin = plugin.id;
    const head = element('div', 'plugin-head');
    head.append(element('span', 'plugin-name', plugin.name), element('span', 'badge', `v${plugin.version}`));
    card.append(head, element('div', 'plugin-id', plugin.id));
    if (plugin.description) card.append(element('p', 'plugin-description', plugin.description));

    const commands = element('ul', 'commands');
    for (const command of plugin.commands ?? []) commands.append(this.commandRow(plugin, command));
    card.append(commands);
    return card;
  }

  commandRow(plugin, command) {
    const key = `${plugin.id}/${command.id}`;
    const row = element('li', 'command');
    row.dataset.command = command.id;
    const line = element('div', 'command-line');
    const text = element('div', 'command-text');
    text.append(element('span', 'command-title', command.title), element('span', 'command-id', command.id));
    const run = element('button', 'btn primary run', 'Запустить');
    run.type = 'button';
    run.setAttribute('aria-label', `Запустить «${command.title}»`);
    run.addEventListener('click', () => this.run(plugin, command, row));
    line.append(text, run);
    const output = element('output', 'command-output');
    output.setAttribute('aria-live', 'polite');
    row.append(line, output);
    const last = this.outputs.get(key);
    if (last) paintOutput(output, last);
    else output.hidden = true;
    return row;
  }

  syncRunButtons() {
    for (const button of this.el.list.querySelectorAll('button.run')) {
      button.disabled = this.runner.running || !this.api.available;
    }
  }

  async run(plugin, command, row) {
    const tab = this.currentTab();
    const output = row.querySelector('.command-output');
    const key = `${plugin.id}/${command.id}`;
    const busy = { ok: true, text: 'Выполняется…', busy: true };
    this.outputs.set(key, busy); // kept if the list is redrawn meanwhile
    paintOutput(output, busy);
    this.log(`Запуск «${command.title}» для вкладки «${tab.title}» (${tab.doc.title}, выбрано: ${tab.selection.length}).`);
    const started = performance.now();
    const promise = this.runner.run(tab, plugin.id, command.id);
    this.onRunState({ title: command.title, started });
    this.syncRunButtons();
    let result;
    try {
      const text = await promise;
      result = { ok: true, text: text === '' ? 'Команда завершилась без вывода.' : text, empty: text === '' };
      this.log(`«${command.title}» завершена.`, 'ok');
    } catch (error) {
      result = { ok: false, text: error.message };
      this.log(`«${command.title}» завершилась с ошибкой: ${error.message}`, 'error');
    }
    this.outputs.set(key, result);
    // The list may have been redrawn meanwhile: paint the row that is shown now.
    const shown = this.el.list.querySelector(`[data-plugin="${CSS.escape(plugin.id)}"] [data-command="${CSS.escape(command.id)}"] .command-output`);
    paintOutput(shown ?? output, result);
    this.onRunState(null);
    this.syncRunButtons();
  }

  async perform(action) {
    const { button, busy } = ACTIONS[action];
    const node = document.getElementById(button);
    node.disabled = true;
    node.classList.add('busy');
    showNotice(this.el.answer, busy, 'busy');
    try {
      const answer = await this.api.call(action);
      showNotice(this.el.answer, describe(action, answer), 'ok');
      this.log(describe(action, answer), 'ok');
      if (action !== 'create') await this.refresh();
    } catch (error) {
      showNotice(this.el.answer, error.message, 'error');
      this.log(error.message, 'error');
    } finally {
      node.disabled = !this.api.available;
      node.classList.remove('busy');
    }
  }
}

function describe(action, answer) {
  if (action === 'create') {
    return `Проект плагина создан: ${answer.created}. Соберите его командой cargo build --release и установите кнопкой «Установить из файла…».`;
  }
  return `Установлен плагин ${answer.installed}, версия ${answer.version}.`;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function paintOutput(node, { ok, text, busy, empty }) {
  node.hidden = false;
  node.textContent = text;
  node.classList.toggle('error', !ok);
  node.classList.toggle('busy', Boolean(busy));
  node.classList.toggle('empty', Boolean(empty));
}

function showNotice(node, text, kind) {
  node.hidden = false;
  node.textContent = text;
  node.className = `notice ${kind}`;
}
