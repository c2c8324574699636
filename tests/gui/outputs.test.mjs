// The launcher started as a user's shell may start it: its standard output into a pipe whose reader
// leaves early, with standard descriptors closed, where it cannot start at all. Started directly (no
// WebDriver) and killed at the end of each case.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Display, buildDir, freshHome, homeEnv, killProcessTree, launcherBinary, runDirect, waitFor, waitForNoLauncher } from '../e2e/lib/harness.mjs';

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

// The log's lines without their time stamps.
const records = (text) => text.split('\n').filter(Boolean).map((l) => l.replace(/^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\.\d{3}\]/, ''));

test('a fatal start-up error ends the launcher with 101 and says why on standard error', async (t) => {
  const cases = [
    {
      name: 'no display',
      env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
      stderr: /^error while running the application: cannot open the display$/m,
      log: ['[app][INFO] Logging setup successfully!'],
    },
    {
      // The path of the running executable cannot be found out where /proc is hidden.
      name: 'no resource folder',
      wrap: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs none /proc && exec "$0"'],
      stderr: /^Did not found the Web Helper Resource Path$/m,
      log: ['[app][INFO] Logging setup successfully!', '[app][INFO] Launcher Setup...'],
    },
    {
      name: 'a development address that is no URL in the build settings',
      binary: path.join(buildDir(), 'bad-url', 'Orvex Launcher.exe'),
      stderr: /^error while running the application: invalid development address "not an address" in the application settings$/m,
      log: ['[app][INFO] Logging setup successfully!'],
    },
  ];
  for (const c of cases) await t.test(c.name, async () => {
    await waitForNoLauncher();
    const home = freshHome();
    const env = { ...process.env, NO_AT_BRIDGE: '1', ...display.env, ...homeEnv(home), ...c.env };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    const binary = c.binary ?? launcherBinary();
    const wrap = c.wrap ?? [];
    const r = await runDirect(wrap[0] ?? binary, [...wrap.slice(1), ...(wrap.length ? [binary] : [])], env);
    assert.equal(r.code, 101, `${c.name}: the exit code (${JSON.stringify(r)})`);
    assert.match(r.stderr, c.stderr, c.name);
    const logFile = path.join(home.XDG_CONFIG_HOME, 'Velmora', 'orvex-launcher.log');
    const log = fs.readFileSync(logFile, 'utf8');
    // Nothing past the failure: no task started, no page ran.
    assert.deepEqual(records(log), c.log, `${c.name}: the log`);
    assert.ok(r.stdout.endsWith(`No additional Launcher .exe's detected\nsetup logger...\n${log}`), `${c.name}: standard output: ${r.stdout}`);
    fs.rmSync(home.root, { recursive: true, force: true });
  });
});

// Where the old log cannot be deleted the new run appends to it; where the log file cannot be opened
// the launcher runs without a log, on standard output too. Run as an unprivileged user (uid 65534)
// below a log folder that belongs to root, so that nothing in it can be deleted, or as root with a
// folder in the log file's place.
test('an old log that cannot be deleted, a log file that cannot be opened: the launcher runs on', async (t) => {
  const old = 'previous run\n';
  const cases = [
    { name: 'an old log file that can be written', make: (f) => (fs.writeFileSync(f, old), fs.chmodSync(f, 0o666)), log: 'appended' },
    { name: 'an old log file that cannot be written', make: (f) => (fs.writeFileSync(f, old), fs.chmodSync(f, 0o644)), log: 'none' },
    { name: 'a FIFO', make: (f) => spawnSync('mkfifo', ['-m', '666', f]), log: 'none', kind: 'isFIFO' },
    { name: 'a link loop', make: (f) => fs.symlinkSync(path.basename(f), f), log: 'none', kind: 'isSymbolicLink' },
    { name: 'a folder (as root)', asRoot: true, make: (f) => fs.mkdirSync(f), log: 'none', kind: 'isDirectory' },
  ];
  for (const c of cases) await t.test(c.name, async () => {
    await waitForNoLauncher();
    const home = freshHome();
    if (!c.asRoot) spawnSync('chown', ['-R', '65534:65534', home.root]);
    const dir = path.join(home.XDG_CONFIG_HOME, 'Velmora');
    fs.mkdirSync(dir, { mode: 0o755 });
    const logFile = path.join(dir, 'orvex-launcher.log');
    c.make(logFile);
    // No session bus: nothing may start one that outlives the case.
    const env = { ...process.env, NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: `unix:path=${home.root}/no-bus`, ...display.env, ...homeEnv(home) };
    const [cmd, args] = c.asRoot ? [launcherBinary(), []] : ['setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', launcherBinary()]];
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let stdout = '';
    child.stdout.on('data', (b) => (stdout += b));
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      // The interface has run and called its commands, which log.
      await waitFor(() => stdout.includes('=> disks:') || child.exitCode !== null || child.signalCode !== null, { timeoutMs: 30000, what: `the interface (${c.name})` });
      assert.ok(running(child), `${c.name}: the launcher ended (${child.exitCode ?? child.signalCode}): ${stdout}`);
      // Whole lines only: the last one may still be on its way through the pipe.
      const lines = stdout.slice(0, stdout.lastIndexOf('\n') + 1).split('\n').filter((l) => /^\[\d{4}-/.test(l));
      if (c.log === 'appended') {
        assert.ok(lines.length > 0, `${c.name}: log lines on standard output`);
        // The two outputs are written one after the other, so the file may lag a line behind.
        const inFile = () => { const t = fs.readFileSync(logFile, 'utf8'); return lines.every((line) => t.includes(`${line}\n`)); };
        await waitFor(inFile, { timeoutMs: 10000, what: `the lines of standard output in the file (${c.name})` }).catch(() => {});
        const text = fs.readFileSync(logFile, 'utf8');
        assert.ok(text.startsWith(old), `${c.name}: the old lines stay first`);
        assert.match(text, /^\[[^\n]*\[app\]\[INFO\] Launcher Setup finished$/m, c.name);
        for (const line of lines) assert.ok(text.includes(`${line}\n`), `${c.name}: "${line}" in the file`);
      } else {
        assert.deepEqual(lines, [], `${c.name}: no log line on standard output`);
        if (c.kind) assert.ok(fs.lstatSync(logFile)[c.kind](), `${c.name}: left in its place`);
        else assert.equal(fs.readFileSync(logFile, 'utf8'), old, `${c.name}: left as it was`);
      }
    } finally {
      await killProcessTree(child.pid);
      await ended;
      fs.rmSync(home.root, { recursive: true, force: true });
    }
  });
});
