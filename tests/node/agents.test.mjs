// An AI agent's whole path to the open editor: the official MCP SDK client
// starts `tolmar-launcher --mcp` in the same HOME as a launcher whose editor
// page runs in Debian's Chromium, and reaches that page only while the person
// has the switch «Доступ для ИИ-агентов» on.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { chromiumMissing } from './lib/browser.mjs';
import {
  appDir, isolatedEnv, launcherBin, waitUntil,
} from './lib/launcher.mjs';
import { openEditor } from './lib/editor.mjs';
import { PROBE_ID } from './lib/probe-plugin.mjs';

const missing = chromiumMissing()
  || (launcherBin && appDir ? false : 'TOLMAR_LAUNCHER_BIN and TOLMAR_APP_DIR must name the built launcher and bundle');

const CATALOG_TOOLS = ['tolmar_plugin_sdk', 'tolmar_list_plugins'];
const ALL_TOOLS = [...CATALOG_TOOLS, 'tolmar_status', 'tolmar_get_selection', 'tolmar_select_elements', 'tolmar_find_elements'];
const NO_WINDOW = 'This tool requires a running editor window.';
const UNAVAILABLE = 'Selection is unavailable: open the model and wait for the current command.';


function artifactDir() {
  const dir = process.env.TOLMAR_TEST_ARTIFACTS ?? path.join(os.tmpdir(), 'tolmar-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function connectAgent(t, launcher, home, options = {}) {
  const transport = new StdioClientTransport({ command: launcher, args: ['--mcp'], env: isolatedEnv(home), stderr: 'pipe' });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'tolmar-agent-test', version: '1.0.0' }, options);
  t.after(() => client.close());
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

async function toolNames(client) {
  return (await client.listTools()).tools.map((tool) => tool.name);
}

function refusedAsWithoutWindow(error) {
  assert.ok(error instanceof McpError, `expected an MCP error, got ${error}`);
  assert.equal(error.code, -32602);
  assert.ok(error.message.endsWith(NO_WINDOW), error.message);
  return true;
}

async function selectedIds(page, view) {
  return page.locator(`#view-${view} .element-list li.selected`)
    .evaluateAll((rows) => rows.map((row) => Number(row.dataset.id)));
}

async function logText(page) {
  return page.locator('#bridge-log').textContent();
}

// Flips the switch and waits for the launcher's answer; returns that answer.
async function setAccess(page, on) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/__tolmar_plugins/agents');
  const toggle = page.getByRole('switch', { name: 'Доступ для ИИ-агентов' });
  await (on ? toggle.check() : toggle.uncheck());
  const response = await answered;
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
  return { status: response.status(), body: await response.text() };
}

