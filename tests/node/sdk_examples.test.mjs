// The plugins that the SDK guide shows in other languages, taken from the
// guide's own text: each is laid out as the guide says, installed with the
// real launcher's command line and run for a tab whose selection the
// launcher knows, so the guide cannot show a plugin that does not work.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { launcherBin, launcherCli, sdkSourceDir, startServeOnly, tempDir } from './lib/launcher.mjs';

const guide = fs.readFileSync(path.join(sdkSourceDir, 'README.md'), 'utf8');

// The fenced blocks of the guide, in order, with their language.
function fencedBlocks(text) {
  return [...text.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)].map((m) => ({ lang: m[1], code: m[2] }));
}

// The program of `lang` and the manifest shown just before it.
function example(lang) {
  const blocks = fencedBlocks(guide);
  const at = blocks.findIndex((b) => b.lang === lang);
  assert.ok(at > 0, `the guide has no ${lang} plugin`);
  const manifest = blocks.slice(0, at).reverse().find((b) => b.lang === 'json');
  return { manifest: JSON.parse(manifest.code), program: blocks[at].code };
}

function interpreterMissing(name) {
  return spawnSync(name, ['--version']).status === 0 ? false : `${name} is not installed`;
}

const cases = [
  ['Python', 'python', interpreterMissing('python3')],
  ['JavaScript', 'javascript', false],
];

for (const [name, lang, missingInterpreter] of cases) {
  test(`the guide's ${name} plugin reads the selection through /mcp`, {
    skip: (launcherBin ? false : 'TOLMAR_LAUNCHER_BIN is not set') || missingInterpreter,
    timeout: 60_000,
  }, async (t) => {
    const { manifest, program } = example(lang);
    const command = manifest.commands[0];
    const root = tempDir(t, `guide-${lang}`);
    const home = path.join(root, 'home');
    const folder = path.join(root, 'plugin');
    fs.mkdirSync(home);
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'tolmar.plugin.json'), JSON.stringify(manifest, null, 2));
    fs.writeFileSync(path.join(folder, command.executable), program, { mode: 0o755 });

    const installed = await launcherCli(home, ['--install-plugin', path.join(folder, 'tolmar.plugin.json')]);
    assert.equal(installed.status, 0, installed.stderr);
    assert.deepEqual(JSON.parse(installed.stdout), { installed: manifest.id, version: manifest.version });

    const server = await startServeOnly(t, { launcher: launcherBin, home });
    const run = async (ids) => {
      const response = await fetch(`${server.origin}/__tolmar_plugins/run`, {
        method: 'POST',
        headers: { Origin: server.origin, 'X-TOLMAR-UI': server.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({
          plugin_id: manifest.id,
          command_id: command.id,
          snapshot: { page: 'plan', document: 'doc-1', name: 'План', ids },
        }),
      });
      return { status: response.status, body: await response.json() };
    };
    assert.deepEqual(await run([101, 102, 103, 104, 105, 106, 107]),
      { status: 200, body: { output: 'Выделено элементов: 7 (101, 102, 103, 104, 105)' } });
    assert.deepEqual(await run([]), { status: 200, body: { output: 'Выделено элементов: 0' } });
  });
}
