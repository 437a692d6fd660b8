// The live model in the real page: an agent over `--mcp` and a plugin command
// over "/mcp", both through the official MCP SDK client, find elements in the
// page's model; and the page's one open "wait", through which it learns of a
// request at once, is let go on every way out.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { chromiumMissing, openBrowser, watchPageErrors } from './lib/browser.mjs';
import {
  appDir, copyBundle, defer, isolatedEnv, launcherBin, launcherCli, sdkSourceDir, startServeOnly, tempDir, waitUntil,
} from './lib/launcher.mjs';
import { PROBE_ID, writeProbePlugin } from './lib/probe-plugin.mjs';

const missing = chromiumMissing()
  || (launcherBin && appDir ? false : 'TOLMAR_LAUNCHER_BIN and TOLMAR_APP_DIR must name the built launcher and bundle');

const FIND = 'tolmar_find_elements';

async function openEditor(t, { plugins = [] } = {}) {
  const bundle = copyBundle(t);
  const home = tempDir(t, 'home');
  const control = tempDir(t, 'control');
  for (const manifest of [writeProbePlugin(path.join(tempDir(t, 'probe'), 'probe')), ...plugins]) {
    const installed = await launcherCli(home, ['--install-plugin', manifest], {}, bundle.launcher);
    assert.equal(installed.status, 0, installed.stderr);
  }
  const server = await startServeOnly(t, { launcher: bundle.launcher, home, env: { TOLMAR_TEST_CONTROL: control } });
  const context = await openBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchPageErrors(page);
  const waits = watchWaits(page);
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready="true"]');
  await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
  return { bundle, home, control, server, page, errors, waits };
}

// The page's "wait" calls: when each was sent and when (if) it was answered.
function watchWaits(page) {
  const all = [];
  const isWait = (request) => new URL(request.url()).pathname === '/__tolmar_plugins/wait';
  page.on('request', (request) => { if (isWait(request)) all.push({ request, sent: Date.now(), ended: null }); });
  const end = (request) => {
    const wait = all.find((w) => w.request === request);
    if (wait) wait.ended = Date.now();
  };
  page.on('requestfinished', end);
  page.on('requestfailed', end);
  return {
    open: () => all.filter((w) => w.ended === null),
    count: () => all.length,
  };
}

async function setAccess(page, on) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/__tolmar_plugins/agents');
  const toggle = page.getByRole('switch', { name: 'Доступ для ИИ-агентов' });
  await (on ? toggle.check() : toggle.uncheck());
  await answered;
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
}

async function connectAgent(t, launcher, home) {
  const client = new Client({ name: 'tolmar-live-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: launcher, args: ['--mcp'], env: isolatedEnv(home), stderr: 'ignore' }));
  defer(t, () => client.close());
  return client;
}

// The probe's "hold" command runs until released; its address and token let
// this test speak for it over /mcp.
async function holdCommand(t, page, control) {
  await page.locator(`[data-plugin="${PROBE_ID}"] [data-command="hold"] button.run`).click();
  const file = path.join(control, 'hold.json');
  await waitUntil('the command\'s address', () => fs.existsSync(file));
  const { url, instance } = JSON.parse(fs.readFileSync(file, 'utf8'));
  const client = new Client({ name: 'tolmar-live-plugin', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { 'X-TOLMAR-Instance': instance } } }));
  defer(t, () => client.close());
  return client;
}

function released(control) {
  fs.writeFileSync(path.join(control, 'release'), '');
}

async function commandDone(page, commandId) {
  await page.waitForFunction((selector) => {
    const node = document.querySelector(`${selector} .command-result`);
    return node && !node.hidden && !node.querySelector('.command-output').classList.contains('busy');
  }, `[data-plugin="${PROBE_ID}"] [data-command="${commandId}"]`, { timeout: 60_000 });
}

