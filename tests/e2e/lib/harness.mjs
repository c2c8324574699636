// End-to-end harness: a private X server (Xvfb, with a compositor and optionally a tray host), fresh
// per-user folders, and the launcher (or another shell program) started by WebKitWebDriver and driven
// through selenium-webdriver. Every test that uses it gets its own display, folders and driver port.
//
//   const app = await Launcher.start({ binary, args: ['--skipUpdate'], tray: true });
//   await app.switchTo('splashscreen');
//   const v = await app.invoke('get_startup_value');
//   await app.close();            // ends the session; the launcher exits with 0 once its windows are gone
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Builder, By, until } from 'selenium-webdriver';

export { By, until };

const DISPLAYS = [91, 92, 93, 94, 95, 96, 97, 98, 99];

function delay(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `probe` until it answers something other than undefined/false, or fails after `timeoutMs`.
export async function waitFor(probe, { timeoutMs = 15000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v !== undefined && v !== false && v !== null) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(intervalMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function startProcess(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: opts.stdio || ['ignore', 'ignore', 'pipe'], env: opts.env || process.env });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const gone = await Promise.race([child.exited.then(() => true), delay(3000).then(() => false)]);
  if (!gone) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// A private X server with a compositing manager (so transparent windows look as on a desktop) and,
// when asked, a tray host.
export class Display {
  static async start({ tray = false, accessibility = false } = {}) {
    const d = new Display();
    for (const n of DISPLAYS) {
      if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
      // -displayfd reports the display once the server accepts clients.
      const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset', '-displayfd', '3'], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      });
      xvfb.exited = new Promise((resolve) => xvfb.on('exit', (code, signal) => resolve({ code, signal })));
      const ready = await new Promise((resolve) => {
        let out = '';
        xvfb.stdio[3].on('data', (b) => {
          out += b.toString();
          if (out.includes('\n')) resolve(true);
        });
        xvfb.on('exit', () => resolve(false));
      });
      if (!ready) continue; // taken meanwhile: try the next one
      d.xvfb = xvfb;
      d.name = `:${n}`;
      break;
    }
    if (!d.xvfb) throw new Error('no free X display in :91 to :99');
    d.env = { DISPLAY: d.name };
    if (accessibility) {
      // A private session bus: the accessibility registry starts on it and lets tests read what
      // the program shows (menus, labels) as a screen reader would.
      d.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
      d.bus.exited = new Promise((resolve) => d.bus.on('exit', (code, signal) => resolve({ code, signal })));
      const address = await new Promise((resolve) => d.bus.stdout.once('data', (b) => resolve(b.toString().trim())));
      d.env = { ...d.env, DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: '0' };
    }
    d.compositor = startProcess('xcompmgr', [], { env: { ...process.env, DISPLAY: d.name } });
    if (tray) {
      d.tray = startProcess(
        'trayer',
        ['--edge', 'top', '--align', 'left', '--widthtype', 'request', '--heighttype', 'pixel', '--height', '32', '--SetDockType', 'false', '--expand', 'false', '--transparent', 'false'],
        { env: { ...process.env, DISPLAY: d.name } },
      );
      await waitFor(() => d.xdotool(['search', '--name', '^panel$'], { allowFail: true }).trim() || undefined, { what: 'the tray host' });
    }
    return d;
  }

  // Runs an X tool on this display; its standard output.
  x(cmd, args, { allowFail = false } = {}) {
    const r = spawnSync(cmd, args, { env: { ...process.env, ...this.env }, encoding: 'utf8' });
    if (r.status !== 0 && !allowFail) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`);
    return r.stdout || '';
  }
  xdotool(args, opts) {
    return this.x('xdotool', args, opts);
  }

  // Saves the screen, or the given rectangle of it, as PNG.
  screenshot(file, rect) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const args = ['-window', 'root'];
    if (rect) args.push('-crop', `${rect.width}x${rect.height}+${rect.x}+${rect.y}`, '+repage');
    this.x('import', [...args, file]);
    return file;
  }

  // The rectangle (root coordinates) of the tray host's first embedded icon.
  trayIconRect() {
    // A window that goes away while the tree is walked (a menu closing) fails the walk with
    // BadWindow: ask again.
    let tree;
    for (let attempt = 1; tree === undefined; attempt++) {
      try {
        const id = this.xdotool(['search', '--name', '^panel$']).trim().split('\n')[0];
        tree = this.x('xwininfo', ['-id', id, '-tree']);
      } catch (error) {
        if (attempt === 5) throw error;
      }
    }
    // Embedded icons are the deepest children; xwininfo lists "  0x.. (has no name): ()  WxH+X+Y  +absX+absY".
    const rects = [...tree.matchAll(/\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/g)].map((m) => ({
      width: +m[1], height: +m[2], x: +m[3], y: +m[4],
    }));
    const icons = rects.filter((r) => r.width >= 16 && r.width <= 64 && r.height >= 16 && r.height <= 64);
    return icons.length ? icons[icons.length - 1] : undefined;
  }

  // Clicks the tray icon: button 1 or 3, `count` clicks in a row (2: a double click).
  clickTray(button = 1, count = 1) {
    const icon = this.trayIconRect();
    if (!icon) throw new Error('no icon in the tray');
    this.xdotool(['mousemove', String(icon.x + (icon.width >> 1)), String(icon.y + (icon.height >> 1))]);
    this.xdotool(['click', '--repeat', String(count), '--delay', '80', String(button)]);
  }
  // Where the pointer is: [x, y] in root coordinates.
  pointer() {
    const out = this.xdotool(['getmouselocation', '--shell']);
    return [Number(out.match(/^X=(-?\d+)$/m)[1]), Number(out.match(/^Y=(-?\d+)$/m)[1])];
  }
  clickAt(x, y, button = 1) {
    this.xdotool(['mousemove', String(x), String(y), 'click', String(button)]);
  }

  // The pop-up menus a program shows now, read over the accessibility bus (start the display
  // with accessibility: true): [[{role, name, x, y, width, height}, ...], ...].
  menus(appName) {
    const script = new URL('./atspi_menus.py', import.meta.url).pathname;
    return JSON.parse(this.x('/usr/bin/python3', [script, appName]));
  }

  async stop() {
    await stopProcess(this.tray);
    await stopProcess(this.compositor);
    await stopProcess(this.xvfb);
    await stopProcess(this.bus);
  }
}

// Fresh per-user folders for one launcher run: its log, local storage, temp folder and pipe.
export function freshHome(prefix = 'orvex-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {
    root,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    TMPDIR: path.join(root, 'tmp'),
  };
  for (const [k, v] of Object.entries(dirs)) if (k !== 'root') fs.mkdirSync(v, { recursive: true, mode: 0o700 });
  return dirs;
}

// Makes a stand-in the user's browser for http and https addresses in these folders: each address
// it is given is appended to the file it answers (one a line).
export function browserStandIn(home) {
  const log = path.join(home.root, 'browser.log');
  const script = path.join(home.root, 'browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >>${JSON.stringify(log)}\n`, { mode: 0o755 });
  const apps = path.join(home.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, 'orvex-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  fs.writeFileSync(
    path.join(home.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=orvex-test-browser.desktop\nx-scheme-handler/https=orvex-test-browser.desktop\n',
  );
  return log;
}

export function homeEnv(home) {
  const { root, ...env } = home;
  return { ...env, HOME: root };
}

// The launcher's build folder: ORVEX_BUILD_DIR, set by CTest.
export function buildDir() {
  const dir = process.env.ORVEX_BUILD_DIR;
  if (!dir) throw new Error('ORVEX_BUILD_DIR is not set (run the tests through ctest)');
  return dir;
}
export function launcherBinary() {
  return path.join(buildDir(), 'Orvex Launcher.exe');
}
export function artifactsDir() {
  return process.env.ORVEX_ARTIFACTS_DIR || path.join(buildDir(), 'test-artifacts');
}

// One program run under WebKitWebDriver. The program is started through a small wrapper that
// records its process id, its output and its exit code.
export class Launcher {
  // On a shared machine another launcher may start between the check and ours: try again then.
  static async start(options = {}) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await Launcher.startOnce(options);
      } catch (e) {
        if (attempt >= 3 || !/Launcher is already running/.test(String(e && e.message))) throw e;
      }
    }
  }

  static async startOnce({ binary = launcherBinary(), args = [], tray = false, accessibility = false, display, home, appName = 'Orvex Launcher', env = {} } = {}) {
    const l = new Launcher();
    l.ownDisplay = !display;
    l.display = display || (await Display.start({ tray, accessibility }));
    l.home = home || freshHome();
    l.runDir = fs.mkdtempSync(path.join(l.home.root, 'run-'));
    l.binary = binary;
    const wrapper = path.join(l.runDir, 'wrapper.sh');
    fs.writeFileSync(
      wrapper,
      `#!/bin/bash
dir=${JSON.stringify(l.runDir)}
date +%s%N >"$dir/t0"
${JSON.stringify(binary)} "$@" >>"$dir/stdout.log" 2>>"$dir/stderr.log" &
child=$!
echo $child >"$dir/pid.tmp" && mv "$dir/pid.tmp" "$dir/pid"
trap 'kill -TERM $child 2>/dev/null' TERM INT
wait $child; rc=$?
while kill -0 $child 2>/dev/null; do wait $child; rc=$?; done
echo $rc >"$dir/rc.tmp" && mv "$dir/rc.tmp" "$dir/rc"
exit $rc
`,
      { mode: 0o755 },
    );
    l.env = { ...process.env, NO_AT_BRIDGE: '1', ...l.display.env, ...homeEnv(l.home), ...env };
    // The single-instance rule counts every launcher on the machine: let a previous one finish.
    if (path.basename(binary) === 'Orvex Launcher.exe') await waitForNoLauncher();
    l.port = await freePort();
    l.driverProcess = startProcess('WebKitWebDriver', [`--port=${l.port}`, '--host=local'], { env: l.env });
    const server = `http://127.0.0.1:${l.port}`;
    await waitFor(
      async () => {
        try {
          const r = await fetch(`${server}/status`);
          return r.ok;
        } catch {
          return false;
        }
      },
      { what: 'WebKitWebDriver' },
    );
    const session = new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName: appName,
        'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation', ...args] },
      })
      .build();
    // A program that ends before it connects leaves the driver waiting: fail with its output.
    let started = false;
    const ended = waitFor(() => started || l.exitCode() !== undefined, { timeoutMs: 60000, what: 'the WebDriver session' }).then(() => {
      if (!started) throw new Error(`${path.basename(binary)} ended with ${l.exitCode()} before its session started:\n${l.stdout}\n${l.stderr}`);
    });
    try {
      l.driver = await Promise.race([session.then((d) => ((started = true), d)), ended]);
    } catch (e) {
      started = true;
      await stopProcess(l.driverProcess);
      if (l.ownDisplay) await l.display.stop();
      throw e;
    }
    l.pid = Number(fs.readFileSync(path.join(l.runDir, 'pid'), 'utf8'));
    return l;
  }

  // When the program was started (ms since the epoch, from the wrapper, just before the exec).
  get startedAt() {
    return Number(BigInt(fs.readFileSync(path.join(this.runDir, 't0'), 'utf8').trim()) / 1000n) / 1000;
  }
  // The program and every process below it (the web and network processes), by id.
  processTree() {
    const parents = new Map();
    for (const name of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
        parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      } catch {}
    }
    const tree = [this.pid];
    for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
    return tree;
  }
  // Proportional set size of the whole tree, in KiB.
  pssKiB() {
    let total = 0;
    for (const pid of this.processTree()) {
      try {
        const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
        if (m) total += Number(m[1]);
      } catch {}
    }
    return total;
  }

  get stdout() {
    return readIf(path.join(this.runDir, 'stdout.log'));
  }
  get stderr() {
    return readIf(path.join(this.runDir, 'stderr.log'));
  }
  get logFile() {
    return path.join(this.home.XDG_CONFIG_HOME, 'Velmora', 'orvex-launcher.log');
  }
  exitCode() {
    const f = path.join(this.runDir, 'rc');
    return fs.existsSync(f) ? Number(fs.readFileSync(f, 'utf8')) : undefined;
  }
  // waitFor treats 0 as "not yet": exit codes are read here.
  async exited(timeoutMs = 15000) {
    await waitFor(() => this.exitCode() !== undefined, { timeoutMs, what: 'the program to exit' });
    return this.exitCode();
  }

  // Window handles by the bridge's window label ("main", "splashscreen").
  async handles() {
    const out = {};
    const current = await this.driver.getWindowHandle().catch(() => undefined);
    for (const h of await this.driver.getAllWindowHandles()) {
      try {
        await this.driver.switchTo().window(h);
        const label = await this.driver.executeScript('return window.__ORVEX__ ? window.__ORVEX__.window.label : null');
        out[label ?? h] = h;
      } catch {
        // closed meanwhile (the splash window hands over to main by itself)
      }
    }
    if (current) await this.driver.switchTo().window(current).catch(() => {});
    return out;
  }
  async switchTo(label) {
    const handles = await waitFor(async () => {
      const h = await this.handles();
      return h[label] ? h : undefined;
    }, { what: `window ${label}` });
    await this.driver.switchTo().window(handles[label]);
  }

  // Calls the bridge in the current window: {ok: value} or {err: text}.
  async call(cmd, args = {}) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__ORVEX__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: e }));`,
      cmd,
      args,
    );
  }
  // Runs page script that returns a promise; its value, or {err} when it rejected.
  async run(script, ...args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${script})(...Array.from(arguments).slice(0, -1)))
         .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
      ...args,
    );
  }
  async invoke(cmd, args = {}) {
    const r = await this.call(cmd, args);
    if ('err' in r) throw new Error(`${cmd} rejected: ${r.err}`);
    return r.ok;
  }

  // Records every event of these names in the current window (read with events()).
  async record(...names) {
    await this.run(
      `async (names) => {
         window.__e2eEvents = window.__e2eEvents || [];
         for (const n of names) await window.__ORVEX__.event.listen(n, (e) => window.__e2eEvents.push(e));
       }`,
      names,
    );
  }
  // The recorded events of the current window, of the given names only when names are given.
  async events(...names) {
    const all = await this.driver.executeScript('return window.__e2eEvents || []');
    return names.length ? all.filter((e) => names.includes(e.event)) : all;
  }

  // The X window of a label: its rectangle and whether it is mapped, from the X server itself.
  windowState(title = 'Orvex Launcher') {
    const ids = this.display.xdotool(['search', '--all', '--pid', String(this.pid), '--name', `^${title}$`], { allowFail: true })
      .trim().split('\n').filter(Boolean);
    // The tray icon's own window carries the identifier as its class: it is no launcher window.
    return ids.filter((id) => !this.display.x('xprop', ['-id', id, 'WM_CLASS'], { allowFail: true }).includes('orvex.launcher.production')).map((id) => {
      const info = this.display.x('xwininfo', ['-id', id]);
      const num = (re) => Number((info.match(re) || [])[1]);
      return {
        id,
        mapped: /Map State: IsViewable/.test(info),
        x: num(/Absolute upper-left X:\s+(-?\d+)/),
        y: num(/Absolute upper-left Y:\s+(-?\d+)/),
        width: num(/Width:\s+(\d+)/),
        height: num(/Height:\s+(\d+)/),
      };
    });
  }

  // Ends the session (the driver closes the windows) and everything this run started.
  async close() {
    if (this.driver) {
      await this.driver.quit().catch(() => {});
      this.driver = undefined;
    }
    await stopProcess(this.driverProcess);
    // Closing the session closed the windows: the program ends by itself, else it is killed.
    if (this.pid) await waitFor(() => this.exitCode() !== undefined, { timeoutMs: 10000, what: 'the program to end' }).catch(() => {});
    if (this.pid && this.exitCode() === undefined) {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {}
    }
    if (this.ownDisplay) await this.display.stop();
  }
}

// Ends a program and every process below it (the launcher's web and network processes outlive a
// killed launcher for a while, writing their caches below its home), and waits until all are gone.
export async function killProcessTree(pid, timeoutMs = 10000) {
  const stat = (id) => {
    try {
      // The fields after the name: state, parent id.
      const [state, ppid] = fs.readFileSync(`/proc/${id}/stat`, 'latin1').replace(/^.*\) /s, '').split(' ');
      return { state, ppid: Number(ppid) };
    } catch {
      return null;
    }
  };
  const tree = new Set([pid]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const name of fs.readdirSync('/proc')) {
      const id = Number(name);
      if (!id || tree.has(id)) continue;
      const s = stat(id);
      if (s && tree.has(s.ppid)) tree.add(id), (grown = true);
    }
  }
  for (const id of tree) {
    try {
      process.kill(id, 'SIGKILL');
    } catch {}
  }
  const alive = () => [...tree].some((id) => (stat(id)?.state ?? 'Z') !== 'Z');
  await waitFor(() => !alive(), { timeoutMs, what: 'the process tree to end' });
}

// Ids of running launchers ("Orvex Launcher.exe", by the executable's file name).
export function runningLaunchers() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (path.basename(fs.readlinkSync(`/proc/${name}/exe`)) === 'Orvex Launcher.exe') out.push(Number(name));
    } catch {}
  }
  return out;
}
export async function waitForNoLauncher(timeoutMs = 60000) {
  await waitFor(() => runningLaunchers().length === 0, { timeoutMs, what: 'other launchers to end' }).catch(() => {});
}

function readIf(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// Runs the program directly (no driver) with the launcher's environment and waits for it.
export function runDirect(binary, args, env, timeoutMs = 20000) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (b) => (stdout += b));
    child.stderr.on('data', (b) => (stderr += b));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}