test('an agent reads and changes the selection of the open editor only while the person allows it',
  { skip: missing, timeout: 240_000 }, async (t) => {
    const { bundle, home, control, server, page, errors } = await openEditor(t, { probe: true });
    const record = path.join(home, '.config', 'TOLMAR', 'agent.json');
    await page.getByRole('tab', { name: 'Планировка', exact: true }).click();
    await page.locator('#view-plan .canvas [data-id="101"]').click();
    await page.locator('#view-plan .canvas [data-id="106"]').click({ modifiers: ['Shift'] });
    await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
    await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);

    const { client, stderr } = await connectAgent(t, bundle.launcher, home);

    // Off, as at every start: the agent has the catalog only.
    assert.equal(await page.getByRole('switch', { name: 'Доступ для ИИ-агентов' }).isChecked(), false);
    assert.equal(await page.locator('#agents-notice').isVisible(), false);
    assert.equal(fs.existsSync(record), false);
    assert.deepEqual(await toolNames(client), CATALOG_TOOLS);
    await assert.rejects(client.callTool({ name: 'tolmar_get_selection', arguments: {} }), refusedAsWithoutWindow);

    // On: the record names this launcher, privately; the page never sees the token.
    assert.deepEqual(await setAccess(page, true), { status: 200, body: '{"enabled":true}\n' });
    assert.equal(await page.locator('#agents-notice').textContent(), 'ИИ-агент может читать и менять выделение');
    assert.equal(await page.locator('#agents-notice').isVisible(), true);
    const written = JSON.parse(fs.readFileSync(record, 'utf8'));
    assert.deepEqual(Object.keys(written), ['pid', 'port', 'proof', 'started', 'token']);
    assert.equal(written.pid, server.process.pid);
    assert.equal(written.port, server.port);
    assert.ok(Number.isSafeInteger(written.started) && written.started > 0);
    assert.match(written.token, /^[0-9a-f]{32}$/);
    assert.match(written.proof, /^[0-9a-f]{32}$/);
    assert.notEqual(written.proof, written.token);
    assert.equal(fs.statSync(record).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(record)).mode & 0o777, 0o700);
    for (const secret of [written.token, written.proof]) {
      assert.ok(!(await page.content()).includes(secret));
      assert.ok(!server.stderr().includes(secret));
    }

    assert.deepEqual(await toolNames(client), ALL_TOOLS);
    const status = await waitUntil('the page\'s first snapshot', async () => {
      const result = await client.callTool({ name: 'tolmar_status', arguments: {} });
      return result.isError ? null : result;
    });
    assert.equal(status.structuredContent.name, 'Склад А');
    assert.equal(status.structuredContent.element_count, 16);
    assert.equal(status.structuredContent.selection_count, 2);
    assert.equal(status.structuredContent.document_title, 'Склад А');
    assert.equal(status.structuredContent.tab, 'Планировка');
    const selection = await client.callTool({ name: 'tolmar_get_selection', arguments: {} });
    assert.deepEqual(selection.structuredContent, { count: 2, ids: [101, 106] });
    await waitUntil('the reads in the page\'s log', async () => {
      const text = await logText(page);
      return text.includes('ИИ-агент: прочитал выделение') && text.includes('ИИ-агент: прочитал сводку модели');
    });

    // The page carries out the agent's selection and confirms it.
    const selected = await client.callTool({ name: 'tolmar_select_elements', arguments: { ids: [103, 107, 116] } });
    assert.deepEqual(selected.structuredContent, { count: 3, ids: [103, 107, 116] });
    assert.deepEqual(await selectedIds(page, 'plan'), [103, 107, 116]);
    assert.match(await page.locator('#run-context [data-field="selection"]').textContent(), /^3: 103, 107, 116$/);
    await waitUntil('the selection in the log', async () => (await logText(page)).includes('ИИ-агент: выделил 3 элемента'));
    // A selection the person makes reaches the agent at once.
    await page.getByRole('tab', { name: 'Планировка', exact: true }).click();
    await page.locator('#view-plan .canvas [data-id="102"]').click();
    await waitUntil('the person\'s selection at the agent', async () => {
      const now = await client.callTool({ name: 'tolmar_get_selection', arguments: {} });
      return JSON.stringify(now.structuredContent) === JSON.stringify({ count: 1, ids: [102] });
    }, 5_000);
    await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
    const shot = path.join(artifactDir(), 'editor-agent-access.png');
    await page.screenshot({ path: shot, fullPage: true });
    t.diagnostic(`screenshot: ${shot}`);

    // A plugin command and the agent ask for a change at once: the page has
    // the command's request in hand when the agent asks, so the agent is
    // turned away and the command's request is carried out.
    await t.test('one selection request at a time, shared with a plugin command', async () => {
      fs.writeFileSync(path.join(control, 'request.json'), JSON.stringify({ ids: [104], delayMs: 0 }));
      let handOut;
      const handedOut = new Promise((resolve) => { handOut = resolve; });
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      const inFlight = new Set();
      await page.route('**/__tolmar_plugins/snapshot', (route) => {
        const handled = (async () => {
          const response = await route.fetch();
          const body = await response.json();
          if (body.action_id) {
            handOut(body);
            await released;
          }
          await route.fulfill({ response, json: body });
        })();
        inFlight.add(handled);
        return handled.finally(() => inFlight.delete(handled));
      });
      try {
        await page.locator(`[data-plugin="${PROBE_ID}"] [data-command="select"] button.run`).click();
        const request = await handedOut;
        assert.equal(request.agent, undefined);
        const agent = await client.callTool({ name: 'tolmar_select_elements', arguments: { ids: [105] } });
        assert.equal(agent.isError, true);
        assert.equal(agent.content[0].text, UNAVAILABLE);
      } finally {
        release();
        // The held answer goes out before the route is taken away.
        await Promise.allSettled([...inFlight]);
        await page.unroute('**/__tolmar_plugins/snapshot');
      }
      const row = `[data-plugin="${PROBE_ID}"] [data-command="select"]`;
      await page.waitForFunction((selector) => {
        const node = document.querySelector(`${selector} .command-result`);
        return node && !node.hidden && !node.querySelector('.command-output').classList.contains('busy');
      }, row, { timeout: 60_000 });
      const output = JSON.parse(await page.locator(`${row} .command-output`).textContent());
      assert.deepEqual(output.select, { ok: true, value: { count: 1, ids: [104] } });
      assert.deepEqual(await selectedIds(page, 'plan'), [104]);
      // After the command the agent is served from the shown tab again.
      await waitUntil('the agent served again', async () => {
        const again = await client.callTool({ name: 'tolmar_select_elements', arguments: { ids: [105] } });
        return !again.isError && JSON.stringify(again.structuredContent) === JSON.stringify({ count: 1, ids: [105] });
      });
      assert.deepEqual(await selectedIds(page, 'plan'), [105]);
    });

    await t.test('a record another user could have written or widened is ignored', async () => {
      fs.chmodSync(record, 0o644);
      assert.deepEqual(await toolNames(client), CATALOG_TOOLS);
      await assert.rejects(client.callTool({ name: 'tolmar_get_selection', arguments: {} }), refusedAsWithoutWindow);
      fs.chmodSync(record, 0o600);
      assert.deepEqual(await toolNames(client), ALL_TOOLS);
    });

    // Off again: the record goes and the agent is turned away at once.
    assert.deepEqual(await setAccess(page, false), { status: 200, body: '{"enabled":false}\n' });
    assert.equal(await page.locator('#agents-notice').isVisible(), false);
    assert.equal(fs.existsSync(record), false);
    assert.deepEqual(await toolNames(client), CATALOG_TOOLS);
    await assert.rejects(client.callTool({ name: 'tolmar_select_elements', arguments: { ids: [101] } }), refusedAsWithoutWindow);
    assert.deepEqual(await selectedIds(page, 'plan'), [105]);

    // The launcher's end removes the record, signals included.
    await setAccess(page, true);
    assert.equal(fs.existsSync(record), true);
    const ended = new Promise((resolve) => server.process.on('exit', (code, signal) => resolve({ code, signal })));
    server.process.kill('SIGTERM');
    assert.deepEqual(await ended, { code: 0, signal: null });
    assert.equal(fs.existsSync(record), false);
    // The registry and the plugins' run logs stay; nothing else does.
    assert.deepEqual(fs.readdirSync(path.dirname(record)).filter((name) => !['Plugins', 'Logs'].includes(name)), []);
    assert.deepEqual(await toolNames(client), CATALOG_TOOLS);

    assert.equal(stderr(), '');
    assert.deepEqual(errors, []);
  });

