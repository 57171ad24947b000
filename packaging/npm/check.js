'use strict';
// Run inside a project where the packed npm packages are installed:
//   node check.js <expected bridge version>
// Checks the helper's entries against what Cypress accepts for a custom browser and runs the
// binary they point at. With `without-platform-package` instead of a version, checks the error
// of a project where npm left out the platform's package. The helper's choice of package is checked
// for every platform package the main one lists, the ones not installed here with a faked platform.

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const os = require('os');
const { execFileSync } = require('child_process');

const expectedVersion = process.argv[2];
const bridge = require(require.resolve('quorbit-cypressbridge', { paths: [process.cwd()] }));

if (expectedVersion === 'without-platform-package') {
  assert.throws(() => bridge.browser({ version: '120' }), /cypressbridge-linux-x64 is not installed/);
  console.log('npm packages: a missing platform package is named');
  process.exit(0);
}

// What Cypress checks in a `browsers` entry.
function assertCypressBrowser(entry) {
  for (const key of ['name', 'channel', 'displayName', 'version', 'path']) {
    assert.strictEqual(typeof entry[key], 'string', `${key} is a string`);
    assert.notStrictEqual(entry[key], '', `${key} is not empty`);
  }
  assert.ok(['chromium', 'firefox'].includes(entry.family), `family ${entry.family}`);
  assert.ok(Number.isInteger(entry.majorVersion) || /^\d+$/.test(entry.majorVersion), 'majorVersion');
  assert.ok(path.isAbsolute(entry.path), 'path is absolute');
  fs.accessSync(entry.path, fs.constants.X_OK);
}

// The package each platform needs: installed here for this one, named as missing for the others.
const main = require(require.resolve('quorbit-cypressbridge/package.json', { paths: [process.cwd()] }));
const realPlatform = Object.getOwnPropertyDescriptor(process, 'platform');
const realArch = Object.getOwnPropertyDescriptor(process, 'arch');
for (const pkg of Object.keys(main.optionalDependencies)) {
  const [, platform, arch] = /^@quorbit\/cypressbridge-(\w+)-(\w+)$/.exec(pkg);
  Object.defineProperty(process, 'platform', { value: platform });
  Object.defineProperty(process, 'arch', { value: arch });
  try {
    if (`${realPlatform.value}-${realArch.value}` === `${platform}-${arch}`) {
      assert.ok(bridge.binaryPath().includes(path.join('cypressbridge-' + platform + '-' + arch, 'bin')), pkg);
    } else {
      assert.throws(() => bridge.binaryPath(), new RegExp(`the package ${pkg} is not installed`), pkg);
    }
  } finally {
    Object.defineProperty(process, 'platform', realPlatform);
    Object.defineProperty(process, 'arch', realArch);
  }
}
// A Mac's install, faked: a darwin package in the project's node_modules, as npm puts it there on
// a Mac, is what the helper picks for a darwin platform.
const modules = path.dirname(path.dirname(require.resolve('quorbit-cypressbridge/package.json', { paths: [process.cwd()] })));
for (const arch of ['x64', 'arm64']) {
  const pkg = `@quorbit/cypressbridge-darwin-${arch}`;
  assert.ok(pkg in main.optionalDependencies, `the main package lists ${pkg}`);
  const dir = path.join(modules, pkg);
  assert.ok(!fs.existsSync(dir), `${dir} is there already`);
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: pkg, version: '0.0.0' }));
  fs.writeFileSync(path.join(dir, 'bin', 'quorbit-cypressbridge'), '');
  Object.defineProperty(process, 'platform', { value: 'darwin' });
  Object.defineProperty(process, 'arch', { value: arch });
  try {
    assert.strictEqual(bridge.binaryPath(), path.join(fs.realpathSync(dir), 'bin', 'quorbit-cypressbridge'), pkg);
  } finally {
    Object.defineProperty(process, 'platform', realPlatform);
    Object.defineProperty(process, 'arch', realArch);
    fs.rmSync(dir, { recursive: true });
  }
}
Object.defineProperty(process, 'platform', { value: 'aix' });
try {
  assert.throws(() => bridge.binaryPath(), /no bridge is built for aix-/);
} finally {
  Object.defineProperty(process, 'platform', realPlatform);
}

