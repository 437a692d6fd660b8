// The launcher's MCP server on its standard streams ("--mcp") against the
// official MCP TypeScript SDK client. The client checks every reply against
// the protocol's schemas and rejects what does not fit, which fails the test.
// Byte-exact replies (ids as written, escapes, member order) are checked by
// the unit tests; here a real client has to be able to use the server.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { appDir, isolatedEnv, launcherBin, launcherCli, registryDir, tempDir } from './lib/launcher.mjs';

const skip = launcherBin && appDir ? false : 'TOLMAR_LAUNCHER_BIN and TOLMAR_APP_DIR are not set';

const SDK_URI = 'tolmar://plugins/sdk';
const INSTRUCTIONS = 'TOLMAR supports third-party macOS plugins. Call tolmar_plugin_sdk or read '
  + 'tolmar://plugins/sdk for the Rust starter; tolmar_list_plugins lists installed commands.';
const NO_ARGUMENTS = { type: 'object', properties: {}, additionalProperties: false };

function registryOf(home) {
  return process.platform === 'darwin'
    ? path.join(home, 'Library', 'Application Support', 'TOLMAR', 'Plugins')
    : registryDir(home);
}

async function connect(t, home) {
  const transport = new StdioClientTransport({
    command: launcherBin,
    args: ['--mcp'],
    env: isolatedEnv(home),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'tolmar-peer-test', version: '1.0.0' });
  t.after(() => client.close());
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

function rejectsWith(code, message) {
  return (error) => {
    assert.ok(error instanceof McpError, `expected an MCP error, got ${error}`);
    assert.equal(error.code, code);
    assert.ok(error.message.endsWith(message), error.message);
    return true;
  };
}

test('the SDK client connects, calls both catalog tools and reads the SDK resource', { skip }, async (t) => {
  const home = tempDir(t, 'mcp-home');
  const { client, stderr } = await connect(t, home);

  assert.deepEqual(client.getServerVersion(), { name: 'tolmar-macos', version: '1.0.29' });
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: { listChanged: true } });
  assert.equal(client.getInstructions(), INSTRUCTIONS);
  assert.deepEqual(await client.ping(), {});

  const { tools } = await client.listTools();
  assert.deepEqual(tools, [
    { name: 'tolmar_plugin_sdk', description: 'Discover the Rust plugin SDK and package contract.', inputSchema: NO_ARGUMENTS },
    { name: 'tolmar_list_plugins', description: 'List installed TOLMAR plugin commands.', inputSchema: NO_ARGUMENTS },
  ]);

  // The SDK tool: the same value as structured content and as text.
  const sdk = await client.callTool({ name: 'tolmar_plugin_sdk', arguments: {} });
  assert.equal(sdk.isError, false);
  assert.equal(sdk.content.length, 1);
  assert.equal(sdk.content[0].type, 'text');
  assert.deepEqual(JSON.parse(sdk.content[0].text), sdk.structuredContent);
  assert.equal(sdk.structuredContent.installed_sdk_directory, path.join(appDir, 'Contents', 'Resources', 'PluginSDK'));
  assert.equal(sdk.structuredContent.installation_directory, registryOf(home));
  assert.equal(sdk.structuredContent.cli.scaffold, 'tolmar-launcher --new-plugin <directory>');

  // The list tool reads the registry afresh on every call.
  const before = await client.callTool({ name: 'tolmar_list_plugins', arguments: {} });
  assert.equal(before.isError, false);
  assert.deepEqual(before.structuredContent, { errors: [], plugins: [] });
  const manifestPath = path.join(appDir, 'Contents', 'Resources', 'PluginSDK', 'ExamplePlugin', 'tolmar.plugin.json');
  const installed = await launcherCli(home, ['--install-plugin', manifestPath]);
  assert.equal(installed.status, 0, installed.stderr);
  const after = await client.callTool({ name: 'tolmar_list_plugins', arguments: {} });
  assert.equal(after.isError, false);
  assert.deepEqual(JSON.parse(after.content[0].text), after.structuredContent);
  const exampleID = JSON.parse(fs.readFileSync(manifestPath, 'utf8')).id;
  assert.deepEqual(after.structuredContent.plugins.map((p) => p.id), [exampleID]);
  assert.deepEqual(after.structuredContent.errors, []);

  // Without an editor window the editor tools are refused, and unknown
  // tools and resources are errors.
  await assert.rejects(client.callTool({ name: 'tolmar_get_selection', arguments: {} }),
    rejectsWith(-32602, 'This tool requires a running editor window.'));
  await assert.rejects(client.callTool({ name: 'tolmar_select_elements', arguments: { ids: [1] } }),
    rejectsWith(-32602, 'This tool requires a running editor window.'));
  await assert.rejects(client.callTool({ name: 'TOLMAR_PLUGIN_SDK', arguments: {} }),
    rejectsWith(-32602, 'Unknown tool. Use tools/list.'));

  assert.deepEqual(await client.listResources(), {
    resources: [{ uri: SDK_URI, name: 'TOLMAR macOS Plugin SDK', mimeType: 'application/json' }],
  });
  assert.deepEqual(await client.listResourceTemplates(), { resourceTemplates: [] });
  const read = await client.readResource({ uri: SDK_URI });
  assert.equal(read.contents.length, 1);
  assert.equal(read.contents[0].uri, SDK_URI);
  assert.equal(read.contents[0].mimeType, 'application/json');
  assert.deepEqual(JSON.parse(read.contents[0].text), sdk.structuredContent);
  await assert.rejects(client.readResource({ uri: `${SDK_URI}/` }), rejectsWith(-32002, 'Unknown resource'));

  assert.equal(stderr(), '');
});

// The process around the loop: its exit status and its one line of standard
// error, seen from outside.
function runMcp(home, input) {
  return new Promise((resolve) => {
    const child = spawn(launcherBin, ['--mcp'], { env: isolatedEnv(home), stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    // The server may end before it has read everything.
    child.stdin.on('error', () => {});
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    child.on('close', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stdout, stderr }); });
    child.stdin.end(input);
  });
}

test('the stream ends with status 0 at the end of input and 2 on an over-long line', { skip }, async (t) => {
  const home = tempDir(t, 'mcp-home');
  const ping = (id) => `{"jsonrpc":"2.0","id":${id},"method":"ping"}`;
  const pong = (id) => `{"id":${id},"jsonrpc":"2.0","result":{}}\n`;

  assert.deepEqual(await runMcp(home, ''), { status: 0, signal: null, stdout: '', stderr: '' });
  assert.deepEqual(await runMcp(home, `${ping(1)}\r\n{"jsonrpc":"2.0","method":"ping"}\n${ping(2)}`),
    { status: 0, signal: null, stdout: pong(1) + pong(2), stderr: '' });

  const tooLong = ' '.repeat(1048576);
  assert.deepEqual(await runMcp(home, `${ping(1)}\n${tooLong}\n${ping(2)}\n`),
    { status: 2, signal: null, stdout: pong(1), stderr: 'read standard input: line too long\n' });
});
