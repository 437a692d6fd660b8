// The editor page in a real browser against the real launcher: a serve-only
// launcher from a private copy of the bundle with a private HOME, driven
// through Debian's chromium. Covers the page's whole contract: the session
// token, plugin installation and runs, the selection handshake, and the
// refusal of every request that comes from another origin.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import axeCore from 'axe-core';
import { chromiumMissing, openBrowser, watchPageErrors } from './lib/browser.mjs';
import {
  appDir, copyBundle, defer, launcherBin, launcherCli, processRunning, registryDir, runProgram, startServeOnly,
  tempDir,
} from './lib/launcher.mjs';
import { openEditor } from './lib/editor.mjs';
import { PROBE_ID, writeProbePlugin } from './lib/probe-plugin.mjs';

const missing = chromiumMissing()
  || (launcherBin && appDir ? false : 'TOLMAR_LAUNCHER_BIN and TOLMAR_APP_DIR must name the built launcher and bundle');

const RUN_TIMEOUT = 60_000;

function range(from, to) {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

async function openTab(page, name) {
  await page.getByRole('tab', { name, exact: true }).click();
}

// Click the first, shift-click the rest: the selection keeps this order.
async function pick(page, view, ids, { inList = false } = {}) {
  const scope = inList ? `#view-${view} .element-list` : `#view-${view} .canvas`;
  for (const [i, id] of ids.entries()) {
    await page.locator(`${scope} [data-id="${id}"]`).click({ modifiers: i === 0 ? [] : ['Shift'] });
  }
}

async function selectedIds(page, view) {
  return page.locator(`#view-${view} .element-list li.selected`)
    .evaluateAll((rows) => rows.map((row) => Number(row.dataset.id)));
}

function commandSelector(pluginId, commandId) {
  return `[data-plugin="${pluginId}"] [data-command="${commandId}"]`;
}

// Clicks «Запустить» and waits for the output (or error) of that command.
async function runCommand(page, pluginId, commandId, { wait = true } = {}) {
  const row = commandSelector(pluginId, commandId);
  await page.locator(`${row} button.run`).click();
  if (!wait) return null;
  return commandResult(page, pluginId, commandId);
}

async function commandResult(page, pluginId, commandId) {
  const row = commandSelector(pluginId, commandId);
  await page.waitForFunction((selector) => {
    const node = document.querySelector(`${selector} .command-result`);
    return node && !node.hidden && !node.querySelector('.command-output').classList.contains('busy');
  }, row, { timeout: RUN_TIMEOUT });
  const node = page.locator(`${row} .command-output`);
  return { text: await node.textContent(), failed: await node.evaluate((n) => n.classList.contains('error')) };
}

async function actionAnswer(page, button) {
  await page.getByRole('button', { name: button, exact: true }).click();
  await page.waitForFunction(() => {
    const node = document.getElementById('action-answer');
    return !node.hidden && !node.classList.contains('busy');
  }, null, { timeout: RUN_TIMEOUT });
  const node = page.locator('#action-answer');
  return { text: await node.locator('.message').textContent(), ok: await node.evaluate((n) => n.classList.contains('ok')) };
}

async function installedPlugins(t, home, launcher) {
  const listed = await launcherCli(home, ['--list-plugins'], {}, launcher);
  assert.equal(listed.status, 0, listed.stderr);
  return JSON.parse(listed.stdout).plugins.map((p) => p.id);
}

function artifactDir() {
  const dir = process.env.TOLMAR_TEST_ARTIFACTS ?? path.join(os.tmpdir(), 'tolmar-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

test('the example plugin summarizes the selection made in the page', { skip: missing, timeout: 180_000 }, async (t) => {
  const { bundle, home, page, errors } = await openEditor(t);
  const example = JSON.parse(fs.readFileSync(path.join(bundle.sdk, 'ExamplePlugin', 'tolmar.plugin.json'), 'utf8'));

  // The token has left the address bar and the history entry.
  assert.equal(new URL(page.url()).hash, '');
  assert.ok(!page.url().includes('tolmar='), page.url());
  assert.equal(await page.locator('#session-state').getAttribute('data-state'), 'ok');

  await openTab(page, 'Плагины');
  const answer = await actionAnswer(page, 'Установить пример');
  assert.deepEqual(answer, { ok: true, text: `Установлен плагин «${example.name}», версия ${example.version}.` });
  assert.deepEqual(await installedPlugins(t, home, bundle.launcher), [example.id]);
  const summarize = page.locator(commandSelector(example.id, 'summarize'));
  assert.equal(await summarize.locator('.command-title').textContent(), 'Сводка выделения');

  // A reload keeps the session of this window; another window without the
  // token gets none, and offers no plugin actions.
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
  assert.equal(await page.locator('#session-state').getAttribute('data-state'), 'ok');
  const stranger = await page.context().newPage();
  await stranger.goto(new URL('/', page.url()).href);
  await stranger.waitForSelector('html[data-ready="true"]');
  assert.equal(await stranger.locator('#session-state').getAttribute('data-state'), 'missing');
  assert.equal(await stranger.locator('#action-example').isDisabled(), true);
  await stranger.close();

  await openTab(page, 'Планировка');
  await pick(page, 'plan', [101, 106]);
  // Shift-click in the list adds, and a second shift-click takes away again.
  for (const id of [103, 114, 103]) {
    await page.locator(`#view-plan .element-list [data-id="${id}"]`).click({ modifiers: ['Shift'] });
  }
  assert.deepEqual(await selectedIds(page, 'plan'), [101, 106, 114]);

  await openTab(page, 'Плагины');
  assert.deepEqual(await runCommand(page, example.id, 'summarize'),
    { text: 'Выбрано элементов: 3. ID: 101, 106, 114', failed: false });

  // 150 elements: the /mcp answer is larger than 2 KiB and comes chunked.
  await openTab(page, 'Фасад');
  await page.locator('#view-facade').getByRole('button', { name: 'Выделить всё' }).click();
  for (const id of range(1001, 1010)) {
    await page.locator(`#view-facade .element-list [data-id="${id}"]`).click({ modifiers: ['Shift'] });
  }
  assert.equal((await selectedIds(page, 'facade')).length, 150);
  await openTab(page, 'Плагины');
  assert.deepEqual(await runCommand(page, example.id, 'summarize'),
    { text: `Выбрано элементов: 150. ID: ${range(1011, 1030).join(', ')}, …`, failed: false });

  const shot = path.join(artifactDir(), 'editor-plugin-output.png');
  await page.screenshot({ path: shot, fullPage: true });
  t.diagnostic(`screenshot: ${shot}`);
  assert.deepEqual(errors, []);
});

test('a plugin changes the selection through the page, which confirms it', { skip: missing, timeout: 180_000 }, async (t) => {
  const { control, page, errors } = await openEditor(t, { probe: true });

  const requestAndRun = async (ids, delayMs = 0) => {
    fs.writeFileSync(path.join(control, 'request.json'), JSON.stringify({ ids, delayMs }));
    const result = await runCommand(page, PROBE_ID, 'select');
    assert.equal(result.failed, false, result.text);
    return JSON.parse(result.text);
  };

  await openTab(page, 'Планировка');
  await pick(page, 'plan', [101]);
  await openTab(page, 'Плагины');

  await t.test('exactly the requested elements, in the requested order', async () => {
    const { select, selection } = await requestAndRun([103, 101, 116]);
    assert.deepEqual(select, { ok: true, value: { count: 3, ids: [103, 101, 116] } });
    assert.deepEqual(selection, select);
    assert.deepEqual(await selectedIds(page, 'plan'), [101, 103, 116]);
    assert.match(await page.locator('#status-selection').textContent(), /выбрано 3 из 16: 103, 101, 116$/);
  });

  await t.test('an empty list clears the selection', async () => {
    const { select, selection } = await requestAndRun([]);
    assert.deepEqual(select, { ok: true, value: { count: 0, ids: [] } });
    assert.deepEqual(selection, select);
    assert.deepEqual(await selectedIds(page, 'plan'), []);
  });

  await t.test('a request long after the start finds the page still reporting', async () => {
    // The launcher takes requests only on a snapshot at most 5 s old: the
    // page must have kept pushing while the command ran.
    const { select } = await requestAndRun([102, 104], 6500);
    assert.deepEqual(select, { ok: true, value: { count: 2, ids: [102, 104] } });
    assert.deepEqual(await selectedIds(page, 'plan'), [102, 104]);
  });

  await t.test('unknown IDs are refused by the page and nothing changes', async () => {
    await openTab(page, 'Планировка');
    await pick(page, 'plan', [105]);
    await openTab(page, 'Плагины');
    const { select, selection } = await requestAndRun([102, 999999]);
    assert.equal(select.ok, false);
    assert.match(select.error, /999999/);
    assert.doesNotMatch(select.error, /\b102\b/);
    assert.deepEqual(selection, { ok: true, value: { count: 1, ids: [105] } });
    assert.deepEqual(await selectedIds(page, 'plan'), [105]);
  });

  await t.test('a document switch while the request waits cancels it', async () => {
    // Hold back the push answer that carries the request until the person
    // has opened another document in the tab.
    let switched = false;
    await page.route('**/__tolmar_plugins/snapshot', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (body.action_id && !switched) {
        switched = true;
        await openTab(page, 'Планировка');
        await page.locator('#view-plan .doc-select').selectOption('sklad-b.tolmar');
      }
      await route.fulfill({ response, json: body });
    });
    try {
      const { select, selection } = await requestAndRun([104]);
      assert.ok(switched, 'the request never reached the page');
      assert.deepEqual(select, { ok: false, error: 'The active document changed.' });
      assert.deepEqual(selection, { ok: false, error: 'The editor has no recent selection snapshot.' });
    } finally {
      await page.unroute('**/__tolmar_plugins/snapshot');
    }
    await openTab(page, 'Планировка');
    assert.deepEqual(await selectedIds(page, 'plan'), []); // Склад Б: untouched
    await page.locator('#view-plan .doc-select').selectOption('sklad-a.tolmar');
    assert.deepEqual(await selectedIds(page, 'plan'), [105]);
    assert.match(await page.locator('#bridge-log').textContent(), /отменён/);
  });

  assert.deepEqual(errors, []);
});

test('the page keeps the launcher alive well inside its 15 idle minutes', { skip: missing, timeout: 120_000 }, async (t) => {
  const bundle = copyBundle(t);
  const server = await startServeOnly(t, { launcher: bundle.launcher, home: tempDir(t, 'home') });
  const context = await openBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  let pings = 0;
  page.on('response', (response) => {
    if (new URL(response.url()).pathname === '/__tolmar_active' && response.status() === 204) pings += 1;
  });
  await page.clock.install();
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready="true"]');
  const counts = [];
  for (let minute = 0; minute <= 40; minute++) {
    await page.clock.runFor(60_000);
    await page.waitForTimeout(50); // let the ping's answer arrive
    counts.push(pings);
  }
  for (let i = 0; i + 14 < counts.length; i++) {
    assert.ok(counts[i + 14] > counts[i], `no ping between minute ${i} and ${i + 14}: ${counts}`);
  }
});

// The attacker's page: every way a web page has to reach the launcher.
function attackPage({ port, token, instance }) {
  const api = (host, action) => `http://${host}:${port}/__tolmar_plugins/${action}`;
  const mcp = (host) => `http://${host}:${port}/mcp`;
  const runBody = JSON.stringify({ plugin_id: PROBE_ID, command_id: 'mark', snapshot: { page: 'plan', document: 'x', ids: [] } });
  const selectBody = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'tolmar_select_elements', arguments: { ids: [107] } } });
  const attempts = {
    fetchExample: { url: `${api('127.0.0.1', 'example')}?attack=fetchExample`, mode: 'no-cors', body: '{}' },
    fetchRun: { url: `${api('127.0.0.1', 'run')}?attack=fetchRun`, mode: 'no-cors', body: runBody },
    fetchRunWithToken: {
      url: `${api('127.0.0.1', 'run')}?attack=fetchRunWithToken`, mode: 'cors', body: runBody,
      headers: { 'X-TOLMAR-UI': token, 'Content-Type': 'application/json' },
    },
    fetchMcp: { url: `${mcp('127.0.0.1')}?attack=fetchMcp`, mode: 'no-cors', body: selectBody },
    fetchMcpWithInstance: {
      url: `${mcp('127.0.0.1')}?attack=fetchMcpWithInstance`, mode: 'cors', body: selectBody,
      headers: { 'X-TOLMAR-Instance': instance, 'Content-Type': 'application/json' },
    },
    forgedHostExample: { url: `${api('localhost', 'example')}?attack=forgedHostExample`, mode: 'no-cors', body: '{}' },
    forgedHostRun: { url: `${api('evil.test', 'run')}?attack=forgedHostRun`, mode: 'no-cors', body: runBody },
    forgedHostMcp: { url: `${mcp('evil.test')}?attack=forgedHostMcp`, mode: 'no-cors', body: selectBody },
  };
  const forms = {
    formExample: { action: `${api('127.0.0.1', 'example')}?attack=formExample`, name: '{}', value: '' },
    formRun: { action: `${api('127.0.0.1', 'run')}?attack=formRun`, name: runBody.slice(0, -1) + ',"x":"', value: '"}' },
    formMcp: { action: `${mcp('127.0.0.1')}?attack=formMcp`, name: selectBody.slice(0, -1) + ',"x":"', value: '"}' },
  };
  const frames = {
    // A rebound name for the launcher's address: the page would be same-origin with it.
    rebound: `http://evil.test:${port}/?attack=rebound`,
  };
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title><body><script>
const attempts = ${JSON.stringify(attempts)};
const forms = ${JSON.stringify(forms)};
const frames = ${JSON.stringify(frames)};
const loaded = (frame) => new Promise((resolve) => {
  frame.addEventListener('load', resolve, { once: true });
  setTimeout(resolve, 5000);
});
window.attackDone = (async () => {
  const outcome = {};
  for (const [name, a] of Object.entries(attempts)) {
    try {
      const r = await fetch(a.url, { method: 'POST', mode: a.mode, body: a.body, headers: a.headers ?? { 'Content-Type': 'text/plain' } });
      outcome[name] = r.type === 'opaque' ? 'opaque' : r.status;
    } catch (e) { outcome[name] = 'rejected'; }
  }
  const loads = [];
  for (const [name, f] of Object.entries(forms)) {
    const frame = document.createElement('iframe');
    frame.name = name;
    document.body.append(frame);
    loads.push(loaded(frame));
    const form = document.createElement('form');
    form.method = 'POST';
    form.enctype = 'text/plain';
    form.action = f.action;
    form.target = name;
    const input = document.createElement('input');
    input.name = f.name;
    input.value = f.value;
    form.append(input);
    document.body.append(form);
    form.submit();
  }
  for (const [name, src] of Object.entries(frames)) {
    const frame = document.createElement('iframe');
    loads.push(loaded(frame));
    frame.src = src;
    document.body.append(frame);
  }
  await Promise.all(loads);
  return outcome;
})();
</script></body>`;
}

async function serveAttacker(t, html) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(html());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  defer(t, () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return server.address().port;
}

test('requests from another origin are refused', { skip: missing, timeout: 180_000 }, async (t) => {
  const { bundle, home, control, server, context, page, errors } = await openEditor(t, {
    probe: true,
    browserArgs: ['--host-resolver-rules=MAP evil.test 127.0.0.1'],
  });

  await openTab(page, 'Планировка');
  await pick(page, 'plan', [101]);
  await openTab(page, 'Плагины');
  // A command runs meanwhile, so /mcp has a live instance to protect.
  await runCommand(page, PROBE_ID, 'hold', { wait: false });
  defer(t, () => fs.writeFileSync(path.join(control, 'release'), '')); // never leave it waiting
  const holdFile = path.join(control, 'hold.json');
  for (let i = 0; i < 200 && !fs.existsSync(holdFile); i++) await new Promise((r) => setTimeout(r, 50));
  const { instance } = JSON.parse(fs.readFileSync(holdFile, 'utf8'));

  // Even knowing both secrets, a page elsewhere must get nowhere.
  let html = '';
  const evilPort = await serveAttacker(t, () => html);
  html = attackPage({ port: server.port, token: server.token, instance });

  const seen = new Map(); // attack name -> status, or 'failed'
  const attackName = (url) => new URL(url).searchParams.get('attack');
  context.on('response', (response) => {
    const name = attackName(response.url());
    if (name) seen.set(name, response.status());
  });
  context.on('requestfailed', (request) => {
    const name = attackName(request.url());
    if (name && !seen.has(name)) seen.set(name, 'failed');
  });

  const attacker = await context.newPage();
  await attacker.goto(`http://127.0.0.1:${evilPort}/`);
  const outcome = await attacker.evaluate(() => window.attackDone);
  t.diagnostic(`fetch outcomes seen by the attacker: ${JSON.stringify(outcome)}`);

  const expected = {
    fetchExample: 403, fetchRun: 403, formExample: 403, formRun: 403,
    fetchMcp: 403, formMcp: 403,
    // The custom headers force a preflight, which the launcher does not grant.
    fetchRunWithToken: 'failed', fetchMcpWithInstance: 'failed',
    forgedHostExample: 400, forgedHostRun: 400, forgedHostMcp: 400, rebound: 400,
  };
  assert.deepEqual(Object.fromEntries([...seen].sort()), Object.fromEntries(Object.entries(expected).sort()));
  assert.equal(outcome.fetchRunWithToken, 'rejected');
  assert.equal(outcome.fetchMcpWithInstance, 'rejected');

  fs.writeFileSync(path.join(control, 'release'), '');
  assert.deepEqual(await commandResult(page, PROBE_ID, 'hold'), { text: 'released', failed: false });

  assert.equal(fs.existsSync(path.join(control, 'marked')), false, 'a plugin command ran');
  assert.deepEqual(await installedPlugins(t, home, bundle.launcher), [PROBE_ID]);
  assert.deepEqual(await selectedIds(page, 'plan'), [101]);
  assert.deepEqual(errors, []);
});

