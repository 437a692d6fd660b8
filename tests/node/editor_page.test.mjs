// The editor page tells the truth about the launcher it talks to: a command's
// end after a reload, a lost connection, broken plugins and what to do about
// them, the tab a command reads, the chooser that cannot open, and the agents'
// access when two windows are open. Real Chromium against the real launcher.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import axeCore from 'axe-core';
import { chromiumMissing } from './lib/browser.mjs';
import {
  actionAnswer, artifactDir, auditFindings, commandResult, commandSelector, focused, openEditor, openTab, runCommand,
  screenshot, waitForFile,
} from './lib/editor.mjs';
import { appDir, defer, launcherBin, launcherCli, registryDir, sleep, tempDir } from './lib/launcher.mjs';
import { PROBE_ID, writeProbePlugin } from './lib/probe-plugin.mjs';

const missing = chromiumMissing()
  || (launcherBin && appDir ? false : 'TOLMAR_LAUNCHER_BIN and TOLMAR_APP_DIR must name the built launcher and bundle');

async function reload(page) {
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
}

const runButtonsDisabled = (page) => page.locator('button.run').evaluateAll((all) => all.map((b) => b.disabled));

// A zenity stand-in that the launcher finds on its PATH; `script` is its body.
function chooserTools(t, script = null) {
  const tools = tempDir(t, 'tools');
  const write = (body) => fs.writeFileSync(path.join(tools, 'zenity'), `#!/bin/sh\n${body}`, { mode: 0o755 });
  if (script !== null) write(script);
  return { tools, write };
}

test('after a reload the page learns from the launcher how its command ended', { skip: missing, timeout: 120_000 }, async (t) => {
  const { control, page, errors } = await openEditor(t, { probe: true });
  const release = path.join(control, 'release');
  defer(t, () => fs.writeFileSync(release, ''));
  const hold = page.locator(commandSelector(PROBE_ID, 'hold'));
  await openTab(page, 'Плагины');

  await t.test('its output, within seconds of the end', async () => {
    await runCommand(page, PROBE_ID, 'hold', { wait: false });
    await waitForFile(path.join(control, 'hold.json'));
    await reload(page);
    await openTab(page, 'Плагины');
    await hold.locator('.command-output.busy').waitFor();
    assert.match(await page.locator('#status-run').textContent(), /^Выполняется «Подождать» · \d+ с из 120 с$/);
    // The launcher takes no second command now, and nothing offers one.
    assert.deepEqual(await runButtonsDisabled(page), [true, true, true, true, true]);
    await screenshot(t, page, 'editor-reload-running.png');

    fs.writeFileSync(release, '');
    const released = Date.now();
    assert.deepEqual(await commandResult(page, PROBE_ID, 'hold', 5000), { text: 'released', failed: false });
    assert.ok(Date.now() - released < 3000, `${Date.now() - released} ms`);
    assert.equal(await page.locator('#status-run').isHidden(), true);
    assert.deepEqual(await runButtonsDisabled(page), [false, false, false, false, false]);
  });

  await t.test('its stop, told once in the log', async () => {
    fs.rmSync(release);
    fs.rmSync(path.join(control, 'hold.json'));
    await page.locator('#log-clear').click();
    await runCommand(page, PROBE_ID, 'hold', { wait: false });
    await waitForFile(path.join(control, 'hold.json'));
    await reload(page);
    await openTab(page, 'Плагины');
    await hold.locator('button.stop').click();
    assert.deepEqual(await commandResult(page, PROBE_ID, 'hold', 8000), { text: 'Команда плагина остановлена.', failed: true });
    assert.deepEqual(await runCommand(page, PROBE_ID, 'mark'), { text: 'marked', failed: false });

    // A command of this page stopped without a reload, too.
    await page.locator('#log-clear').click();
    fs.rmSync(path.join(control, 'hold.json'));
    await runCommand(page, PROBE_ID, 'hold', { wait: false });
    await waitForFile(path.join(control, 'hold.json'));
    await hold.locator('button.stop').click();
    assert.deepEqual(await commandResult(page, PROBE_ID, 'hold'), { text: 'Команда плагина остановлена.', failed: true });
    const lines = await page.locator('#bridge-log li span').allTextContents();
    assert.deepEqual(lines.filter((line) => line.includes('«Подождать»') && !line.startsWith('Запуск')),
      ['«Подождать» остановлена.']);
  });
  assert.deepEqual(errors, []);
});