// Family and version come from the bridge's settings unless given; given ones that differ warn.
const settingsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-npm-check-'));
const settingsFile = path.join(settingsDir, 'quorbit-cypressbridge.conf');
process.env.QUORBIT_CYPRESSBRIDGE_CONFIGPATH = settingsFile;
const warnings = [];
console.warn = (line) => warnings.push(line);
const fromSettings = [
  ['browserName: firefox\nversion: 115\n', {},
    { name: 'quorbit-firefox', family: 'firefox', displayName: 'Firefox on quorbit', version: '115', majorVersion: 115 }, 0],
  ['browserName: edge\nversion: 120.0\n', { name: 'edge' },
    { name: 'edge', family: 'chromium', displayName: 'Chrome on quorbit', version: '120', majorVersion: 120 }, 0],
  ['', {}, { name: 'quorbit-chrome', family: 'chromium', displayName: 'Chrome on quorbit', version: '90', majorVersion: 90 }, 0],
  ['version: 120\n', { version: '121' }, { family: 'chromium', version: '121', majorVersion: 121 }, 1],
  ['version: 120\n', { family: 'firefox', version: 120 }, { family: 'firefox', version: '120' }, 1],
];
for (const [settings, options, expected, warned] of fromSettings) {
  fs.writeFileSync(settingsFile, 'quorbit-apikey: k\nquorbit-project: p\n' + settings);
  warnings.length = 0;
  const entry = bridge.browser(options);
  assertCypressBrowser(entry);
  for (const [key, value] of Object.entries(expected)) assert.strictEqual(entry[key], value, `${settings} ${key}`);
  assert.strictEqual(warnings.length, warned, `${settings}: ${warnings.join(' | ')}`);
  if (warned) assert.match(warnings[0], /but the bridge's settings ask the platform for "(120|chromium)"/);
}
fs.writeFileSync(settingsFile, 'quorbit-apikey: k\nquorbit-project: p\nbrowserName: safari\n');
assert.throws(() => bridge.browser(), /cannot read the browser from the bridge's settings: .*Unknown browser/);
fs.rmSync(settingsFile);
assert.throws(() => bridge.browser({ version: '120' }), /cannot read the browser.*Did not find config file/);
// With both given, nothing needs the settings.
assert.strictEqual(bridge.browser({ family: 'chromium', version: '120' }).version, '120');
fs.writeFileSync(settingsFile, 'quorbit-apikey: k\nquorbit-project: p\n');

const accepted = [
  [{ family: 'chromium', version: '120.0.6099.109' },
    { name: 'quorbit-chrome', family: 'chromium', channel: 'stable', displayName: 'Chrome on quorbit',
      version: '120.0.6099.109', majorVersion: 120 }],
  [{ family: 'firefox', version: '121', name: 'ff', displayName: 'Firefox 121 remote', channel: 'beta' },
    { name: 'ff', family: 'firefox', channel: 'beta', displayName: 'Firefox 121 remote', version: '121',
      majorVersion: 121 }],
  [{ version: 119 },
    { name: 'quorbit-chrome', family: 'chromium', channel: 'stable', displayName: 'Chrome on quorbit',
      version: '119', majorVersion: 119 }],
];
for (const [options, expected] of accepted) {
  const entry = bridge.browser(options);
  assertCypressBrowser(entry);
  const { path: binary, ...rest } = entry;
  assert.deepStrictEqual(rest, expected);
  assert.strictEqual(binary, bridge.binaryPath());
}

const refused = [
  [{ family: 'webkit', version: '17' }, /family must be 'chromium' or 'firefox'/],
  [{ version: 'latest' }, /version must be the remote browser's version/],
  [{ version: '120', name: '' }, /name must be a non-empty string/],
];
for (const [options, message] of refused) {
  assert.throws(() => bridge.browser(options), message, JSON.stringify(options));
}

fs.rmSync(settingsDir, { recursive: true });

const printed = execFileSync(bridge.binaryPath(), ['--bridgeversion'], { encoding: 'utf8' });
assert.strictEqual(printed, `quorbit-cypressbridge ${expectedVersion}\n`);
// `npx quorbit-cypressbridge` runs the bridge with its arguments and ends with its status.
const cli = require.resolve('quorbit-cypressbridge/cli.js', { paths: [process.cwd()] });
assert.strictEqual(execFileSync(process.execPath, [cli, '--bridgeversion'], { encoding: 'utf8' }), printed);
assert.throws(() => execFileSync(process.execPath, [cli, '--bridgecheck'], {
  stdio: 'pipe', env: { ...process.env, QUORBIT_CYPRESSBRIDGE_CONFIGPATH: path.join(os.tmpdir(), 'qb-no-such-file') },
}), (err) => err.status === 1);
console.log(`npm packages: ${bridge.binaryPath()} answers ${printed.trim()}`);