test('the install and create buttons show the launcher\'s answers', { skip: missing, timeout: 180_000 }, async (t) => {
  // The launcher asks zenity for a path; a stand-in answers from a file.
  const tools = tempDir(t, 'tools');
  fs.writeFileSync(path.join(tools, 'zenity'),
    '#!/bin/sh\n[ -f "$TOLMAR_TEST_CONTROL/chooser" ] || exit 1\ncat "$TOLMAR_TEST_CONTROL/chooser"\n', { mode: 0o755 });
  const { bundle, home, control, page, errors } = await openEditor(t, {
    env: { PATH: `${tools}${path.delimiter}${process.env.PATH}`, DISPLAY: ':0' },
  });
  const chooser = path.join(control, 'chooser');
  await openTab(page, 'Плагины');

  const cancelled = await actionAnswer(page, 'Установить из файла…');
  assert.deepEqual(cancelled, { ok: false, text: 'Выбор отменён.' });

  const probe = writeProbePlugin(path.join(tempDir(t, 'probe'), 'probe'));
  fs.writeFileSync(chooser, `${probe}\n`);
  assert.deepEqual(await actionAnswer(page, 'Установить из файла…'),
    { ok: true, text: 'Установлен плагин «Проба», версия 1.' });
  assert.equal(await page.locator(`[data-plugin="${PROBE_ID}"] .command`).count(), 5);
  // The launcher's English answers are shown in Russian.
  assert.deepEqual(await actionAnswer(page, 'Установить из файла…'),
    { ok: false, text: 'Плагин «Проба» уже установлен.' });

  const target = path.join(tempDir(t, 'new'), 'my-plugin');
  fs.writeFileSync(chooser, `${target}/\n`);
  const created = await actionAnswer(page, 'Создать плагин…');
  assert.equal(created.ok, true, created.text);
  assert.ok(created.text.startsWith(`Проект плагина создан: ${fs.realpathSync(target)}`), created.text);
  assert.ok(fs.existsSync(path.join(target, 'tolmar.plugin.json')));
  assert.deepEqual(await actionAnswer(page, 'Создать плагин…'),
    { ok: false, text: 'Для проекта на Rust нужна пустая папка.' });

  assert.deepEqual(await installedPlugins(t, home, bundle.launcher), [PROBE_ID]);
  assert.deepEqual(errors, []);
});