test('when the launcher is gone the count stops and the page says what is known', { skip: missing, timeout: 120_000 }, async (t) => {
  const { server, control, page, errors } = await openEditor(t, { probe: true });
  defer(t, () => fs.writeFileSync(path.join(control, 'release'), ''));
  await openTab(page, 'Плагины');
  const hold = page.locator(commandSelector(PROBE_ID, 'hold'));
  await runCommand(page, PROBE_ID, 'hold', { wait: false });
  await waitForFile(path.join(control, 'hold.json'));
  await page.waitForFunction((selector) => /^Выполняется… [1-9]\d* с/.test(document.querySelector(selector).textContent),
    `${commandSelector(PROBE_ID, 'hold')} .command-output`);

  // Gone at once, as after a crash: nothing answers the open request.
  const exited = new Promise((resolve) => server.process.once('exit', resolve));
  server.process.kill('SIGKILL');
  await exited;
  await hold.locator('.command-output.lost').waitFor({ timeout: 10_000 });
  assert.match(await hold.locator('.command-output').textContent(),
    /^Связь с TOLMAR потеряна, когда команда выполнялась \d+ с\. Завершилась ли она, станет известно, когда связь вернётся\.$/);
  assert.equal(await hold.locator('button.stop').isDisabled(), true);
  assert.equal(await page.locator('#session-state').getAttribute('data-state'), 'offline');
  const status = await page.locator('#status-run').textContent();
  assert.match(status, /^Нет связи с TOLMAR · «Подождать» выполнялась \d+ с, когда связь пропала$/);
  await sleep(2200);
  assert.equal(await page.locator('#status-run').textContent(), status, 'the count went on');
  await screenshot(t, page, 'editor-connection-lost.png');
  assert.deepEqual(await auditFindings(page, axeCore.source), []);
  assert.deepEqual(errors.filter((e) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|Failed to fetch/.test(e)), []);
});

test('arrow keys move between the tabs without changing the tab a command reads', { skip: missing, timeout: 120_000 }, async (t) => {
  const { page, errors } = await openEditor(t, { probe: true });
  await page.locator('#view-plan .canvas [data-id="101"]').click();
  await page.getByRole('tab', { name: 'Планировка', exact: true }).focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(page), 'Плагины');
  assert.equal(await page.locator('.tabs [aria-selected="true"]').textContent(), 'Планировка');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.tabs [aria-selected="true"]').textContent(), 'Плагины');
  assert.equal(await page.locator('#run-target').textContent(),
    'Команды читают вкладку «Планировка» (Склад А, выбрано: 1).');

  const sent = page.waitForRequest((r) => r.url().endsWith('/__tolmar_plugins/run'));
  assert.deepEqual(await runCommand(page, PROBE_ID, 'mark'), { text: 'marked', failed: false });
  const body = JSON.parse((await sent).postData());
  assert.equal(body.snapshot.page, 'plan');
  assert.deepEqual(body.snapshot.ids, [101]);
  assert.deepEqual(errors, []);
});

