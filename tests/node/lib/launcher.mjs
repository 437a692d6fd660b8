// Runs the built launcher in throw-away surroundings: a private HOME (so the
// plugin registry is private too), a private copy of the application bundle,
// and a serve-only web server whose process is always ended by the test.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir = process.env.TOLMAR_SOURCE_DIR
  ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const launcherBin = process.env.TOLMAR_LAUNCHER_BIN ?? null;
export const appDir = process.env.TOLMAR_APP_DIR ?? null;
export const sdkSourceDir = path.join(sourceDir, 'bundle', 'PluginSDK');
export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Polls `check` every 50 ms until it gives a truthy value, which it returns.
export async function waitUntil(what, check, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Whether `pid` still runs. kill(pid, 0) finds a process on every system,
// zombies included; where /proc shows the state (Linux) a zombie counts as
// ended, since an orphan's zombie lingers in a container whose first process
// does not reap. A Mac's first process always reaps.
export function processRunning(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    if (e.code !== 'EPERM') return false;
  }
  if (process.platform !== 'linux') return true;
  try {
    return !/^\d+ \(.*\) Z/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Clean-ups of a test run last first, like destructors: the browser closes
// and the launcher ends before the folders they use are removed. Every step
// runs even when an earlier one failed; the first failure is reported.
const cleanups = new WeakMap();
export function defer(t, step) {
  let steps = cleanups.get(t);
  if (!steps) {
    steps = [];
    cleanups.set(t, steps);
    t.after(async () => {
      let first = null;
      while (steps.length) {
        try { await steps.pop()(); } catch (error) { first ??= error; }
      }
      if (first) throw first;
    });
  }
  steps.push(step);
}

export function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tolmar-${prefix}-`));
  defer(t, () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 }));
  return dir;
}

// The environment of a launcher that must see nothing of the real user.
export function isolatedEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  delete env.XDG_CONFIG_HOME;
  for (const name of ['TOLMAR_MCP_URL', 'TOLMAR_MCP_INSTANCE', 'TOLMAR_COMMAND_ID']) delete env[name];
  return env;
}

export function registryDir(home) {
  return path.join(home, '.config', 'TOLMAR', 'Plugins');
}

// Runs the launcher (or another program) to its end; never rejects.
export function runProgram(program, args, { env, cwd, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (error) => { clearTimeout(timer); resolve({ status: -1, stdout, stderr: String(error) }); });
    child.on('close', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stdout, stderr }); });
  });
}

export function launcherCli(home, args, extraEnv = {}, bin = launcherBin) {
  return runProgram(bin, args, { env: isolatedEnv(home, extraEnv) });
}

// A private copy of TOLMAR.app; the launcher finds its Resources beside itself.
export function copyBundle(t) {
  const dir = tempDir(t, 'app');
  const app = path.join(dir, 'TOLMAR.app');
  fs.cpSync(appDir, app, { recursive: true, verbatimSymlinks: true });
  return { app, launcher: path.join(app, 'Contents', 'MacOS', 'tolmar-launcher'), sdk: path.join(app, 'Contents', 'Resources', 'PluginSDK') };
}

// Starts `launcher --serve-only`, waits for its one URL line, and ends the
// process when the test ends.
export async function startServeOnly(t, { launcher, home, env = {} }) {
  const child = spawn(launcher, ['--serve-only'], {
    env: isolatedEnv(home, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  defer(t, async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
  });

  const line = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no URL from the launcher; stderr: ${stderr}`)), 15_000);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const end = out.indexOf('\n');
      if (end >= 0) { clearTimeout(timer); resolve(out.slice(0, end)); }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`launcher exited with ${code}; stderr: ${stderr}`)); });
  });
  const match = /^http:\/\/(127\.0\.0\.1:(\d+))\/\?desktop=1#tolmar=([0-9a-f]{64})$/.exec(line);
  if (!match) throw new Error(`unexpected editor URL line: ${JSON.stringify(line)}`);
  return {
    url: line,
    host: match[1],
    port: Number(match[2]),
    origin: `http://${match[1]}`,
    token: match[3],
    process: child,
    stderr: () => stderr,
  };
}
