// The package a user installs (made by build_package.sh: a build without tests, packed by CPack as
// a .deb), unpacked with dpkg-deb -x into a temporary root and started from there under Xvfb with
// fresh home folders.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Display, Launcher, artifactsDir, freshHome, homeEnv, runningLaunchers, waitFor, waitForNoLauncher } from '../e2e/lib/harness.mjs';

const userBuild = process.env.ORVEX_USER_BUILD;
const launcherDir = 'usr/lib/orvex-launcher';
let deb;
let root;

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

before(() => {
  deb = path.join(userBuild, fs.readdirSync(userBuild).find((f) => f.endsWith('.deb')));
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-package-'));
  run('dpkg-deb', ['-x', deb, root]);
});
after(() => {
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the package holds the launcher, the web helper where the launcher looks, the icons, a desktop entry and the command', () => {
  const fields = run('dpkg-deb', ['-f', deb, 'Package', 'Version', 'Architecture', 'Depends']);
  assert.match(fields, /^Package: orvex-launcher$/m);
  assert.match(fields, /^Version: 0\.2\.8$/m);
  assert.match(fields, /^Depends: .*libwebkit2gtk-4\.1-0/m);
  // Each package once (one named by hand, the rest found by the library scan).
  const depends = fields.match(/^Depends: (.*)$/m)[1].split(',').map((d) => d.trim().split(/[\s(]/)[0]);
  assert.ok(depends.includes('libcurl4'), depends.join(', '));
  assert.deepEqual(depends.filter((d, i) => depends.indexOf(d) !== i), [], `named twice in: ${depends.join(', ')}`);

  const files = run('dpkg-deb', ['-c', deb])
    .split('\n')
    .filter((l) => l && !l.startsWith('d'))
    .map((l) => l.slice(l.indexOf('./') + 1))
    .sort();
  const icons = { '32x32': 32, '128x128': 128, '256x256': 256, '512x512': 512 };
  assert.deepEqual(files, [
    `/${launcherDir}/Orvex Launcher.exe`,
    `/${launcherDir}/_up_/rsc/web_helper/win-x64/VelmoraWebHelper.exe`,
    '/usr/share/applications/orvex-launcher.desktop',
    `/usr/bin/orvex-launcher -> ../lib/orvex-launcher/Orvex Launcher.exe`,
    ...Object.keys(icons).map((s) => `/usr/share/icons/hicolor/${s}/apps/orvex-launcher.png`),
  ].sort());
  for (const exe of ['Orvex Launcher.exe', '_up_/rsc/web_helper/win-x64/VelmoraWebHelper.exe'])
    fs.accessSync(path.join(root, launcherDir, exe), fs.constants.X_OK);
  // The command on PATH is the launcher itself.
  assert.equal(fs.realpathSync(path.join(root, 'usr/bin/orvex-launcher')), fs.realpathSync(path.join(root, launcherDir, 'Orvex Launcher.exe')));
  for (const [dir, size] of Object.entries(icons))
    assert.equal(run('identify', ['-format', '%m %w %h', path.join(root, `usr/share/icons/hicolor/${dir}/apps/orvex-launcher.png`)]), `PNG ${size} ${size}`);

  const entry = path.join(root, 'usr/share/applications/orvex-launcher.desktop');
  run('desktop-file-validate', [entry]);
  const text = fs.readFileSync(entry, 'utf8');
  assert.match(text, /^Exec="\/usr\/lib\/orvex-launcher\/Orvex Launcher\.exe"$/m);
  assert.match(text, /^Icon=orvex-launcher$/m);
});

// The login page has painted: `main` (taller than wide) is the visible window and shows far more
// than the few colours of an empty surface. Its X window id.
async function paintedMainWindow(display, shotName) {
  for (const id of display.xdotool(['search', '--onlyvisible', '--name', '^Orvex Launcher$'], { allowFail: true }).split('\n').filter(Boolean)) {
    const g = Object.fromEntries(display.xdotool(['getwindowgeometry', '--shell', id], { allowFail: true }).trim().split('\n').map((l) => l.split('=')));
    if (!(Number(g.HEIGHT) > Number(g.WIDTH))) continue;
    const rect = { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
    const shot = display.screenshot(path.join(artifactsDir(), shotName), rect);
    if (Number(display.x('identify', ['-format', '%k', shot])) >= 200) return id;
  }
  return undefined;
}

// Started as a user does: by the command "orvex-launcher" on PATH from a terminal, and by the
// desktop entry's Exec line. Either way its windows carry the class the entry names, so a panel
// ties them to the entry.
test('the unpacked launcher starts to its login page by its command and by its entry, with the entry\'s window class', { timeout: 240000 }, async () => {
  const entry = fs.readFileSync(path.join(root, 'usr/share/applications/orvex-launcher.desktop'), 'utf8');
  const wmClass = (entry.match(/^StartupWMClass=(.+)$/m) || [])[1];
  assert.ok(wmClass, 'the entry names the window class');
  const exec = entry.match(/^Exec="([^"]+)"$/m)[1];
  const ways = [
    { what: 'command', cmd: 'orvex-launcher', shot: 'package-login.png' },
    { what: 'entry', cmd: path.join(root, exec), shot: 'package-login-entry.png' },
  ];
  for (const way of ways) {
    await waitForNoLauncher();
    const display = await Display.start();
    const home = freshHome('orvex-package-home-');
    const PATH = `${path.join(root, 'usr/bin')}:${process.env.PATH}`;
    const child = spawn(way.cmd, [], { env: { ...process.env, PATH, NO_AT_BRIDGE: '1', ...display.env, ...homeEnv(home) }, stdio: 'ignore' });
    const exited = new Promise((resolve) => {
      child.on('exit', (code) => resolve(code));
      child.on('error', (e) => resolve(e));
    });
    try {
      const log = () => {
        const f = path.join(home.XDG_CONFIG_HOME, 'Velmora', 'orvex-launcher.log');
        return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
      };
      await waitFor(() => log().includes('Launcher Setup finished'), { timeoutMs: 30000, what: `the setup hook, started by its ${way.what} (it finds the web helper)` });
      const id = await waitFor(() => paintedMainWindow(display, way.shot), { timeoutMs: 60000, intervalMs: 250, what: `the painted login page, started by its ${way.what}` });
      assert.equal(child.exitCode, null, 'the launcher runs');
      assert.equal(display.x('xprop', ['-id', id, 'WM_CLASS']).trim(), `WM_CLASS(STRING) = "${wmClass}", "${wmClass}"`, `started by its ${way.what}`);
    } finally {
      child.kill('SIGTERM');
      await exited;
      await display.stop();
      fs.rmSync(home.root, { recursive: true, force: true });
    }
  }
});

test('a user build is not under WebDriver control, even when asked with --automation', { timeout: 150000 }, async () => {
  await waitForNoLauncher();
  const binary = path.join(root, launcherDir, 'Orvex Launcher.exe');
  let app;
  try {
    await assert.rejects(async () => {
      app = await Launcher.start({ binary });
    }, /Failed to match capabilities|timed out waiting for the WebDriver session|ended with/);
  } finally {
    await app?.close();
    // The driver started it and gave up: end what runs from the unpacked root.
    for (const pid of runningLaunchers()) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/exe`).startsWith(root)) process.kill(pid, 'SIGKILL');
      } catch {}
    }
  }
});