test('a broken plugin shows its folder and reason, and is replaced or removed from there', { skip: missing, timeout: 180_000 }, async (t) => {
  const { tools, write } = chooserTools(t);
  const { bundle, home, control, page, errors } = await openEditor(t, {
    env: { PATH: `${tools}${path.delimiter}${process.env.PATH}`, DISPLAY: ':0' },
  });
  write('cat "$TOLMAR_TEST_CONTROL/chooser"\n');
  const registry = registryDir(home);
  // One whose program went missing, one whose manifest is not JSON.
  writeProbePlugin(path.join(registry, PROBE_ID));
  fs.rmSync(path.join(registry, PROBE_ID, 'bin', 'probe'));
  fs.mkdirSync(path.join(registry, 'Старый плагин'));
  fs.writeFileSync(path.join(registry, 'Старый плагин', 'tolmar.plugin.json'), '{broken');

  await openTab(page, 'Плагины');
  await page.getByRole('button', { name: 'Обновить список', exact: true }).click();
  const entries = page.locator('#plugin-errors li');
  await page.waitForFunction(() => document.querySelectorAll('#plugin-errors li').length === 2);
  const probe = page.locator(`#plugin-errors [data-plugin="${PROBE_ID}"]`);
  assert.equal(await probe.locator('.plugin-folder').textContent(), PROBE_ID);
  assert.match(await probe.locator('.message').textContent(), /^[^a-z]*[А-Яа-я]/);
  assert.match(await probe.locator('.detail').textContent(), /no such file or directory$/);
  const old = page.locator('#plugin-errors [data-plugin="Старый плагин"]');
  assert.equal(await old.locator('.message').textContent(), 'Манифест плагина не читается: в нём ошибка JSON.');
  // No manifest's id can name that folder, so only «Удалить» can help it.
  assert.equal(await old.getByRole('button', { name: /^Обновить/ }).count(), 0);
  assert.equal(await old.locator('.broken-advice').textContent(),
    'Имя папки «Старый плагин» не может быть идентификатором плагина, поэтому её нельзя обновить. Удалите её кнопкой «Удалить» и установите плагин заново.');
  assert.equal(await probe.getByRole('button', { name: `Обновить «${PROBE_ID}» из файла…` }).count(), 1);
  const shot = path.join(artifactDir(), 'editor-broken-plugins.png');
  await page.locator('#plugin-errors-block').screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}`);
  assert.deepEqual(await auditFindings(page, axeCore.source, '#view-plugins'), []);

  await t.test('installing over one points to the entry', async () => {
    const fresh = writeProbePlugin(path.join(tempDir(t, 'fresh'), 'probe'), { version: '2' });
    fs.writeFileSync(path.join(control, 'chooser'), `${fresh}\n`);
    const answer = await actionAnswer(page, 'Установить из файла…');
    assert.equal(answer.ok, false);
    assert.match(answer.text, /^Папка «test\.probe» уже есть среди плагинов с ошибками\./);
  });

  await t.test('«Обновить…» replaces it with a package of its id', async () => {
    await page.getByRole('button', { name: `Обновить «${PROBE_ID}» из файла…` }).click();
    await page.locator(`#plugin-list [data-plugin="${PROBE_ID}"] .badge`).waitFor();
    assert.equal(await page.locator(`#plugin-list [data-plugin="${PROBE_ID}"] .badge`).textContent(), 'v2');
    assert.equal(await entries.count(), 1);
  });

  await t.test('«Удалить» asks, then removes the folder', async () => {
    await page.getByRole('button', { name: 'Удалить папку «Старый плагин»' }).click();
    await page.getByRole('button', { name: 'Да, удалить «Старый плагин»' }).click();
    await page.locator('#plugin-errors-block').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#action-answer .message').textContent(), 'Папка «Старый плагин» удалена.');
    assert.deepEqual(fs.readdirSync(registry), [PROBE_ID]);
    const listed = await launcherCli(home, ['--list-plugins'], {}, bundle.launcher);
    assert.deepEqual(JSON.parse(listed.stdout).errors, []);
  });
  assert.deepEqual(errors, []);
});

