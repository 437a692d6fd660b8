// The launcher's catalog and runner answer in English, as its other clients
// (the command line, AI agents) expect; the page says the same in Russian.
// `explain` turns one answer into { text, detail }: the Russian sentence and,
// in smaller type below it, the original text or the part of it that cannot
// be translated (a plugin's own error output, a path). What the launcher
// sent is never changed, only shown differently.

const EXACT = new Map([
  ['context deadline exceeded', 'Команда плагина не уложилась в 120 секунд и была остановлена.'],
  ['plugin output exceeded 128 KiB', 'Плагин вывел больше 128 КиБ, поэтому его результат отброшен.'],
  ['plugin command cancelled', 'Команда плагина остановлена.'],
  ['invalid plugin or command id', 'Неверный идентификатор плагина или команды.'],
  ['package id mismatch', 'Идентификатор в манифесте не совпадает с папкой установленного плагина.'],
  ['manifest id must match the installed folder', 'Идентификатор в манифесте не совпадает с папкой установленного плагина.'],
  ['invalid plugin manifest', 'Манифест плагина повреждён или заполнен неверно.'],
  ['invalid plugin API version, id, name or version', 'В манифесте неверны версия API, идентификатор, название или версия плагина.'],
  ['expected 1 to 128 plugin commands', 'В манифесте должно быть от 1 до 128 команд.'],
  ['plugin manifest exceeds 256 KiB', 'Манифест плагина больше 256 КиБ.'],
  ['invalid command argument', 'В манифесте неверный аргумент команды.'],
  ['plugin id changed during installation', 'Плагин изменился во время установки. Попробуйте ещё раз.'],
  ['source must not contain the plugin installation directory', 'Папка плагина не может содержать папку установленных плагинов.'],
  ['development source must not hold or lie inside the plugin registry', 'Для разработки выберите свою папку плагина, а не папку установленных плагинов или папку, которая её содержит.'],
  ['development source must not hold or lie inside the plugin SDK', 'Для разработки выберите свою папку плагина, а не папку SDK. Создайте проект кнопкой «Создать плагин…».'],
  ['plugin contains tolmar.develop.json', 'В папке плагина есть файл tolmar.develop.json: так называется служебный файл TOLMAR. Удалите его из папки и повторите.'],
  ['Rust template requires an empty directory', 'Для проекта на Rust нужна пустая папка.'],
  ['choose an empty directory', 'Выберите пустую папку.'],
  ['choose a directory outside the installed SDK', 'Выберите папку вне установленного SDK.'],
  ['choose tolmar.plugin.json', 'Выберите файл tolmar.plugin.json.'],
  ['$HOME is not defined', 'Не задана домашняя папка пользователя ($HOME).'],
  ['Invalid desktop session', 'Сеанс недействителен. Откройте редактор из приложения TOLMAR заново.'],
  ['Invalid selection snapshot', 'Редактор передал неверное состояние выделения.'],
  ['Request too large', 'Запрос к TOLMAR слишком большой.'],
  ['Unknown action', 'Эта версия TOLMAR не знает такого действия.'],
]);

const FILE_OPERATIONS = {
  open: 'открыть', lstat: 'проверить', fstat: 'проверить', mkdir: 'создать папку', read: 'прочитать',
  write: 'записать', close: 'закрыть', readdir: 'прочитать папку', fdopendir: 'открыть папку',
  rename: 'переместить', remove: 'удалить', flock: 'заблокировать',
};

const SYSTEM_ERRORS = {
  'no such file or directory': 'файл или папка не найдены',
  'permission denied': 'нет доступа',
  'not a directory': 'это не папка',
  'is a directory': 'это папка, а не файл',
  'file exists': 'уже существует',
  'no space left on device': 'на диске нет места',
  'read-only file system': 'диск доступен только для чтения',
  'too many levels of symbolic links': 'символическая ссылка',
};

const PLUGIN_FILES = [
  [/^expected a package directory: /, 'Путь плагина не ведёт к папке плагина.'],
  [/^expected a plugin registry directory: /, 'Папка установленных плагинов повреждена.'],
  [/^expected regular file: /, 'В плагине ожидался обычный файл.'],
  [/^plugin contains symbolic link: /, 'В плагине есть символическая ссылка, такие плагины не устанавливаются.'],
  [/^symbolic link in executable path: /, 'Путь программы команды проходит через символическую ссылку.'],
  [/^invalid executable path /, 'В манифесте неверный путь программы команды.'],
  [/^unsupported package file: /, 'В плагине есть файл неподдерживаемого типа.'],
  [/^invalid path in files /, 'В манифесте неверный путь в списке files: нужен путь внутри папки плагина, без «..».'],
  [/^development source is missing: /, 'Папки плагина в разработке больше нет. Верните её на место или удалите плагин и установите заново.'],
  [/^development source is reached through a symbolic link: /, 'Путь к папке плагина в разработке теперь проходит через символическую ссылку: такой плагин не запускается. Верните папку или удалите плагин и установите заново.'],
  [/^development source was replaced: /, 'Папку плагина в разработке заменили во время запуска. Запустите команду ещё раз.'],
  [/^invalid development install: /, 'Запись плагина в разработке повреждена. Удалите её и установите плагин заново.'],
  [/^duplicate or invalid plugin command /, 'В манифесте повторяется или неверна команда.'],
  [/^missing executable permission or invalid program: /, 'Программу команды нельзя запустить: нет права на выполнение или это не программа.'],
  [/ in JSON( \(syntax error\))? at offset \d+$|^unexpected end of JSON input$/, 'Манифест плагина не читается: в нём ошибка JSON.'],
];