function cargoMissing() {
  const probe = spawnSync('cargo', ['--version'], { encoding: 'utf8' });
  return probe.status === 0 ? false : 'cargo is not installed: the Rust starter cannot be built here';
}

test('the Rust starter scaffolds, builds offline, installs and runs', { skip: missing || cargoMissing(), timeout: 600_000 }, async (t) => {
  const bundle = copyBundle(t);
  const home = tempDir(t, 'home');
  const project = path.join(tempDir(t, 'starter'), 'hello');

  const created = await launcherCli(home, ['--new-plugin', project], {}, bundle.launcher);
  assert.equal(created.status, 0, created.stderr);
  assert.deepEqual(JSON.parse(created.stdout), { created: fs.realpathSync(project) });

  const env = { ...process.env, CARGO_TERM_COLOR: 'never' };
  delete env.CARGO_TARGET_DIR;
  delete env.CARGO_BUILD_TARGET_DIR;
  const built = await runProgram('cargo', ['build', '--release', '--offline'], { cwd: project, env, timeoutMs: 500_000 });
  assert.equal(built.status, 0, built.stderr);
  assert.doesNotMatch(built.stderr, /^warning/m, built.stderr);

  const manifest = JSON.parse(fs.readFileSync(path.join(project, 'tolmar.plugin.json'), 'utf8'));
  const installed = await launcherCli(home, ['--install-plugin', path.join(project, 'tolmar.plugin.json')], {}, bundle.launcher);
  assert.equal(installed.status, 0, installed.stderr);
  assert.ok(fs.existsSync(path.join(registryDir(home), manifest.id, manifest.commands[0].executable)));

  const server = await startServeOnly(t, { launcher: bundle.launcher, home });
  const context = await openBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchPageErrors(page);
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready="true"]');

  await openTab(page, 'Плагины');
  assert.deepEqual(await runCommand(page, manifest.id, 'report'),
    { text: 'Ничего не выбрано. Выделите элементы в модели и запустите команду снова.', failed: false });
  await openTab(page, 'Фасад');
  await pick(page, 'facade', [1017, 1002]);
  await openTab(page, 'Плагины');
  assert.deepEqual(await runCommand(page, manifest.id, 'report'),
    { text: 'Шаблон на Rust: выбрано элементов — 2. ID: 1017, 1002', failed: false });
  assert.deepEqual(errors, []);
});

