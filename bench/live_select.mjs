// Round trips of the editor tools against the real page in real Chromium:
// tolmar_select_elements (the page carries the request out and confirms it)
// and tolmar_find_elements (the page answers from its model) beside
// tolmar_get_selection (answered from the host's last snapshot) in the same
// run, for an AI agent over `tolmar-launcher --mcp` and for a plugin
// command over "/mcp", both through the official MCP SDK client.
//
//   node bench/live_select.mjs [calls]        (default 20 calls a tool and path)
//
// The built launcher and bundle come from TOLMAR_LAUNCHER_BIN and
// TOLMAR_APP_DIR, or from build/ beside this folder. Each call is made at a
// random moment (0 to 1 s after the last), so that the page's own timed pushes
// do not line up with the calls.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
process.env.TOLMAR_LAUNCHER_BIN ??= path.join(root, 'build', 'TOLMAR.app', 'Contents', 'MacOS', 'tolmar-launcher');
process.env.TOLMAR_APP_DIR ??= path.join(root, 'build', 'TOLMAR.app');

// The peers' packages are installed for tests/node (scripts/setup.sh --test).
const nodeModules = path.join(root, 'tests', 'node', 'node_modules');
const sdk = (file) => import(pathToFileURL(path.join(nodeModules, '@modelcontextprotocol', 'sdk', 'dist', 'esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { openBrowser } = await import('../tests/node/lib/browser.mjs');
const { copyBundle, isolatedEnv, launcherCli, sleep, startServeOnly, tempDir, waitUntil } = await import('../tests/node/lib/launcher.mjs');
const { PROBE_ID, writeProbePlugin } = await import('../tests/node/lib/probe-plugin.mjs');

const calls = Number(process.argv[2] ?? 20);

// The helpers clean up through a test's after(); here, at the end of the run.
const afters = [];
const t = { after: (step) => afters.push(step), diagnostic: () => {} };
async function cleanUp() {
  while (afters.length) {
    try { await afters.pop()(); } catch { /* the rest still runs */ }
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function figures(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { p50: percentile(sorted, 50), p90: percentile(sorted, 90), min: sorted[0], max: sorted.at(-1) };
}

function show(label, samples) {
  const f = figures(samples);
  const ms = (v) => `${v.toFixed(1)} ms`.padStart(10);
  console.log(`${label.padEnd(44)} p50 ${ms(f.p50)}  p90 ${ms(f.p90)}  min ${ms(f.min)}  max ${ms(f.max)}`);
  return f;
}

// One call, timed; a failed call ends the run.
async function timed(client, name, args, samples) {
  await sleep(Math.random() * 1000);
  const start = performance.now();
  const result = await client.callTool({ name, arguments: args });
  samples.push(performance.now() - start);
  if (result.isError) throw new Error(`${name}: ${result.content[0].text}`);
}

// Takes turns with the three tools at random moments.
async function measure(client, ids) {
  const select = [];
  const find = [];
  const read = [];
  const queries = [{ kind: 'Колонна' }, { text: 'зона' }, { ids: [101, 116, 999] }, {}];
  for (let i = 0; i < calls; i++) {
    await timed(client, 'tolmar_select_elements', { ids: ids[i % ids.length] }, select);
    await timed(client, 'tolmar_find_elements', queries[i % queries.length], find);
    await timed(client, 'tolmar_get_selection', {}, read);
  }
  return { select, find, read };
}

function showAll(who, samples) {
  return {
    select: show(`${who}tolmar_select_elements`, samples.select),
    find: show(`${who}tolmar_find_elements`, samples.find),
    read: show(`${who}tolmar_get_selection`, samples.read),
  };
}

async function main() {
  const bundle = copyBundle(t);
  const home = tempDir(t, 'home');
  const control = tempDir(t, 'control');
  const manifest = writeProbePlugin(path.join(tempDir(t, 'probe'), 'probe'));
  const installed = await launcherCli(home, ['--install-plugin', manifest], {}, bundle.launcher);
  if (installed.status !== 0) throw new Error(installed.stderr);
  const server = await startServeOnly(t, { launcher: bundle.launcher, home, env: { TOLMAR_TEST_CONTROL: control } });
  const context = await openBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready="true"]');
  await page.getByRole('tab', { name: 'Плагины', exact: true }).click();
  await page.waitForFunction(() => !document.getElementById('agents-switch').disabled);
  const sets = [[101, 106], [103], [102, 107, 116], []];

  console.log(`${calls} calls of each tool on each path, launcher ${process.env.TOLMAR_LAUNCHER_BIN}`);
  const results = {};

  // An AI agent over --mcp, while the person allows agents.
  await page.getByRole('switch', { name: 'Доступ для ИИ-агентов' }).check();
  await page.waitForFunction(() => !document.getElementById('agents-notice').hidden);
  const agent = new Client({ name: 'tolmar-bench-agent', version: '1.0.0' });
  await agent.connect(new StdioClientTransport({ command: bundle.launcher, args: ['--mcp'], env: isolatedEnv(home), stderr: 'ignore' }));
  t.after(() => agent.close());
  await waitUntil('the agent\'s first snapshot', async () => {
    const status = await agent.callTool({ name: 'tolmar_status', arguments: {} });
    return !status.isError;
  });
  const byAgent = await measure(agent, sets);
  results.agent = showAll('agent --mcp   ', byAgent);
  await page.getByRole('switch', { name: 'Доступ для ИИ-агентов' }).uncheck();

  // A plugin command over /mcp: the probe's "hold" command hands its address
  // and instance token to this script, which calls the tools with them.
  await page.locator(`[data-plugin="${PROBE_ID}"] [data-command="hold"] button.run`).click();
  const holdFile = path.join(control, 'hold.json');
  await waitUntil('the command\'s address', () => fs.existsSync(holdFile));
  const { url, instance } = JSON.parse(fs.readFileSync(holdFile, 'utf8'));
  const plugin = new Client({ name: 'tolmar-bench-plugin', version: '1.0.0' });
  await plugin.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { 'X-TOLMAR-Instance': instance } } }));
  const byPlugin = await measure(plugin, sets);
  results.plugin = showAll('plugin /mcp   ', byPlugin);
  await plugin.close();
  fs.writeFileSync(path.join(control, 'release'), '');

  for (const [who, r] of Object.entries(results)) {
    console.log(`${who}: p50 ratio to get: select ${(r.select.p50 / r.read.p50).toFixed(1)}, find ${(r.find.p50 / r.read.p50).toFixed(1)}`);
  }
}

try {
  await main();
} finally {
  await cleanUp();
}
