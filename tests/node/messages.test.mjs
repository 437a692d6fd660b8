// The page's Russian for the launcher's English answers: recognised by their
// form, whatever language a plugin wrote its error output in.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { sourceDir } from './lib/launcher.mjs';

const { explain } = await import(pathToFileURL(path.join(sourceDir, 'bundle', 'Editor', 'js', 'messages.js')).href);

test('a failure headline follows the message\'s form, not the language of its detail', () => {
  const crlf = 'start /p/run.sh: interpreter "/bin/sh\\r" not found: the script has Windows line endings (CR LF)';
  for (const [message, text, detail] of [
    ['exit status 2: Ошибка: в модели нет помещений', 'Команда плагина завершилась с ошибкой (код 2).', 'Ошибка: в модели нет помещений'],
    ['exit status 1: Traceback: ValueError: ни одного элемента', 'Команда плагина завершилась с ошибкой (код 1).', 'Traceback: ValueError: ни одного элемента'],
    ['signal: killed: Прервано', 'Команда плагина прервана сигналом (killed).', 'Прервано'],
    ['unknown command: сводка', 'Этой команды больше нет в манифесте плагина. Обновите список.', 'сводка'],
    [crlf, 'Программа команды — скрипт с окончаниями строк Windows (CR LF): система ищет его интерпретатор /bin/sh '
      + 'с невидимым символом CR в конце имени и не находит. Сохраните скрипт с окончаниями строк LF (Unix).', crlf],
    ['x: invalid character \'b\' in JSON (syntax error) at offset 1', 'Манифест плагина не читается: в нём ошибка JSON.',
      'x: invalid character \'b\' in JSON (syntax error) at offset 1'],
    // The launcher's own Russian stays as it is.
    ['Дождитесь завершения команды плагина.', 'Дождитесь завершения команды плагина.', ''],
    ['Выбор отменён.', 'Выбор отменён.', ''],
  ]) {
    assert.deepEqual(explain(message), { text, detail }, message);
  }
});