// --- the page as a person uses it ------------------------------------------

async function waitForFile(file, timeout = 20_000) {
  for (const until = Date.now() + timeout; Date.now() < until;) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') !== '') return fs.readFileSync(file, 'utf8');
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${file} never came`);
}

const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node?.getAttribute('aria-label') ?? node?.textContent ?? null;
});

test('the keyboard alone reaches every tab and selects elements', { skip: missing, timeout: 120_000 }, async (t) => {
  const { page, errors } = await openEditor(t);
  const tabs = page.locator('.tabs [role="tab"]');
  const selectedTab = () => page.locator('.tabs [aria-selected="true"]').textContent();

  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'Планировка');
  assert.deepEqual(await tabs.evaluateAll((all) => all.map((b) => b.tabIndex)), [0, -1, -1]);
  // The arrows move the focus; Enter or Space opens the tab reached.
  for (const [key, name] of [['ArrowRight', 'Фасад'], ['ArrowRight', 'Плагины'], ['ArrowRight', 'Планировка'],
    ['ArrowLeft', 'Плагины'], ['Home', 'Планировка'], ['End', 'Плагины']]) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), name, key);
    assert.equal(await selectedTab(), 'Планировка', key);
  }
  for (const [key, name] of [['Enter', 'Плагины'], ['ArrowLeft', 'Плагины'], ['Space', 'Фасад'], ['Home', 'Фасад'], ['Enter', 'Планировка']]) {
    await page.keyboard.press(key);
    assert.equal(await selectedTab(), name, key);
    assert.equal(await page.locator(`#view-${await page.locator('.tabs [aria-selected="true"]').getAttribute('data-view')}`).isVisible(), true);
  }

  // On to the drawing (one stop), then the list (one stop).
  for (let i = 0; i < 8 && !(await page.evaluate(() => document.activeElement.matches('#view-plan .canvas [data-id]'))); i++) {
    await page.keyboard.press('Tab');
  }
  assert.equal(await focused(page), 'Зона приёмки, ID 101');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  assert.deepEqual(await selectedIds(page, 'plan'), [102]);
  assert.equal(await page.locator('#view-plan .canvas [data-id="102"]').getAttribute('aria-selected'), 'true');

  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.matches('#view-plan .element-list [data-id="102"]')), true);
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(ring, 'solid');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Shift+Space');
  await page.keyboard.press('End');
  await page.keyboard.press('Control+Enter');
  assert.deepEqual(await selectedIds(page, 'plan'), [102, 104, 116]);
  await page.keyboard.press('Shift+Space');
  await page.keyboard.press('Home');
  await page.keyboard.press('Space');
  assert.deepEqual(await selectedIds(page, 'plan'), [101]);
  assert.match(await page.locator('#status-selection').textContent(), /выбрано 1 из 16: 101$/);
  assert.deepEqual(errors, []);
});

