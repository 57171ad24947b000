'use strict';
// Run inside a project where the packed npm packages are installed:
//   node check.js <expected bridge version>
// Checks the helper's entries against what Cypress accepts for a custom browser and runs the
// binary they point at. With `without-platform-package` instead of a version, checks the error
// of a project where npm left out the platform's package.

const assert = require('assert');
const fs = require('fs');
const path = require('path');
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
  [{ family: 'chromium' }, /version must be the remote browser's version/],
  [{ version: 'latest' }, /version must be the remote browser's version/],
  [{ version: '120', name: '' }, /name must be a non-empty string/],
  [undefined, /version must be/],
];
for (const [options, message] of refused) {
  assert.throws(() => bridge.browser(options), message, JSON.stringify(options));
}

const printed = execFileSync(bridge.binaryPath(), ['--bridgeversion'], { encoding: 'utf8' });
assert.strictEqual(printed, `quorbit-cypressbridge ${expectedVersion}\n`);
console.log(`npm packages: ${bridge.binaryPath()} answers ${printed.trim()}`);
