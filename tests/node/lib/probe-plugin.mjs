// A plugin for tests, written out at run time: a node script that calls the
// launcher's /mcp endpoint the way any plugin would. The test steers it
// through files in a control folder whose path reaches it in the environment
// it inherits from the launcher (TOLMAR_TEST_CONTROL).
//
// Commands:
//   select  reads {"ids": [...], "delayMs": n} from request.json, waits n ms,
//           calls tolmar_select_elements, then tolmar_get_selection, and prints
//           both outcomes as JSON
//   hold    writes its MCP URL and instance to hold.json and waits for a file
//           named release (at most 90 s)
//   mark    creates the file marked: proof that it ran; writes a line with
//           its instance token to standard error (for the run log)
//   sleep   writes its pid to sleep.pid, starts a child that ignores SIGTERM
//           (its pid in sleep-child.pid) and sleeps for 100 s
//   fail    writes a line to standard error and exits with status 3

import fs from 'node:fs';
import path from 'node:path';

export const PROBE_ID = 'test.probe';

const SCRIPT = String.raw`
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const control = process.env.TOLMAR_TEST_CONTROL;
const url = new URL(process.env.TOLMAR_MCP_URL);
const instance = process.env.TOLMAR_MCP_INSTANCE;

// The test reads a control file as soon as it exists, so each one appears
// whole, by rename.
function publish(name, text) {
  const file = path.join(control, name);
  fs.writeFileSync(file + '.part', text);
  fs.renameSync(file + '.part', file);
}

function callTool(name, args) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } });
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-TOLMAR-Instance': instance, 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => {
        if (response.statusCode !== 200) return resolve({ ok: false, error: 'HTTP ' + response.statusCode + ' ' + text.trim() });
        const answer = JSON.parse(text);
        if (answer.error) return resolve({ ok: false, error: answer.error.message });
        if (answer.result.isError) return resolve({ ok: false, error: answer.result.content[0].text });
        resolve({ ok: true, value: answer.result.structuredContent });
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

async function main() {
  switch (process.env.TOLMAR_COMMAND_ID) {
    case 'select': {
      const { ids, delayMs = 0 } = JSON.parse(fs.readFileSync(path.join(control, 'request.json'), 'utf8'));
      await new Promise((r) => setTimeout(r, delayMs));
      const select = await callTool('tolmar_select_elements', { ids });
      const selection = await callTool('tolmar_get_selection', {});
      console.log(JSON.stringify({ select, selection }));
      return;
    }
    case 'hold': {
      publish('hold.json', JSON.stringify({ url: url.href, instance }));
      const until = Date.now() + 90000;
      while (!fs.existsSync(path.join(control, 'release')) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 100));
      }
      console.log('released');
      return;
    }
    case 'mark':
      publish('marked', 'ran');
      console.error('marked by ' + instance);
      console.log('marked');
      return;
    case 'sleep': {
      const child = require('node:child_process').spawn('/bin/sh', ['-c', "trap '' TERM; exec sleep 100"], { stdio: 'ignore' });
      publish('sleep-child.pid', String(child.pid));
      publish('sleep.pid', String(process.pid));
      await new Promise((r) => setTimeout(r, 100000));
      return;
    }
    case 'fail':
      console.error('the model has no rooms');
      process.exit(3);
    default:
      console.error('unknown command');
      process.exit(1);
  }
}
main().catch((error) => { console.error(String(error)); process.exit(1); });
`;

// Writes the plugin folder into `dir` and returns its manifest path.
export function writeProbePlugin(dir, { version = '1', id = PROBE_ID } = {}) {
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'bin', 'probe'), `#!${process.execPath}\n${SCRIPT}`, { mode: 0o755 });
  const manifest = {
    api_version: 1,
    id,
    name: id === PROBE_ID ? 'Проба' : `Проба ${id}`,
    version,
    commands: [
      { id: 'select', title: 'Выделить по запросу', executable: 'bin/probe' },
      { id: 'hold', title: 'Подождать', executable: 'bin/probe' },
      { id: 'mark', title: 'Отметиться', executable: 'bin/probe' },
      { id: 'sleep', title: 'Уснуть', executable: 'bin/probe' },
      { id: 'fail', title: 'Сломаться', executable: 'bin/probe' },
    ],
  };
  const file = path.join(dir, 'tolmar.plugin.json');
  fs.writeFileSync(file, JSON.stringify(manifest));
  return file;
}
