// The SDK's manifest schema against the shipped manifests and a table of
// manifests, valid and invalid. Where the launcher is built, every table entry
// is also installed with the real launcher, so the schema and the launcher's
// own checks cannot drift apart unnoticed.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import Ajv2020 from 'ajv/dist/2020.js';
import { launcherBin, launcherCli, registryDir, sdkSourceDir, tempDir } from './lib/launcher.mjs';

const schema = JSON.parse(fs.readFileSync(path.join(sdkSourceDir, 'plugin.schema.json'), 'utf8'));
const validate = new Ajv2020({ strict: true, allErrors: true }).compile(schema);

function base() {
  return {
    api_version: 1,
    id: 'com.example.tool',
    name: 'Инструмент',
    version: '1.0.0',
    commands: [{ id: 'run', title: 'Запустить', executable: 'bin/tool' }],
  };
}
function withManifest(change) { const m = base(); change(m); return m; }
function withCommand(change) { return withManifest((m) => change(m.commands[0])); }

const VALID = [
  ['the minimal manifest', base()],
  ['one-character ids', withManifest((m) => { m.id = 'a'; m.commands[0].id = '0'; })],
  ['a 96-character id', withManifest((m) => { m.id = `a${'b'.repeat(94)}c`; })],
  ['full stops, underscores and hyphens inside ids', withManifest((m) => { m.id = 'my_plugin-2.x'; })],
  ['a description, args and unknown members', withManifest((m) => {
    m.description = 'Что делает';
    m.homepage = 'unused';
    m.commands[0].args = ['--fast', ''];
    m.commands[0].author = 'unused';
  })],
  ['null description and args', withManifest((m) => { m.description = null; m.commands[0].args = null; })],
  ['128 commands', withManifest((m) => {
    m.commands = Array.from({ length: 128 }, (_, i) => ({ id: `c${i}`, title: `Команда ${i}`, executable: 'bin/tool' }));
  })],
  ['an executable at the top of the folder', withCommand((c) => { c.executable = 'tool'; })],
  ['an executable name with dots', withCommand((c) => { c.executable = 'bin/tool...v2'; })],
  ['a name with white space around text', withManifest((m) => { m.name = '\u00a0 Имя \t'; })],
  ['files naming what to copy', withManifest((m) => { m.files = ['bin']; })],
  ['null files', withManifest((m) => { m.files = null; })],
];

const INVALID = [
  ['not an object', []],
  ['api_version 2', withManifest((m) => { m.api_version = 2; })],
  ['api_version as a string', withManifest((m) => { m.api_version = '1'; })],
  ['api_version 1.5', withManifest((m) => { m.api_version = 1.5; })],
  ['no api_version', withManifest((m) => { delete m.api_version; })],
  ['an empty id', withManifest((m) => { m.id = ''; })],
  ['capitals in the id', withManifest((m) => { m.id = 'Tool'; })],
  ['an id starting with a hyphen', withManifest((m) => { m.id = '-tool'; })],
  ['an id ending with a full stop', withManifest((m) => { m.id = 'tool.'; })],
  ['an id ending with an underscore', withManifest((m) => { m.id = 'tool_'; })],
  ['two full stops in an id', withManifest((m) => { m.id = 'com..tool'; })],
  ['a 97-character id', withManifest((m) => { m.id = `a${'b'.repeat(95)}c`; })],
  ['a space in the id', withManifest((m) => { m.id = 'my tool'; })],
  ['a line feed after the id', withManifest((m) => { m.id = 'tool\n'; })],
  ['a numeric id', withManifest((m) => { m.id = 5; })],
  ['a blank name', withManifest((m) => { m.name = ' \t\n'; })],
  ['a name of Unicode spaces only', withManifest((m) => { m.name = '\u00a0\u2003\u3000'; })],
  ['no name', withManifest((m) => { delete m.name; })],
  ['an empty version', withManifest((m) => { m.version = ''; })],
  ['a numeric version', withManifest((m) => { m.version = 1; })],
  ['a numeric description', withManifest((m) => { m.description = 5; })],
  ['no commands', withManifest((m) => { m.commands = []; })],
  ['129 commands', withManifest((m) => {
    m.commands = Array.from({ length: 129 }, (_, i) => ({ id: `c${i}`, title: 'T', executable: 'bin/tool' }));
  })],
  ['commands that are not an array', withManifest((m) => { m.commands = { id: 'run' }; })],
  ['a command id with capitals', withCommand((c) => { c.id = 'Run'; })],
  ['a blank command title', withCommand((c) => { c.title = '\t'; })],
  ['a command without executable', withCommand((c) => { delete c.executable; })],
  ...['', '.', './tool', 'bin//tool', 'bin/', '/usr/bin/true', '../tool', 'bin/../tool', 'bin/.', 'bin\\tool', 'c:tool', 'tool\u0000']
    .map((e) => [`the executable ${JSON.stringify(e)}`, withCommand((c) => { c.executable = e; })]),
  ['a non-string argument', withCommand((c) => { c.args = [1]; })],
  ['an argument with NUL', withCommand((c) => { c.args = ['a\u0000b']; })],
  ['args that are not an array', withCommand((c) => { c.args = '--fast'; })],
  ...['../x', '/etc', 'bin/', 'bin/./tool']
    .map((f) => [`the file ${JSON.stringify(f)}`, withManifest((m) => { m.files = [f]; })]),
  ['files that are not an array', withManifest((m) => { m.files = 'bin'; })],
];

