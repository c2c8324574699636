// The launcher started as a user's shell may start it: its standard output into a pipe whose reader
// leaves early, or with standard descriptors closed. Started directly (no WebDriver) and killed at
// the end of each case.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Display, freshHome, homeEnv, launcherBinary, waitFor, waitForNoLauncher } from '../e2e/lib/harness.mjs';

let display;
before(async () => {
  display = await Display.start();
});
after(async () => {
  await display?.stop();
});

// Starts the launcher through bash, so that `redirections` apply to it alone (exec keeps the pid).
async function startLauncher(redirections, stdio) {
  await waitForNoLauncher();
  const home = freshHome();
  const env = { ...process.env, NO_AT_BRIDGE: '1', ...display.env, ...homeEnv(home) };
  const child = spawn('bash', ['-c', `exec "$0" ${redirections}`, launcherBinary()], { env, stdio });
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const logFile = path.join(home.XDG_CONFIG_HOME, 'Velmora', 'orvex-launcher.log');
  const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await child.ended;
  };
  return { child, log, stop };
}

const running = (child) => child.exitCode === null && child.signalCode === null;
const count = (text, line) => text.split(line).length - 1;

test('the reader of standard output leaves: the launcher goes on and its log file goes on', async () => {
  // As `"Orvex Launcher.exe" | head -n 1`: the pipe's reader takes one line and is gone.
  const app = await startLauncher('> >(head -n 1 >/dev/null)', ['ignore', 'ignore', 'ignore']);
  try {
    await waitFor(() => app.log().includes('Launcher Setup finished') || !running(app.child), { what: 'the setup hook' });
    assert.ok(running(app.child), `the launcher ended: ${JSON.stringify({ code: app.child.exitCode, signal: app.child.signalCode })}`);
    assert.match(app.log(), /\[app\]\[INFO\] Launcher Setup finished\n/);
  } finally {
    await app.stop();
  }
});

test('standard descriptors closed at start: /dev/null takes their place, each log line is written once', async () => {
  for (const redirections of ['>&-', '<&- >&- 2>&-']) {
    const app = await startLauncher(redirections, ['ignore', 'ignore', 'ignore']);
    try {
      await waitFor(() => app.log().includes('Launcher Setup finished') || !running(app.child), { what: `the setup hook (${redirections})` });
      assert.ok(running(app.child), `the launcher ended (${redirections})`);
      for (const line of ['Logging setup successfully!', 'Launcher Setup...', 'Launcher Setup finished']) {
        assert.equal(count(app.log(), line), 1, `"${line}" once in the log (${redirections})`);
      }
      for (const fd of [0, 1, 2]) {
        if (redirections.includes(`${fd === 1 ? '' : fd}>&-`) || (fd === 0 && redirections.includes('<&-'))) {
          assert.equal(fs.readlinkSync(`/proc/${app.child.pid}/fd/${fd}`), '/dev/null', `descriptor ${fd} (${redirections})`);
        }
      }
    } finally {
      await app.stop();
    }
  }
});