async function found(client, args) {
  const result = await client.callTool({ name: FIND, arguments: args });
  assert.equal(result.isError, false, result.content?.[0]?.text);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

async function refusal(client, args) {
  const result = await client.callTool({ name: FIND, arguments: args });
  assert.equal(result.isError, true, JSON.stringify(result));
  return result.content[0].text;
}

// Holds the answer to the page's push that hands it a search, until
// release(): the search stays the one request for the page meanwhile.
async function holdHandOut(page) {
  let handOut;
  const handedOut = new Promise((resolve) => { handOut = resolve; });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const inFlight = new Set();
  await page.route('**/__tolmar_plugins/snapshot', (route) => {
    const handled = (async () => {
      const response = await route.fetch();
      const body = await response.json();
      if (body.find) {
        handOut();
        await held;
      }
      await route.fulfill({ response, json: body });
    })();
    inFlight.add(handled);
    return handled.finally(() => inFlight.delete(handled));
  });
  return {
    handedOut,
    release,
    // The held answer goes out before the route is taken away.
    async end() {
      release();
      await Promise.allSettled([...inFlight]);
      await page.unroute('**/__tolmar_plugins/snapshot');
    },
  };
}

test('an agent and a plugin command find elements in the page\'s model', { skip: missing, timeout: 240_000 }, async (t) => {
  const { bundle, home, control, page, errors } = await openEditor(t);
  await setAccess(page, true);
  const agent = await connectAgent(t, bundle.launcher, home);
  await waitUntil('the page\'s first snapshot', async () => !(await agent.callTool({ name: 'tolmar_status', arguments: {} })).isError);

  await t.test('by kind, with each element\'s geometry, in the page\'s order', async () => {
    const columns = await found(agent, { kind: 'Колонна' });
    assert.equal(columns.document, 'sklad-a.tolmar');
    assert.equal(columns.title, 'Склад А');
    assert.equal(columns.units, 'мм');
    assert.equal(columns.total, 8);
    assert.deepEqual(columns.elements.map((e) => e.id), [106, 107, 108, 109, 110, 111, 112, 113]);
    assert.deepEqual(columns.elements[0], {
      id: 106, kind: 'Колонна', name: 'Колонна К-1', bounds: { x: 358, y: 98, width: 24, height: 24 }, area: 452.39,
    });
    assert.deepEqual((await found(agent, { kind: 'колонна' })).elements, []); // the kind is exact
  });

  await t.test('by a part of the name in any letter case', async () => {
    const zones = await found(agent, { text: 'ЗОНА ' });
    assert.deepEqual(zones.elements.map((e) => e.name), ['Зона приёмки', 'Зона хранения', 'Зона отгрузки']);
    const office = await found(agent, { text: 'оФиС', kind: 'Помещение' });
    assert.deepEqual(office.elements.map((e) => [e.id, e.area]), [[103, 28800]]);
    assert.deepEqual(office.elements[0].bounds, { x: 20, y: 220, width: 240, height: 120 });
  });

  await t.test('by IDs, where IDs not in the document match nothing', async () => {
    const some = await found(agent, { ids: [116, 999, 101] });
    assert.deepEqual(some.elements.map((e) => e.id), [101, 116]);
    assert.equal(some.total, 2);
    assert.deepEqual((await found(agent, { ids: [] })).total, 0);
    // IDs past 2^53 - 1, which the page could only hold rounded onto another
    // (2^53 + 1 reads as 2^53), match nothing; alone they still filter.
    const beyond = await found(agent, { ids: [101, 2 ** 53, -(2 ** 53)] });
    assert.deepEqual(beyond.elements.map((e) => e.id), [101]);
    assert.equal((await found(agent, { ids: [2 ** 53 + 2] })).total, 0);
  });

  await t.test('at most the limit, with the total before it', async () => {
    const first = await found(agent, { limit: 3 });
    assert.equal(first.total, 16);
    assert.deepEqual(first.elements.map((e) => e.id), [101, 102, 103]);
    assert.equal((await found(agent, {})).elements.length, 16);
  });

  await t.test('wrong arguments are refused with what to change, and nothing is asked of the page', async () => {
    const cases = [
      [{ limit: 0 }, '"limit" must be an integer from 1 to 1000.'],
      [{ limit: 1001 }, '"limit" must be an integer from 1 to 1000.'],
      [{ limit: 2.5 }, '"limit" must be an integer from 1 to 1000.'],
      [{ kind: 5 }, '"kind" must be a string.'],
      [{ text: null, ids: 'x' }, '"ids" must be an array of integer element IDs.'],
      [{ ids: [1.5] }, '"ids" must be an array of integer element IDs.'],
      [{ name: 'Офис' }, 'Unknown argument "name": use kind, text, ids and limit.'],
    ];
    for (const [args, message] of cases) assert.equal(await refusal(agent, args), message, JSON.stringify(args));
  });

  await waitUntil('the search in the page\'s log', async () => (await page.locator('#bridge-log').textContent()).includes('ИИ-агент: искал элементы'));

  await t.test('a document change while a search waits cancels it', async () => {
    const hold = await holdHandOut(page);
    try {
      const asked = refusal(agent, { kind: 'Колонна' });
      await hold.handedOut;
      await page.getByRole('tab', { name: 'Планировка', exact: true }).click();
      await page.locator('#view-plan .doc-select').selectOption('sklad-b.tolmar');
      hold.release();
      assert.equal(await asked, 'The active document changed.');
    } finally {
      await hold.end();
    }
    const other = await found(agent, { kind: 'Колонна' });
    assert.equal(other.document, 'sklad-b.tolmar');
    assert.deepEqual(other.elements.map((e) => e.id), [205, 206, 207, 208]);
    await page.locator('#view-plan .doc-select').selectOption('sklad-a.tolmar');
    await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
  });

  await t.test('a plugin command and an agent asking at once: one request for the page at a time', async () => {
    const plugin = await holdCommand(t, page, control);
    try {
      const rooms = await found(plugin, { kind: 'Помещение', limit: 2 });
      assert.deepEqual([rooms.total, rooms.elements.length], [5, 2]);
      // While the page holds one search, the other asker is refused at once;
      // the held one is then served. Either way round.
      for (const [first, second] of [[plugin, agent], [agent, plugin]]) {
        const hold = await holdHandOut(page);
        try {
          const served = first.callTool({ name: FIND, arguments: { text: 'ворота' } });
          await hold.handedOut;
          assert.equal(await refusal(second, { text: 'ворота' }),
            'Search is unavailable: open the model and wait for the current command.');
          hold.release();
          const answer = await served;
          assert.equal(answer.isError, false, JSON.stringify(answer));
          assert.deepEqual(answer.structuredContent.elements.map((e) => e.id), [114, 115]);
        } finally {
          await hold.end();
        }
      }
      // One after the other, both are served.
      assert.equal((await found(agent, { text: 'ворота' })).total, 2);
      assert.equal((await found(plugin, { text: 'ворота' })).total, 2);
      assert.match(await page.locator('#bridge-log').textContent(), /Плагин искал элементы\./);
    } finally {
      released(control);
    }
    await commandDone(page, 'hold');
  });

  assert.deepEqual(errors, []);
});

test('a request reaches the page at once, not with its next timed push', { skip: missing, timeout: 120_000 }, async (t) => {
  const { bundle, home, page, errors } = await openEditor(t);
  await setAccess(page, true);
  const agent = await connectAgent(t, bundle.launcher, home);
  await waitUntil('the page\'s first snapshot', async () => !(await agent.callTool({ name: 'tolmar_status', arguments: {} })).isError);

  // From here the page's timers stand still, so it pushes only when the
  // launcher wakes it. One push that was timed before comes first.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 10);
  await page.waitForRequest((r) => new URL(r.url()).pathname === '/__tolmar_plugins/snapshot', { timeout: 5000 });

  const selected = await agent.callTool({ name: 'tolmar_select_elements', arguments: { ids: [103, 106] } });
  assert.equal(selected.isError, false, selected.content?.[0]?.text);
  assert.deepEqual(await page.locator('#view-plan .element-list li.selected')
    .evaluateAll((rows) => rows.map((row) => Number(row.dataset.id))), [103, 106]);
  const columns = await found(agent, { kind: 'Колонна', limit: 1 });
  assert.deepEqual(columns.elements.map((e) => e.id), [106]);
  assert.deepEqual(errors, []);
});

// The SDK guide's example plugin, laid out from the guide's own text: the
// manifest and the program that follow its heading.
function guideExample(t, heading) {
  const guide = fs.readFileSync(path.join(sdkSourceDir, 'README.md'), 'utf8');
  const at = guide.indexOf(`### ${heading}\n`);
  assert.ok(at >= 0, `the guide has no "${heading}"`);
  const blocks = [...guide.slice(at).matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)].map((m) => m[2]);
  const manifest = JSON.parse(blocks[0]);
  const folder = tempDir(t, 'guide-example');
  fs.writeFileSync(path.join(folder, 'tolmar.plugin.json'), blocks[0]);
  fs.writeFileSync(path.join(folder, manifest.commands[0].executable), blocks[1], { mode: 0o755 });
  return { manifest, file: path.join(folder, 'tolmar.plugin.json') };
}