// nameOf(id): the installed plugin's name for its identifier, if known.
//
// A message is recognised by its form alone: what a plugin wrote on its
// error stream, in whatever language, only fills the detail.
export function explain(message, nameOf = () => null) {
  const text = String(message);
  if (EXACT.has(text)) return { text: EXACT.get(text), detail: '' };

  let m = /^(.+) is already installed$/.exec(text);
  if (m) {
    const name = nameOf(m[1]);
    return { text: `Плагин ${name ? `«${name}»` : m[1]} уже установлен.`, detail: '' };
  }
  m = /^plugin is not installed: (.*)$/s.exec(text);
  if (m) {
    const name = nameOf(m[1]);
    return { text: `Плагин ${name ? `«${name}»` : m[1]} не установлен. Обновите список.`, detail: '' };
  }
  m = /^plugin is installed for development: (.*?) \(/s.exec(text);
  if (m) {
    const name = nameOf(m[1]);
    return {
      text: `Плагин ${name ? `«${name}»` : m[1]} установлен для разработки: его команды запускаются из его папки, и изменения видны со следующего запуска. Чтобы установить копию, сначала удалите его.`,
      detail: '',
    };
  }
  m = /^chosen package is another plugin: (.*)$/s.exec(text);
  if (m) {
    const name = nameOf(m[1]);
    return {
      text: `Выбранный пакет — это другой плагин (${name ? `«${name}»` : m[1]}). Выберите tolmar.plugin.json этого плагина.`,
      detail: '',
    };
  }
  m = /^plugin command is running: (.*)$/s.exec(text);
  if (m) {
    const name = nameOf(m[1]);
    return {
      text: `Сейчас выполняется команда плагина ${name ? `«${name}»` : m[1]}. Дождитесь её завершения или остановите её.`,
      detail: '',
    };
  }
  m = /^unknown command: (.*)$/s.exec(text);
  if (m) return { text: 'Этой команды больше нет в манифесте плагина. Обновите список.', detail: m[1] };

  // A failed command: its end, then what it wrote on its error stream.
  m = /^exit status (\d+): ?(.*)$/s.exec(text);
  if (m) return { text: `Команда плагина завершилась с ошибкой (код ${m[1]}).`, detail: m[2] };
  m = /^signal: ([^:]+): ?(.*)$/s.exec(text);
  if (m) return { text: `Команда плагина прервана сигналом (${m[1]}).`, detail: m[2] };
  m = /^output pipes still open after the command ended: ?(.*)$/s.exec(text);
  if (m) {
    return { text: 'Команда завершилась, но запущенные ею процессы не закрыли её вывод.', detail: m[1] };
  }
  m = /^start .+: interpreter "(.*)" not found: the script has Windows line endings/s.exec(text);
  if (m) {
    return {
      text: 'Программа команды — скрипт с окончаниями строк Windows (CR LF): система ищет его интерпретатор '
        + `${m[1].replace(/\\r$/, '')} с невидимым символом CR в конце имени и не находит. `
        + 'Сохраните скрипт с окончаниями строк LF (Unix).',
      detail: text,
    };
  }
  m = /^start (.+?): (.*)$/s.exec(text);
  if (m) return { text: 'Не удалось запустить программу команды.', detail: text };

  for (const [pattern, sentence] of PLUGIN_FILES) {
    if (pattern.test(text)) return { text: sentence, detail: text };
  }
  m = /^(\w+) (.+): ([a-z][a-z -]*)$/.exec(text);
  if (m && FILE_OPERATIONS[m[1]]) {
    const reason = SYSTEM_ERRORS[m[3]];
    return {
      text: `Не удалось ${FILE_OPERATIONS[m[1]]}: ${m[2]}${reason ? ` (${reason})` : ''}.`,
      detail: text,
    };
  }
  m = /^HTTP (\d+)$/.exec(text);
  if (m) return { text: `TOLMAR ответил ошибкой HTTP ${m[1]}.`, detail: '' };
  if (/[А-Яа-яЁё]/.test(text)) return { text, detail: '' }; // the launcher's own Russian
  return { text: 'TOLMAR сообщил об ошибке:', detail: text };
}