// The SDK client's own follower of list changes: it sets itself up only
// when the server announces them, and lists the tools again on each notice.
test('an agent connected before access is turned on hears of the editor tools coming and going',
  { skip: missing, timeout: 120_000 }, async (t) => {
    const { bundle, home, page, errors } = await openEditor(t);
    await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
    await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);

    const lists = [];
    const onChanged = (error, tools) => lists.push(error ?? tools.map((tool) => tool.name));
    const { client, stderr } = await connectAgent(t, bundle.launcher, home,
      { listChanged: { tools: { onChanged, debounceMs: 0 } } });
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: true });
    assert.deepEqual(await toolNames(client), CATALOG_TOOLS);

    await setAccess(page, true);
    await waitUntil('the notice that the editor tools came', () => lists.length >= 1, 5_000);
    assert.deepEqual(lists, [ALL_TOOLS]);
    assert.deepEqual(await toolNames(client), ALL_TOOLS);
    const status = await waitUntil('the page\'s first snapshot', async () => {
      const result = await client.callTool({ name: 'tolmar_status', arguments: {} });
      return result.isError ? null : result;
    });
    assert.equal(status.structuredContent.element_count, 16);

    await setAccess(page, false);
    await waitUntil('the notice that the editor tools went', () => lists.length >= 2, 5_000);
    assert.deepEqual(lists, [ALL_TOOLS, CATALOG_TOOLS]);
    assert.deepEqual(await toolNames(client), CATALOG_TOOLS);
    await assert.rejects(client.callTool({ name: 'tolmar_get_selection', arguments: {} }), refusedAsWithoutWindow);

    assert.equal(stderr(), '');
    assert.deepEqual(errors, []);
  });

test('a reload of the page turns access off, so the switch always shows what holds', { skip: missing, timeout: 120_000 }, async (t) => {
  const { home, page } = await openEditor(t);
  const record = path.join(home, '.config', 'TOLMAR', 'agent.json');
  await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
  await setAccess(page, true);
  assert.equal(fs.existsSync(record), true);

  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
  assert.equal(await page.locator('#agents-switch').isChecked(), false);
  assert.equal(fs.existsSync(record), false);
});
