#!/usr/bin/env node
'use strict';
// `npx quorbit-cypressbridge --bridgecheck`: runs the installed bridge with these arguments.
const { spawnSync } = require('child_process');
const { binaryPath } = require('./index.js');

let file;
try {
  file = binaryPath();
} catch (err) {
  console.error(err.message);
  process.exit(1);
}
const run = spawnSync(file, process.argv.slice(2), { stdio: 'inherit' });
if (run.error) {
  console.error(`quorbit-cypressbridge: cannot run ${file}: ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status === null ? 1 : run.status);