test('at 800×600 the drawing fits its card and nothing covers it', { skip: missing, timeout: 120_000 }, async (t) => {
  const { page, errors } = await openEditor(t);
  for (const [width, height] of [[800, 600], [1500, 920]]) {
    await page.setViewportSize({ width, height });
    for (const [name, view] of [['Планировка', 'plan'], ['Фасад', 'facade']]) {
      await openTab(page, name);
      const problems = await page.evaluate((id) => {
        const box = (node) => node.getBoundingClientRect();
        const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
        const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const root = document.getElementById(`view-${id}`);
        const card = box(root.querySelector('.canvas-card'));
        const others = [...document.querySelectorAll('.appbar, .statusbar')].concat([...root.querySelectorAll('.toolbar, .elements-card')]);
        const found = [];
        for (const shape of root.querySelectorAll('.canvas [data-id]')) {
          const b = box(shape);
          if (!inside(b, card)) found.push(`${shape.dataset.id} leaves its card`);
          for (const other of others) if (meets(b, box(other))) found.push(`${shape.dataset.id} under ${other.className}`);
          const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
          if (!hit?.closest('.canvas')) found.push(`${shape.dataset.id} covered by ${hit?.className}`);
        }
        const list = root.querySelector('.element-list');
        if (list.scrollHeight > list.clientHeight && getComputedStyle(list).overflowY !== 'auto') found.push('list does not scroll');
        if (document.documentElement.scrollHeight > innerHeight) found.push('the page itself scrolls');
        return found;
      }, view);
      assert.deepEqual(problems, [], `${width}×${height} ${name}`);
      const shot = path.join(artifactDir(), `editor-${view}-${width}x${height}.png`);
      await page.screenshot({ path: shot });
      t.diagnostic(`screenshot: ${shot}`);
    }
  }
  assert.deepEqual(errors, []);
});

