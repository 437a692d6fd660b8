// The editor page in Chromium against a serve-only launcher, and the steps
// the page's tests take in it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openBrowser, watchPageErrors } from './browser.mjs';
import { copyBundle, launcherCli, startServeOnly, tempDir } from './launcher.mjs';
import { writeProbePlugin } from './probe-plugin.mjs';

export const RUN_TIMEOUT = 60_000;

// A launcher serving a private bundle copy, and a browser showing its editor.
export async function openEditor(t, { probe = false, env = {}, browserArgs = [] } = {}) {
  const bundle = copyBundle(t);
  const home = tempDir(t, 'home');
  const control = tempDir(t, 'control');
  if (probe) {
    const manifest = writeProbePlugin(path.join(tempDir(t, 'probe'), 'probe'));
    const installed = await launcherCli(home, ['--install-plugin', manifest], {}, bundle.launcher);
    assert.equal(installed.status, 0, installed.stderr);
  }
  const server = await startServeOnly(t, {
    launcher: bundle.launcher,
    home,
    env: { TOLMAR_TEST_CONTROL: control, ...env },
  });
  const context = await openBrowser(t, browserArgs);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchPageErrors(page);
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready="true"]');
  return { bundle, home, control, server, context, page, errors };
}

export async function openTab(page, name) {
  await page.getByRole('tab', { name, exact: true }).click();
}

export function commandSelector(pluginId, commandId) {
  return `[data-plugin="${pluginId}"] [data-command="${commandId}"]`;
}

// Waits until the command's row shows an end (not the running count) and
// returns it.
export async function commandResult(page, pluginId, commandId, timeout = RUN_TIMEOUT) {
  const row = commandSelector(pluginId, commandId);
  await page.waitForFunction((selector) => {
    const node = document.querySelector(`${selector} .command-result`);
    const output = node?.querySelector('.command-output');
    return node && !node.hidden && !output.classList.contains('busy') && !output.classList.contains('lost');
  }, row, { timeout });
  const node = page.locator(`${row} .command-output`);
  return { text: await node.textContent(), failed: await node.evaluate((n) => n.classList.contains('error')) };
}

export async function runCommand(page, pluginId, commandId, { wait = true } = {}) {
  await page.locator(`${commandSelector(pluginId, commandId)} button.run`).click();
  return wait ? commandResult(page, pluginId, commandId) : null;
}

export async function actionAnswer(page, button) {
  await page.getByRole('button', { name: button, exact: true }).click();
  await page.waitForFunction(() => {
    const node = document.getElementById('action-answer');
    return !node.hidden && !node.classList.contains('busy');
  }, null, { timeout: RUN_TIMEOUT });
  const node = page.locator('#action-answer');
  return {
    text: await node.locator('.message').textContent(),
    detail: await node.locator('.detail').count() ? await node.locator('.detail').textContent() : '',
    ok: await node.evaluate((n) => n.classList.contains('ok')),
  };
}

export function artifactDir() {
  const dir = process.env.TOLMAR_TEST_ARTIFACTS ?? path.join(os.tmpdir(), 'tolmar-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(t, page, name) {
  const shot = path.join(artifactDir(), name);
  await page.screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}`);
}

export async function waitForFile(file, timeout = 20_000) {
  for (const until = Date.now() + timeout; Date.now() < until;) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') !== '') return fs.readFileSync(file, 'utf8');
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${file} never came`);
}

// The accessible name of the focused control.
export const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node?.getAttribute('aria-label') ?? node?.textContent ?? null;
});

// axe-core's serious and critical findings in `selector` (the whole page by default).
export async function auditFindings(page, axeSource, selector = null) {
  await page.evaluate(axeSource); // from outside: the page's own policy allows no foreign script
  return page.evaluate(async (scope) => {
    const root = scope ? document.querySelector(scope) : document;
    const result = await window.axe.run(root, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, selector);
}
