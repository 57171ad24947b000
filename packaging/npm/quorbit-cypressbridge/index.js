'use strict';
// The bridge executable comes in one package per platform; npm installs only the one whose os and
// cpu match. This module finds it and describes it to Cypress as a browser.

const fs = require('fs');
const path = require('path');

const PLATFORM_PACKAGES = {
  'linux-x64': '@quorbit/cypressbridge-linux-x64',
  'linux-arm64': '@quorbit/cypressbridge-linux-arm64',
  'win32-x64': '@quorbit/cypressbridge-win32-x64',
};

const FAMILIES = {
  chromium: { name: 'quorbit-chrome', displayName: 'Chrome on quorbit' },
  firefox: { name: 'quorbit-firefox', displayName: 'Firefox on quorbit' },
};

// The absolute path of the bridge executable installed for this machine.
function binaryPath() {
  const key = `${process.platform}-${process.arch}`;
  const pkg = PLATFORM_PACKAGES[key];
  if (!pkg) {
    throw new Error(`quorbit-cypressbridge: no bridge is built for ${key}; ` +
      `supported: ${Object.keys(PLATFORM_PACKAGES).join(', ')}`);
  }
  let dir;
  try {
    dir = path.dirname(require.resolve(`${pkg}/package.json`));
  } catch (_) {
    throw new Error(`quorbit-cypressbridge: the package ${pkg} is not installed; ` +
      'it is an optional dependency: install without --omit=optional / --no-optional');
  }
  const file = path.join(dir, 'bin', process.platform === 'win32' ? 'quorbit-cypressbridge.exe' : 'quorbit-cypressbridge');
  if (!fs.existsSync(file)) throw new Error(`quorbit-cypressbridge: ${file} is missing from ${pkg}`);
  return file;
}

// The entry for Cypress's `browsers` list. `version` is the remote browser's version (as in the
// bridge's settings, e.g. '120' or '120.0.6099.109'): Cypress shows it and checks its major
// version against the oldest browser it supports.
function browser(options) {
  const { family = 'chromium', version, channel = 'stable' } = options || {};
  const defaults = FAMILIES[family];
  if (!defaults) {
    throw new TypeError(`quorbit-cypressbridge: family must be 'chromium' or 'firefox', not ${JSON.stringify(family)}`);
  }
  const major = /^(\d+)(\.\d+)*$/.exec(typeof version === 'number' ? String(version) : version || '');
  if (!major) {
    throw new TypeError(`quorbit-cypressbridge: version must be the remote browser's version, such as '120' ` +
      `or '120.0.6099.109', not ${JSON.stringify(version)}`);
  }
  const name = options.name ?? defaults.name;
  const displayName = options.displayName ?? defaults.displayName;
  for (const [key, value] of Object.entries({ name, displayName, channel })) {
    if (typeof value !== 'string' || value === '') {
      throw new TypeError(`quorbit-cypressbridge: ${key} must be a non-empty string`);
    }
  }
  return {
    name,
    family,
    channel,
    displayName,
    version: String(version),
    majorVersion: Number(major[1]),
    path: binaryPath(),
  };
}

module.exports = { browser, binaryPath };