test('the guide\'s example adds up the area of the selected rooms', { skip: missing, timeout: 120_000 }, async (t) => {
  const example = guideExample(t, 'Example: the area of the selected rooms');
  const { page, errors } = await openEditor(t, { plugins: [example.file] });
  await page.getByRole('tab', { name: 'Планировка', exact: true }).click();
  // Two rooms (240×180 and 240×120) and a column, which is no room.
  for (const [i, id] of [101, 106, 103].entries()) {
    await page.locator(`#view-plan .canvas [data-id="${id}"]`).click({ modifiers: i === 0 ? [] : ['Shift'] });
  }
  await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
  const row = `[data-plugin="${example.manifest.id}"] [data-command="${example.manifest.commands[0].id}"]`;
  await page.locator(`${row} button.run`).click();
  await page.waitForFunction((selector) => {
    const node = document.querySelector(`${selector} .command-result`);
    return node && !node.hidden && !node.querySelector('.command-output').classList.contains('busy');
  }, row, { timeout: 60_000 });
  assert.equal(await page.locator(`${row} .command-output`).textContent(), 'Помещений: 2, площадь 72000 мм²');
  assert.deepEqual(errors, []);
});

// The page has one wait open while it pushes for anyone, and none otherwise.
async function oneWaitOpen(waits) {
  await waitUntil('the page\'s wait', () => waits.open().length === 1, 10_000);
}