test('the indicator turns at once when the launcher does not answer, and back', { skip: missing, timeout: 120_000 }, async (t) => {
  const { server, page, errors } = await openEditor(t);
  const state = () => page.locator('#session-state').getAttribute('data-state');
  await openTab(page, 'Плагины');
  assert.equal(await state(), 'ok');

  await page.route('**/__tolmar_plugins/list', (route) => route.abort('connectionrefused'));
  await page.getByRole('button', { name: 'Обновить список', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('session-state').dataset.state === 'offline');
  assert.equal(await page.locator('#session-state .session-text').textContent(), 'Нет связи с TOLMAR');
  await page.unroute('**/__tolmar_plugins/list');
  await page.getByRole('button', { name: 'Обновить список', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('session-state').dataset.state === 'ok');

  // The launcher really gone: the next action shows it at once.
  const exited = new Promise((resolve) => server.process.once('exit', resolve));
  server.process.kill('SIGTERM');
  await exited;
  await page.getByRole('button', { name: 'Обновить список', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('session-state').dataset.state === 'offline', null, { timeout: 5000 });
  assert.deepEqual(errors.filter((e) => !e.includes('ERR_CONNECTION_REFUSED')), []);
});

test('a running command shows its time and stops with its whole process group', { skip: missing, timeout: 120_000 }, async (t) => {
  const { control, page, errors } = await openEditor(t, { probe: true });
  await openTab(page, 'Плагины');
  const row = page.locator(commandSelector(PROBE_ID, 'sleep'));
  await row.locator('button.run').click();
  const pid = Number(await waitForFile(path.join(control, 'sleep.pid')));
  const child = Number(await waitForFile(path.join(control, 'sleep-child.pid')));
  defer(t, () => { for (const p of [pid, child]) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ } });

  await page.waitForFunction((selector) => /^Выполняется… [1-9]\d* с из 120 с$/.test(document.querySelector(selector).textContent),
    `${commandSelector(PROBE_ID, 'sleep')} .command-output`);
  assert.match(await page.locator('#status-run').textContent(), /^Выполняется «Уснуть» · \d+ с из 120 с$/);
  assert.equal(await row.locator('button.run').isDisabled(), true);
  // The start button went disabled, so the stop button beside it has the focus.
  assert.equal(await focused(page), 'Остановить «Уснуть»');

  await page.keyboard.press('Enter');
  assert.deepEqual(await commandResult(page, PROBE_ID, 'sleep'), { text: 'Команда плагина остановлена.', failed: true });
  assert.equal(await focused(page), 'Запустить «Уснуть»');
  assert.equal(await row.locator('button.stop').isHidden(), true);
  for (let i = 0; i < 100 && (processRunning(pid) || processRunning(child)); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(!processRunning(pid), 'the command survived');
  assert.ok(!processRunning(child), 'its child, which ignores SIGTERM, survived');
  assert.deepEqual(await page.evaluate(() => sessionStorage.getItem('tolmar.running')), null);
  assert.deepEqual(errors, []);
});

test('a reload during a run still shows the command running and can stop it', { skip: missing, timeout: 120_000 }, async (t) => {
  const { control, page, errors } = await openEditor(t, { probe: true });
  defer(t, () => fs.writeFileSync(path.join(control, 'release'), ''));
  await openTab(page, 'Плагины');
  await runCommand(page, PROBE_ID, 'hold', { wait: false });
  await waitForFile(path.join(control, 'hold.json'));

  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
  // The page goes on reporting the command's tab after the reload.
  await page.waitForRequest((request) => request.url().endsWith('/__tolmar_plugins/snapshot')
    && JSON.parse(request.postData()).page === 'plan');
  assert.match(await page.locator('#status-run').textContent(), /^Выполняется «Подождать» · \d+ с из 120 с$/);
  await openTab(page, 'Плагины');
  const hold = page.locator(commandSelector(PROBE_ID, 'hold'));
  await hold.locator('.command-output.busy').waitFor();
  assert.match(await hold.locator('.command-output').textContent(), /^Выполняется… \d+ с из 120 с$/);

  // The launcher would refuse another command, so nothing offers one.
  assert.equal(await page.locator(`${commandSelector(PROBE_ID, 'mark')} button.run`).isDisabled(), true);

  await hold.locator('button.stop').click();
  assert.deepEqual(await commandResult(page, PROBE_ID, 'hold'), { text: 'Команда плагина остановлена.', failed: true });
  assert.equal(await page.locator('#status-run').isHidden(), true);
  assert.deepEqual(await runCommand(page, PROBE_ID, 'mark'), { text: 'marked', failed: false });
  assert.deepEqual(errors, []);
});

test('a failed command is told in Russian, its own words below, and copies as sent', { skip: missing, timeout: 120_000 }, async (t) => {
  const { context, page, errors } = await openEditor(t, { probe: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await openTab(page, 'Плагины');
  assert.deepEqual(await runCommand(page, PROBE_ID, 'fail'),
    { text: 'Команда плагина завершилась с ошибкой (код 3).the model has no rooms', failed: true });
  const output = page.locator(`${commandSelector(PROBE_ID, 'fail')} .command-output`);
  assert.equal(await output.locator('.detail').textContent(), 'the model has no rooms');
  const [message, detail] = await output.evaluate((n) => [...n.children].map((c) => parseFloat(getComputedStyle(c).fontSize)));
  assert.ok(detail < message, `${detail} < ${message}`);
  await page.getByRole('button', { name: 'Копировать вывод «Сломаться»' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'exit status 3: the model has no rooms');
  assert.deepEqual(errors, []);
});

test('every tab passes the accessibility audit, and a load has no failed request', { skip: missing, timeout: 120_000 }, async (t) => {
  const bundle = copyBundle(t);
  const server = await startServeOnly(t, { launcher: bundle.launcher, home: tempDir(t, 'home') });
  const context = await openBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchPageErrors(page);
  // Chromium's own network log, which also shows requests the page let go.
  const network = await context.newCDPSession(page);
  await network.send('Network.enable');
  const urls = new Map();
  const failed = [];
  network.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  network.on('Network.loadingFailed', (e) => failed.push(`${urls.get(e.requestId)}: ${e.errorText}`));
  let pings = 0;
  page.on('requestfinished', (request) => { if (request.url().endsWith('/__tolmar_active')) pings += 1; });
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready="true"]');
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/__tolmar_active')));

  await page.getByRole('tab', { name: 'Плагины' }).click();
  await actionAnswer(page, 'Установить пример');
  await page.evaluate(axeCore.source); // from outside: the page's own policy allows no foreign script
  for (const [width, height] of [[1500, 920], [800, 600]]) {
    await page.setViewportSize({ width, height });
    for (const name of ['Планировка', 'Фасад', 'Плагины']) {
      await openTab(page, name);
      const found = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ['violations'] });
        return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      assert.deepEqual(found, [], `${name} at ${width}×${height}`);
    }
  }
  assert.ok(pings >= 1);
  assert.deepEqual(failed, []);
  assert.deepEqual(errors, []);
});

// --- a plugin's card: update, removal, the last run -------------------------

test('a plugin card updates from a chosen package, shows its last run\'s error stream, and removes after a question', { skip: missing, timeout: 180_000 }, async (t) => {
  // The launcher asks zenity for the manifest; a stand-in notes each opening
  // and answers from a file.
  const tools = tempDir(t, 'tools');
  fs.writeFileSync(path.join(tools, 'zenity'),
    '#!/bin/sh\necho opened >> "$TOLMAR_TEST_CONTROL/chooser-opened"\n'
    + '[ -f "$TOLMAR_TEST_CONTROL/chooser" ] || exit 1\ncat "$TOLMAR_TEST_CONTROL/chooser"\n', { mode: 0o755 });
  const { bundle, home, control, page, errors } = await openEditor(t, {
    probe: true, env: { PATH: `${tools}${path.delimiter}${process.env.PATH}`, DISPLAY: ':0' },
  });
  const openings = () => (fs.existsSync(path.join(control, 'chooser-opened'))
    ? fs.readFileSync(path.join(control, 'chooser-opened'), 'utf8').split('\n').filter(Boolean).length : 0);
  defer(t, () => fs.writeFileSync(path.join(control, 'release'), ''));
  await openTab(page, 'Плагины');
  const card = page.locator(`[data-plugin="${PROBE_ID}"]`);
  const notice = card.locator('.plugin-notice');
  const logBody = card.locator('.plugin-log .log-body');
  const settled = (locator) => locator.evaluate((n) => !n.hidden && !n.classList.contains('busy'));
  const noticeSettles = async () => {
    await page.waitForFunction((selector) => {
      const node = document.querySelector(selector);
      return node && !node.hidden && !node.classList.contains('busy');
    }, `[data-plugin="${PROBE_ID}"] .plugin-notice`, { timeout: RUN_TIMEOUT });
    return { text: await notice.locator('.message').textContent(), ok: await notice.evaluate((n) => n.classList.contains('ok')) };
  };

  await t.test('«Журнал» tells a plugin never run, then the last run with its error stream', async () => {
    await card.locator('.plugin-log summary').click();
    await logBody.getByText('Команды этого плагина ещё не запускались.').waitFor();
    assert.deepEqual(await runCommand(page, PROBE_ID, 'mark'), { text: 'marked', failed: false });
    // The open disclosure follows the run that just ended; the token is cut out.
    await logBody.locator('.log-stderr').waitFor();
    assert.equal(await logBody.locator('.log-stderr').textContent(), 'marked by [token]\n');
    assert.match(await logBody.locator('.log-meta').textContent(), /^«Отметиться».+\d с(успешно)$/);
    const logFile = path.join(home, '.config', 'TOLMAR', 'Logs', `${PROBE_ID}.log`);
    assert.equal(fs.statSync(logFile).mode & 0o777, 0o600);
    assert.equal(JSON.parse(fs.readFileSync(logFile, 'utf8').trim()).stderr, 'marked by [token]\n');
  });

  await t.test('«Обновить…» replaces version 1 by the chosen version 2', async () => {
    const v2 = writeProbePlugin(path.join(tempDir(t, 'probe2'), 'probe'), { version: '2' });
    fs.writeFileSync(path.join(control, 'chooser'), `${v2}\n`);
    await card.locator('button.update').focus();
    await page.keyboard.press('Enter');
    assert.deepEqual(await noticeSettles(), { ok: true, text: 'Плагин «Проба» обновлён: версия 1 → 2.' });
    assert.equal(await card.locator('.badge').textContent(), 'v2');
    assert.equal(openings(), 1);
    // The new card keeps the focus where it was and its «Журнал» open.
    assert.equal(await focused(page), 'Обновить «Проба» из файла…');
    assert.equal(await card.locator('.plugin-log').evaluate((n) => n.open), true);
    assert.equal(await logBody.locator('.log-stderr').textContent(), 'marked by [token]\n');
  });

  await t.test('neither changes the plugin while its command runs', async () => {
    await runCommand(page, PROBE_ID, 'hold', { wait: false });
    await waitForFile(path.join(control, 'hold.json'));
    const refusal = 'Сейчас выполняется команда плагина «Проба». Дождитесь её завершения или остановите её.';
    await card.locator('button.update').click();
    assert.deepEqual(await noticeSettles(), { ok: false, text: refusal });
    assert.equal(openings(), 1, 'the chooser opened for a refused update');
    await card.locator('button.remove').click();
    await card.getByRole('button', { name: 'Да, удалить «Проба»' }).click();
    await page.waitForFunction((selector) => document.querySelector(selector)?.textContent.startsWith('Сейчас'),
      `[data-plugin="${PROBE_ID}"] .plugin-notice .message`);
    assert.deepEqual(await noticeSettles(), { ok: false, text: refusal });
    assert.equal(await card.locator('.confirm').isHidden(), true);
    assert.deepEqual(await installedPlugins(t, home, bundle.launcher), [PROBE_ID]);
    fs.writeFileSync(path.join(control, 'release'), '');
    assert.deepEqual(await commandResult(page, PROBE_ID, 'hold'), { text: 'released', failed: false });
  });

  await t.test('«Удалить» asks in the card; Escape takes the question back; the keyboard confirms', async () => {
    await card.locator('button.remove').focus();
    await page.keyboard.press('Enter');
    const confirm = card.locator('.confirm');
    assert.equal(await confirm.isVisible(), true);
    assert.equal(await confirm.locator('.confirm-text').textContent(),
      'Удалить плагин «Проба»? Его папка будет удалена вместе со всеми файлами.');
    assert.equal(await focused(page), 'Отмена');
    assert.equal(await card.locator('button.remove').getAttribute('aria-expanded'), 'true');

    // Open as a person sees it, and as the audit reads it.
    const shot = path.join(artifactDir(), 'editor-plugin-card.png');
    await card.screenshot({ path: shot });
    t.diagnostic(`screenshot: ${shot}`);
    await page.evaluate(axeCore.source);
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document.getElementById('view-plugins'), { resultTypes: ['violations'] });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
    assert.deepEqual(found, []);

    await page.keyboard.press('Escape');
    assert.equal(await confirm.isHidden(), true);
    assert.equal(await focused(page), 'Удалить «Проба»');
    assert.deepEqual(await installedPlugins(t, home, bundle.launcher), [PROBE_ID]);

    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'Да, удалить «Проба»');
    await page.keyboard.press('Enter');
    await card.waitFor({ state: 'detached' });
    assert.equal(await page.locator('#action-answer .message').textContent(), 'Плагин «Проба» удалён.');
    assert.equal(await settled(page.locator('#action-answer')), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'plugins-heading');
    assert.equal(await page.locator('#plugins-empty').isVisible(), true);
    assert.deepEqual(await installedPlugins(t, home, bundle.launcher), []);
    assert.deepEqual(fs.readdirSync(registryDir(home)), []);
  });

  const shot = path.join(artifactDir(), 'editor-plugin-removed.png');
  await page.screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}`);
  assert.deepEqual(errors, []);
});
