'use strict';
// The bridge executable comes in one package per platform; npm installs only the one whose os and
// cpu match. This module finds it and describes it to Cypress as a browser.

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const PLATFORM_PACKAGES = {
  'linux-x64': '@quorbit/cypressbridge-linux-x64',
  'linux-arm64': '@quorbit/cypressbridge-linux-arm64',
  'win32-x64': '@quorbit/cypressbridge-win32-x64',
  'darwin-x64': '@quorbit/cypressbridge-darwin-x64',
  'darwin-arm64': '@quorbit/cypressbridge-darwin-arm64',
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

// The remote browser that the bridge's settings ask for: { family, browserName, version }. The
// bridge reads its settings file as a launch does (QUORBIT_CYPRESSBRIDGE_CONFIGPATH, or the search
// from the home directory and the working directory).
function settingsBrowser() {
  try {
    return JSON.parse(execFileSync(binaryPath(), ['--bridgebrowser'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
  } catch (err) {
    const said = String(err.stderr || err.message).trim().split('\n').join('; ');
    throw new Error(`quorbit-cypressbridge: cannot read the browser from the bridge's settings: ${said}`);
  }
}

// The entry for Cypress's `browsers` list. `family` and `version` (the remote browser's version,
// e.g. '120' or '120.0.6099.109', which Cypress shows and checks its major version of) come from
// the bridge's settings when they are not given; when given, they should agree with the settings,
// which decide what the platform starts, and a warning says when they do not.
function browser(options) {
  options = options || {};
  const given = { family: options.family, version: options.version };
  let settings;
  try {
    settings = settingsBrowser();
  } catch (err) {
    if (given.family === undefined || given.version === undefined) throw err;
  }
  const family = given.family ?? (settings && settings.family);
  const version = given.version ?? (settings && settings.version);
  const { channel = 'stable' } = options;
  const defaults = FAMILIES[family];
  if (!defaults) {
    throw new TypeError(`quorbit-cypressbridge: family must be 'chromium' or 'firefox', not ${JSON.stringify(family)}`);
  }
  const major = /^(\d+)(\.\d+)*$/.exec(typeof version === 'number' ? String(version) : version || '');
  if (!major) {
    throw new TypeError(`quorbit-cypressbridge: version must be the remote browser's version, such as '120' ` +
      `or '120.0.6099.109', not ${JSON.stringify(version)}`);
  }
  if (settings) {
    for (const key of ['family', 'version']) {
      if (given[key] !== undefined && String(given[key]) !== settings[key]) {
        console.warn(`quorbit-cypressbridge: browser() was given ${key} ${JSON.stringify(String(given[key]))}, ` +
          `but the bridge's settings ask the platform for ${JSON.stringify(settings[key])}` +
          (key === 'family' ? ` (browserName ${settings.browserName})` : '') +
          `; leave it out to use the settings`);
      }
    }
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

module.exports = { browser, binaryPath, settingsBrowser };