test('a plugin under development runs from its folder, says so, and is removed without it', { skip: missing, timeout: 120_000 }, async (t) => {
  const { tools, write } = chooserTools(t);
  const { control, page, errors } = await openEditor(t, {
    env: { PATH: `${tools}${path.delimiter}${process.env.PATH}`, DISPLAY: ':0' },
  });
  write('cat "$TOLMAR_TEST_CONTROL/chooser"\n');
  const source = fs.realpathSync(tempDir(t, 'author'));
  fs.writeFileSync(path.join(control, 'chooser'), `${writeProbePlugin(source)}\n`);
  await openTab(page, 'Плагины');
  const answer = await actionAnswer(page, 'Разработка…');
  assert.equal(answer.ok, true, answer.text);
  assert.equal(answer.text, 'Плагин «Проба», версия 1, подключён для разработки: его команды запускаются из его папки, изменения видны со следующего запуска.');

  const card = page.locator(`#plugin-list [data-plugin="${PROBE_ID}"]`);
  assert.equal(await card.locator('.badge.develop').textContent(), 'в разработке');
  assert.equal(await card.locator('.plugin-source').textContent(),
    `Запускается из папки ${source}. Изменения в ней видны со следующего запуска.`);
  // Nothing to update: the folder is what runs.
  assert.equal(await card.getByRole('button', { name: /^Обновить/ }).count(), 0);
  const shot = path.join(artifactDir(), 'editor-develop-card.png');
  await card.screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}`);
  assert.deepEqual(await auditFindings(page, axeCore.source, '#view-plugins'), []);

  const ran = await runCommand(page, PROBE_ID, 'mark');
  assert.equal(ran.failed, false, ran.text);
  assert.ok(fs.existsSync(path.join(control, 'marked')));

  await card.getByRole('button', { name: 'Удалить «Проба»' }).click();
  assert.equal(await card.locator('.confirm-text').textContent(), `Удалить плагин «Проба» из установленных? Папка ${source} останется как есть.`);
  await page.getByRole('button', { name: 'Да, удалить «Проба»' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(fs.readdirSync(source).sort(), ['bin', 'tolmar.plugin.json']);
  assert.deepEqual(errors, []);
});

test('the list follows the command line when the window comes back, and before a run', { skip: missing, timeout: 120_000 }, async (t) => {
  const { bundle, home, control, page, errors } = await openEditor(t, { probe: true });
  const cli = async (args) => {
    const r = await launcherCli(home, args, {}, bundle.launcher);
    assert.equal(r.status, 0, r.stderr);
  };
  await openTab(page, 'Плагины');
  await cli(['--install-plugin', writeProbePlugin(path.join(tempDir(t, 'other'), 'probe'), { id: 'test.other' })]);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.locator('#plugin-list [data-plugin="test.other"]').waitFor({ timeout: 5000 });

  // Two plugins, the same command titles: every control still has a name of its own.
  const names = await page.locator('#plugin-list .command button').evaluateAll((all) => all.map((b) => b.getAttribute('aria-label')));
  assert.equal(new Set(names).size, names.length, names.join('\n'));
  assert.ok(names.includes('Запустить «Отметиться» (Проба test.other, mark)'), names.join('\n'));

  await cli(['--uninstall-plugin', 'test.other']);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.locator('#plugin-list [data-plugin="test.other"]').waitFor({ state: 'detached', timeout: 5000 });

  // Removed behind the page's back: the start looks first, and runs nothing.
  await cli(['--uninstall-plugin', PROBE_ID]);
  await page.locator(`${commandSelector(PROBE_ID, 'mark')} button.run`).click();
  await page.locator('#action-answer.error').waitFor();
  assert.equal(await page.locator('#action-answer .message').textContent(),
    'Команды «Отметиться» больше нет: список плагинов обновлён.');
  assert.equal(fs.existsSync(path.join(control, 'marked')), false);
  assert.equal(await page.locator('#plugin-list li').count(), 0);
  assert.deepEqual(errors, []);
});

test('a chooser that is missing or cannot open says so, and what to do instead', { skip: missing, timeout: 120_000 }, async (t) => {
  const { tools, write } = chooserTools(t);
  // Only the stand-in's folder: no zenity of the machine's own is found. The
  // launcher starts a chooser only where a display is named.
  const { page, errors } = await openEditor(t, { env: { PATH: tools, DISPLAY: ':0' } });
  await openTab(page, 'Плагины');

  assert.deepEqual(await actionAnswer(page, 'Установить из файла…'), {
    ok: false,
    text: 'Системный диалог выбора недоступен. Для него нужна программа zenity: установите её (в Debian и Ubuntu — sudo apt install zenity) и повторите. Или сделайте это в терминале:',
    detail: 'tolmar-launcher --install-plugin /путь/к/tolmar.plugin.json',
  });
  write("echo '(zenity:7): Gtk-WARNING **: cannot open display: ' >&2\nexit 1\n");
  assert.deepEqual(await actionAnswer(page, 'Создать плагин…'), {
    ok: false,
    text: 'Системный диалог выбора не открылся. Ему нужен графический сеанс: запустите TOLMAR на рабочем столе, где есть дисплей. Или сделайте это в терминале:',
    detail: 'tolmar-launcher --new-plugin /путь/к/пустой/папке',
  });
  write('exit 1\n');
  assert.deepEqual(await actionAnswer(page, 'Установить из файла…'), { ok: false, text: 'Выбор отменён.', detail: '' });

  // A long path in the log breaks inside its line; the log does not scroll sideways.
  write(`echo /${'очень-длинное-имя-папки-'.repeat(20)}/\n`);
  await actionAnswer(page, 'Создать плагин…');
  const log = page.locator('#bridge-log');
  assert.ok(await log.evaluate((n) => n.scrollWidth <= n.clientWidth), 'the log scrolls sideways');
  assert.deepEqual(errors, []);
});

test('one window at a time holds the agents\' access; the other one is told', { skip: missing, timeout: 120_000 }, async (t) => {
  const { server, context, page, errors } = await openEditor(t);
  const second = await context.newPage();
  await second.goto(server.url);
  await second.waitForSelector('html[data-ready="true"]');
  const toggle = (p) => p.getByRole('switch', { name: 'Доступ для ИИ-агентов' });
  for (const p of [page, second]) {
    await openTab(p, 'Плагины');
    await p.waitForFunction(() => !document.getElementById('agents-switch').disabled);
  }
  await toggle(page).click();
  await page.waitForFunction(() => document.getElementById('agents-switch').checked);
  await toggle(second).click();
  await second.waitForFunction(() => document.getElementById('agents-switch').checked);

  await page.waitForFunction(() => !document.getElementById('agents-switch').checked, null, { timeout: 5000 });
  assert.equal(await page.locator('#agents-moved').textContent(),
    'Доступ для ИИ-агентов перешёл к другому окну TOLMAR: агенты работают с его вкладкой. Здесь он выключен.');
  assert.equal(await page.locator('#agents-notice').isHidden(), true);
  assert.equal(await toggle(second).isChecked(), true);

  // Turned off in the window that holds it: the other already shows it off.
  await toggle(second).click();
  await second.waitForFunction(() => !document.getElementById('agents-switch').checked);
  await toggle(page).click();
  await page.waitForFunction(() => document.getElementById('agents-switch').checked);
  await reload(second); // a page turns access off as it loads
  await page.waitForFunction(() => !document.getElementById('agents-switch').checked, null, { timeout: 5000 });
  assert.equal(await page.locator('#agents-moved').textContent(), 'Доступ для ИИ-агентов выключен в другом окне TOLMAR.');
  assert.deepEqual(errors, []);
});

test('a status asked before the switch turned on does not turn it off when it arrives late', { skip: missing, timeout: 120_000 }, async (t) => {
  const { page, errors } = await openEditor(t);
  await openTab(page, 'Плагины');
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);

  // The next "status" (the launcher says access is off) is held until the switch is on.
  let holding;
  const held = new Promise((resolve) => { holding = resolve; });
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let delivered;
  await page.route('**/__tolmar_plugins/status', async (route) => {
    const response = await route.fetch();
    if (!delivered) {
      delivered = (async () => {
        holding(await response.json());
        await released;
      })();
      await delivered;
    }
    await route.fulfill({ response });
  });
  defer(t, () => { release(); return page.unroute('**/__tolmar_plugins/status'); });

  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal((await held).agents?.enabled, false);
  await page.getByRole('switch', { name: 'Доступ для ИИ-агентов' }).click();
  await page.waitForFunction(() => {
    const input = document.getElementById('agents-switch');
    return input.checked && !input.disabled;
  });
  const answered = page.waitForEvent('requestfinished', (r) => new URL(r.url()).pathname === '/__tolmar_plugins/status');
  release();
  await answered;
  // The page's own later asks see this window hold the access.
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/__tolmar_plugins/status', { timeout: 5000 });
  assert.equal(await page.locator('#agents-switch').isChecked(), true);
  assert.equal(await page.locator('#agents-moved').isHidden(), true);
  assert.doesNotMatch(await page.locator('#bridge-log').textContent(), /выключен в другом окне/);
  assert.deepEqual(errors, []);
});

test('small things: a heading, the focus after the example, buttons that look and are named apart', { skip: missing, timeout: 120_000 }, async (t) => {
  const { page, errors } = await openEditor(t);
  assert.deepEqual(await page.locator('h1').allTextContents(), ['TOLMAR']);
  await openTab(page, 'Плагины');
  assert.equal(await page.getByRole('button', { name: 'Обновить', exact: true }).count(), 0);
  await page.getByRole('button', { name: 'Обновить список', exact: true }).waitFor();

  await page.locator('#action-example').focus();
  await page.keyboard.press('Enter');
  await page.locator('#action-answer.ok').waitFor({ timeout: 30_000 });
  assert.equal(await focused(page), 'Запустить «Сводка выделения»');

  // Disabled now, and still framed like a button.
  const example = page.locator('#action-example');
  assert.equal(await example.isDisabled(), true);
  const style = await example.evaluate((n) => {
    const s = getComputedStyle(n);
    return { opacity: s.opacity, border: s.borderTopStyle, color: s.borderTopColor };
  });
  assert.equal(style.opacity, '1');
  assert.equal(style.border, 'solid');
  assert.notEqual(style.color, 'rgba(0, 0, 0, 0)');
  assert.deepEqual(errors, []);
});
