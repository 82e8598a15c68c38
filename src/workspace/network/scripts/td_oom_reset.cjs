// Loaded into code-server's server process through NODE_OPTIONS (td-oom.conf). code-server runs
// with an out-of-memory score adjustment of -900 so that the editor survives memory pressure; its
// extension host and terminal host must start at 0, or every agent and command they start would
// inherit -900 and the kernel would kill the workspace's small system processes first. The editor
// strips NODE_OPTIONS from those hosts, so their score is lowered from here, right after each is
// created. Nothing in this file may keep code-server from starting: every error is swallowed.
'use strict';
try {
  const childProcess = require('child_process');
  const fs = require('fs');
  const hostTypes = ['--type=extensionHost', '--type=ptyHost'];

  const resetHost = (child, args) => {
    try {
      if (!child || !child.pid) return;
      if (!args.flat(2).some((arg) => hostTypes.includes(arg))) return;
      const file = `/proc/${child.pid}/oom_score_adj`;
      if (parseInt(fs.readFileSync(file, 'utf8'), 10) < 0) fs.writeFileSync(file, '0');
    } catch (_) {}
  };

  for (const name of ['fork', 'spawn']) {
    try {
      const original = childProcess[name];
      if (typeof original !== 'function') continue;
      childProcess[name] = function (...args) {
        const child = original.apply(this, args);
        resetHost(child, args);
        return child;
      };
    } catch (_) {}
  }
  // ES module importers of child_process see the wrappers too.
  try {
    require('module').syncBuiltinESMExports();
  } catch (_) {}
} catch (_) {}