// The wait is let go well before its 25 s, and no other is opened after it.
async function waitLetGo(waits) {
  await waitUntil('the wait let go', () => waits.open().length === 0, 5_000);
  const count = waits.count();
  await new Promise((r) => { setTimeout(r, 1500); });
  assert.equal(waits.count(), count, 'the page kept waiting after it stopped pushing');
}

// Sockets of the launcher's port that the browser has closed and the launcher
// has not: a request still held for a page that is gone. Linux lists them in
// /proc (state 08 is CLOSE_WAIT), macOS by netstat (addresses end in ".port").
function halfClosed(port) {
  if (process.platform === 'linux') {
    const hex = port.toString(16).toUpperCase().padStart(4, '0');
    return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
      .filter((line) => { const f = line.trim().split(/\s+/); return f[1]?.endsWith(`:${hex}`) && f[3] === '08'; }).length;
  }
  const listing = spawnSync('netstat', ['-an', '-p', 'tcp'], { encoding: 'utf8' });
  assert.equal(listing.status, 0, `netstat: ${listing.stderr}`);
  return listing.stdout.split('\n')
    .filter((line) => { const f = line.trim().split(/\s+/); return f[3]?.endsWith(`.${port}`) && f[5] === 'CLOSE_WAIT'; }).length;
}

test('the page\'s wait is let go on every way out', { skip: missing, timeout: 240_000 }, async (t) => {
  const { control, server, page, waits, errors } = await openEditor(t);
  assert.equal(waits.count(), 0, 'no wait while nothing is pushed');
  const hold = page.locator(`[data-plugin="${PROBE_ID}"] [data-command="hold"]`);

  await t.test('the end of the command', async () => {
    await hold.locator('button.run').click();
    await oneWaitOpen(waits);
    released(control);
    await commandDone(page, 'hold');
    await waitLetGo(waits);
  });

  await t.test('a cancel', async () => {
    fs.rmSync(path.join(control, 'release'));
    await hold.locator('button.run').click();
    await oneWaitOpen(waits);
    await hold.locator('button.stop').click();
    await commandDone(page, 'hold');
    await waitLetGo(waits);
  });

  await t.test('access off', async () => {
    await setAccess(page, true);
    await oneWaitOpen(waits);
    await setAccess(page, false);
    await waitLetGo(waits);
  });

  await t.test('a reload: the old page\'s request does not stay open', async () => {
    await setAccess(page, true);
    await oneWaitOpen(waits);
    await page.reload();
    await page.waitForSelector('html[data-ready="true"]');
    await waitUntil('the old request closed', () => waits.open().length === 0 && halfClosed(server.port) === 0, 5_000);
  });

  await t.test('the launcher\'s end', async () => {
    await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
    await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
    await setAccess(page, true);
    await oneWaitOpen(waits);
    const ended = new Promise((resolve) => server.process.on('exit', (code) => resolve(code)));
    const start = Date.now();
    server.process.kill('SIGTERM');
    assert.equal(await ended, 0);
    assert.ok(Date.now() - start < 5_000, `the end took ${Date.now() - start} ms`);
  });

  assert.deepEqual(errors.filter((e) => !e.includes('Нет связи')), []);
});