test('the schema accepts the manifests the SDK ships', async (t) => {
  const shipped = [
    ['rust starter', path.join(sdkSourceDir, 'rust', 'tolmar.plugin.json')],
    ['example plugin', path.join(sdkSourceDir, 'ExamplePlugin', 'tolmar.plugin.json')],
  ];
  for (const [name, file] of shipped) {
    await t.test(name, (t) => {
      if (!fs.existsSync(file)) return t.skip(`${file} is not there yet`);
      const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
      assert.ok(validate(manifest), JSON.stringify(validate.errors));
    });
  }
});

test('the schema tells valid manifests from invalid ones', async (t) => {
  for (const [name, manifest] of VALID) {
    await t.test(`accepts ${name}`, () => assert.ok(validate(manifest), JSON.stringify(validate.errors)));
  }
  for (const [name, manifest] of INVALID) {
    await t.test(`refuses ${name}`, () => assert.equal(validate(manifest), false));
  }
});

// 1.0 is the number 1 to a schema validator; the launcher reads the literal.
test('"api_version": 1.0 passes the schema but not the launcher', async (t) => {
  const text = JSON.stringify(base()).replace('"api_version":1', '"api_version":1.0');
  assert.match(text, /"api_version":1\.0,/);
  assert.ok(validate(JSON.parse(text)), JSON.stringify(validate.errors));
  assert.match(schema.properties.api_version.description, /1\.0 pass.*launcher refuses it/);
  if (!launcherBin) return t.skip('TOLMAR_LAUNCHER_BIN is not set: build the launcher to compare');
  const root = tempDir(t, 'schema-float');
  const source = path.join(root, 'package');
  writePackage(source, base());
  fs.writeFileSync(path.join(source, 'tolmar.plugin.json'), text);
  const result = await launcherCli(path.join(root, 'home'), ['--install-plugin', path.join(source, 'tolmar.plugin.json')]);
  assert.equal(result.status, 2, result.stdout);
  assert.match(result.stderr, /api_version/);
});

// Lays out a package whose executables exist wherever their path is well formed.
function writePackage(dir, manifest) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'tolmar.plugin.json'), JSON.stringify(manifest));
  const commands = Array.isArray(manifest?.commands) ? manifest.commands : [];
  for (const command of commands) {
    const exe = command?.executable;
    if (typeof exe !== 'string' || !/^[a-z]+(\/[a-z.0-9]+)*$/.test(exe) || exe.split('/').includes('..')) continue;
    const file = path.join(dir, exe);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  }
}

test('the launcher agrees with the schema on every table entry', async (t) => {
  if (!launcherBin) return t.skip('TOLMAR_LAUNCHER_BIN is not set: build the launcher to compare');
  const root = tempDir(t, 'schema');
  let n = 0;
  for (const [name, manifest, expected] of [
    ...VALID.map(([n, m]) => [n, m, true]),
    ...INVALID.map(([n, m]) => [n, m, false]),
  ]) {
    n += 1;
    await t.test(`${expected ? 'installs' : 'refuses'} ${name}`, async () => {
      const home = path.join(root, `home-${n}`);
      const source = path.join(root, `source-${n}`, 'package');
      fs.mkdirSync(home, { recursive: true });
      writePackage(source, manifest);
      const result = await launcherCli(home, ['--install-plugin', path.join(source, 'tolmar.plugin.json')]);
      if (expected) {
        assert.equal(result.status, 0, result.stderr);
        assert.deepEqual(JSON.parse(result.stdout), { installed: manifest.id, version: manifest.version });
      } else {
        assert.equal(result.status, 2, `installed although invalid: ${result.stdout}`);
        assert.notEqual(result.stderr.trim(), '');
        const installed = fs.existsSync(registryDir(home)) ? fs.readdirSync(registryDir(home)) : [];
        assert.deepEqual(installed, []);
      }
    });
  }
});
