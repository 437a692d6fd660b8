// The desktop role as a person meets it: the launcher started without
// options opens its window itself, through a browser found on PATH or
// through the system's opener, and ends cleanly when told to. Both ways go to
// Debian's real Chromium (headless, a private profile, a debugging port the
// test drives with playwright-core), handed exactly what the launcher gave.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, chromiumMissing, watchPageErrors } from './lib/browser.mjs';
import {
  appDir, copyBundle, defer, isolatedEnv, launcherBin, launcherCli, processRunning, tempDir, waitUntil,
} from './lib/launcher.mjs';

const missing = chromiumMissing()
  || (launcherBin && appDir ? false : 'TOLMAR_LAUNCHER_BIN and TOLMAR_APP_DIR must name the built launcher and bundle');

const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--lang=ru-RU',
  // Console messages (failed loads among them) go to the log from the first
  // page on, before the test has connected.
  '--enable-logging=stderr', '--v=0',
];

// A folder of stand-ins for the system's tools. `google-chrome` (the first
// browser the launcher looks for) or `xdg-open` records its arguments and
// hands them to Chromium; the opener starts it in the background and ends,
// as the real one does.
function standIns(t, way) {
  const dir = tempDir(t, 'window');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const profile = path.join(dir, 'profile');
  const log = path.join(dir, 'chromium.log');
  const flags = [...chromiumFlags, `--user-data-dir=${profile}`, '--remote-debugging-port=0'].map((f) => `'${f}'`).join(' ');
  const record = `printf '%s\\n' "$@" > '${dir}/args'\n`;
  const script = way === 'browser'
    ? `#!/bin/sh\n${record}echo $$ > '${dir}/browser.pid'\nexec ${CHROMIUM} ${flags} "$@" 2> '${log}'\n`
    : `#!/bin/sh\n${record}${CHROMIUM} ${flags} "$1" > /dev/null 2> '${log}' &\necho $! > '${dir}/browser.pid'\nexit 0\n`;
  fs.writeFileSync(path.join(bin, way === 'browser' ? 'google-chrome' : 'xdg-open'), script, { mode: 0o755 });
  // The opener's way: nothing else on PATH, so no browser is found there.
  const PATH = way === 'browser' ? `${bin}${path.delimiter}${process.env.PATH}` : bin;
  const tmp = path.join(dir, 'tmp'); // where the launcher puts the redirect page
  fs.mkdirSync(tmp);
  return { dir, bin, profile, log, PATH, tmp };
}

// Starts the launcher in its desktop role, without options, as a person does.
function startDesktop(t, { launcher, home, tools }) {
  const child = spawn(launcher, [], {
    env: isolatedEnv(home, { PATH: tools.PATH, TMPDIR: tools.tmp }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  defer(t, async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
  });
  return { child, exited, stdout: () => stdout, stderr: () => stderr };
}

// Connects to the Chromium the stand-in started, and closes it at the end.
async function attachToWindow(t, tools) {
  const portFile = path.join(tools.profile, 'DevToolsActivePort');
  const port = await waitUntil('the browser\'s debugging port', () => {
    const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8') : '';
    return text.includes('\n') ? Number(text.split('\n')[0]) : null;
  });
  const pid = Number(fs.readFileSync(path.join(tools.dir, 'browser.pid'), 'utf8'));
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  defer(t, async () => {
    // Closing a connection leaves the browser running: ask it to end.
    await browser.newBrowserCDPSession().then((s) => s.send('Browser.close')).catch(() => {});
    await browser.close().catch(() => {});
    const ended = await waitUntil('the browser to end', () => !processRunning(pid), 10_000).catch(() => false);
    if (!ended) {
      process.kill(pid, 'SIGKILL');
      await waitUntil('the browser to be killed', () => !processRunning(pid), 10_000);
    }
  });
  const context = browser.contexts()[0];
  const page = await waitUntil('the editor page', () => context.pages().find((p) => p.url().startsWith('http://127.0.0.1:')));
  await page.waitForSelector('html[data-ready="true"]');
  return { browser, page, pid };
}

// The private page the launcher handed over, from the arguments it gave.
function redirectPageOf(tools, way) {
  const args = fs.readFileSync(path.join(tools.dir, 'args'), 'utf8').trimEnd().split('\n');
  const target = way === 'browser' ? args[0].replace(/^--app=/, '') : args[0];
  if (way === 'browser') assert.deepEqual(args.slice(1), ['--window-size=1500,920']);
  else assert.equal(args.length, 1);
  assert.match(target, /^file:\/\/\/.+\.html$/);
  for (const arg of args) assert.doesNotMatch(arg, /tolmar=|[0-9a-f]{64}/);
  return decodeURIComponent(new URL(target).pathname);
}

// What Chromium logged of the page's console: errors and failed loads.
function consoleLines(tools) {
  const log = fs.existsSync(tools.log) ? fs.readFileSync(tools.log, 'utf8') : '';
  return log.split('\n').filter((line) => line.includes(':CONSOLE'));
}

function artifactDir() {
  const dir = process.env.TOLMAR_TEST_ARTIFACTS ?? path.join(os.tmpdir(), 'tolmar-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function openTab(page, name) {
  await page.getByRole('tab', { name, exact: true }).click();
}

async function commandOutput(page, pluginId, commandId) {
  const selector = `[data-plugin="${pluginId}"] [data-command="${commandId}"] .command-output`;
  await page.waitForFunction((s) => {
    const node = document.querySelector(s);
    return node && !node.hidden && !node.classList.contains('busy');
  }, selector, { timeout: 60_000 });
  return page.locator(selector).textContent();
}

for (const way of ['browser', 'opener']) {
  const title = way === 'browser'
    ? 'the desktop role opens the editor in a browser found on PATH, and the example plugin works there'
    : 'with no browser on PATH the system opener shows the same working editor';
  test(title, { skip: missing, timeout: 180_000 }, async (t) => {
    const bundle = copyBundle(t);
    const home = tempDir(t, 'home');
    const tools = standIns(t, way);
    const launcher = startDesktop(t, { launcher: bundle.launcher, home, tools });
    const { page } = await attachToWindow(t, tools);
    const errors = watchPageErrors(page);
    const failed = [];
    page.on('requestfailed', (r) => failed.push(`${r.url()}: ${r.failure()?.errorText}`));
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.url()}: ${r.status()}`); });

    // The first load, from the private page on: the entry document and all
    // it loaded were answered, and the console stayed quiet.
    const loads = await page.evaluate(() => performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
      .map((e) => ({ url: e.name, status: e.responseStatus })));
    assert.ok(loads.length > 3, JSON.stringify(loads));
    for (const load of loads) assert.ok(load.status === 200 || load.status === 204, JSON.stringify(load));
    assert.deepEqual(consoleLines(tools), []);

    // The token has left the address bar, and the page that carried it is gone.
    const address = new URL(page.url());
    assert.equal(address.pathname + address.search + address.hash, '/?desktop=1');
    const redirect = redirectPageOf(tools, way);
    await waitUntil('the redirect page to go', () => !fs.existsSync(path.dirname(redirect)), 10_000);
    assert.equal(await page.locator('#session-state').getAttribute('data-state'), 'ok');

    const example = JSON.parse(fs.readFileSync(path.join(bundle.sdk, 'ExamplePlugin', 'tolmar.plugin.json'), 'utf8'));
    await openTab(page, 'Плагины');
    await page.getByRole('button', { name: 'Установить пример', exact: true }).click();
    await page.locator(`[data-plugin="${example.id}"] [data-command="summarize"]`).waitFor();
    assert.equal(await page.locator(`[data-plugin="${example.id}"] [data-command="summarize"] .command-title`).textContent(),
      'Сводка выделения');

    await openTab(page, 'Планировка');
    await page.locator('#view-plan .canvas [data-id="102"]').click();
    await page.locator('#view-plan .canvas [data-id="107"]').click({ modifiers: ['Shift'] });
    await openTab(page, 'Плагины');
    await page.locator(`[data-plugin="${example.id}"] [data-command="summarize"] button.run`).click();
    assert.equal(await commandOutput(page, example.id, 'summarize'), 'Выбрано элементов: 2. ID: 102, 107');

    const shot = path.join(artifactDir(), `window-${way}.png`);
    await page.screenshot({ path: shot });
    t.diagnostic(`screenshot: ${shot}`);
    assert.deepEqual(errors, []);
    assert.deepEqual(failed, []);
    assert.deepEqual(consoleLines(tools), []);

    // The window stays when the launcher ends.
    launcher.child.kill('SIGTERM');
    assert.deepEqual(await launcher.exited, { code: 0, signal: null });
    assert.equal(launcher.stdout(), '');
    assert.equal(launcher.stderr(), '');
    assert.ok(processRunning(Number(fs.readFileSync(path.join(tools.dir, 'browser.pid'), 'utf8'))));
  });
}

// A plugin whose command sleeps, with a helper process of its own; both
// write their process ids into `control`.
function writeSleeperPlugin(dir, control) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'tolmar.plugin.json'), JSON.stringify({
    api_version: 1, id: 'test.sleeper', name: 'Sleeper', version: '1',
    commands: [{ id: 'nap', title: 'Вздремнуть', executable: 'nap.sh' }],
  }));
  fs.writeFileSync(path.join(dir, 'nap.sh'),
    `#!/bin/sh\n/bin/sleep 300 &\necho $! > '${control}/helper.pid'\necho $$ > '${control}/command.pid'\nwait\n`, { mode: 0o755 });
  return path.join(dir, 'tolmar.plugin.json');
}

test('SIGTERM while a command runs ends the command with its helpers and removes the private page', { skip: missing, timeout: 120_000 }, async (t) => {
  const bundle = copyBundle(t);
  const home = tempDir(t, 'home');
  const control = tempDir(t, 'control');
  const installed = await launcherCli(home, ['--install-plugin', writeSleeperPlugin(path.join(tempDir(t, 'plugin'), 'sleeper'), control)], {}, bundle.launcher);
  assert.equal(installed.status, 0, installed.stderr);

  const tools = standIns(t, 'browser');
  const launcher = startDesktop(t, { launcher: bundle.launcher, home, tools });
  const { page } = await attachToWindow(t, tools);
  const redirect = redirectPageOf(tools, 'browser');
  await openTab(page, 'Плагины');
  await page.locator('[data-plugin="test.sleeper"] [data-command="nap"] button.run').click();
  const pidOf = (name) => {
    const file = path.join(control, name);
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
    return text ? Number(text) : null;
  };
  const command = await waitUntil('the command to start', () => pidOf('command.pid'));
  const helper = await waitUntil('the helper to start', () => pidOf('helper.pid'));
  assert.ok(processRunning(command) && processRunning(helper));

  const sent = Date.now();
  launcher.child.kill('SIGTERM');
  assert.deepEqual(await launcher.exited, { code: 0, signal: null });
  const took = Date.now() - sent;
  t.diagnostic(`the launcher ended ${took} ms after SIGTERM`);
  assert.ok(took < 2_500, `${took} ms`);
  await waitUntil('the command\'s processes to go', () => !processRunning(command) && !processRunning(helper), 5_000);
  assert.equal(fs.existsSync(path.dirname(redirect)), false);
  assert.equal(launcher.stderr(), '');

  // The page tells its person that the launcher has gone.
  const output = await commandOutput(page, 'test.sleeper', 'nap');
  const shot = path.join(artifactDir(), 'window-after-sigterm.png');
  await page.screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}; command output: ${output}`);
});
