// The real launcher ("Orvex Launcher.exe") with its embedded interface, under WebKitWebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Launcher, freshHome, launcherBinary, runDirect, waitFor } from '../e2e/lib/harness.mjs';

let app;
const log = () => (fs.existsSync(app.logFile) ? fs.readFileSync(app.logFile, 'utf8') : '');

before(async () => {
  app = await Launcher.start();
  await waitFor(() => log().includes('Launcher Setup finished'), { what: 'the setup hook' });
});
after(async () => {
  await app?.close();
});

test('start-up: one launcher found, the setup hook ran once, the start pages are the page', async () => {
  assert.equal(app.stdout.split('\n').filter((l) => l.startsWith('found process ')).join('\n'), `found process ${app.pid}`);
  assert.match(app.stdout, /^No additional Launcher \.exe's detected$/m);
  assert.equal(log().split('Launcher Setup...').length, 2);
  assert.equal(log().split('Launcher Setup finished').length, 2);

  // `main` lives for the whole run; the splash window may already have handed over to it.
  await app.switchTo('main');
  assert.equal(await app.driver.getCurrentUrl(), 'orvex://localhost/login');
  const pages = await app.run(`async () => {
    const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'), await r.text()]; };
    const index = await get('/index.html');
    const script = document.querySelector('script[type=module]').getAttribute('src');
    return { index, login: await get('/login'), splash: await get('/splashscreen'), script: (await get(script)).slice(0, 2) };
  }`);
  assert.equal(pages.ok.index[0], 200);
  assert.equal(pages.ok.index[1], 'text/html; charset=utf-8');
  assert.match(pages.ok.index[2], /<div id="app"><\/div>/);
  assert.deepEqual(pages.ok.login, pages.ok.index);
  assert.deepEqual(pages.ok.splash, pages.ok.index);
  assert.deepEqual(pages.ok.script, [200, 'text/javascript; charset=utf-8']);
});

test('invoke: an answer, a log line, and rejection texts arrive as the promise rejection', async () => {
  await app.switchTo('main');
  const started = await app.call('get_startup_value');
  assert.equal(typeof started.ok, 'boolean');
  const mark = `e2e mark ${Date.now()}`;
  assert.deepEqual(await app.call('logger_warn', { message: mark }), { ok: null });
  await waitFor(() => log().includes(`[app::logging::logging][WARN] ${mark}\n`), { what: 'the log line' });
  assert.deepEqual(await app.call('check_pid', { requestPid: true }), {
    err: 'invalid args `requestPid` for command `check_pid`: invalid type: boolean `true`, expected u32',
  });
  assert.deepEqual(await app.call('check_pid', { requestPid: undefined }), {
    err: 'invalid args `requestPid` for command `check_pid`: command check_pid missing required key requestPid',
  });
  assert.deepEqual(await app.call('check_pid ', {}), { err: 'command check_pid  not found' });
  assert.deepEqual(await app.call('check_pid', { requestPid: app.pid }), { ok: true });
});

test('bad bridge input is refused and the launcher keeps running', async () => {
  await app.switchTo('main');
  const r = await app.run(`async () => {
    const out = [];
    for (const f of [() => window.__ORVEX__.postRaw('not json'), () => window.__ORVEX__.postRaw('{"requestPid": 1}'),
                     () => window.__ORVEX__.invoke('logger_log', { message: 'x'.repeat(6 * 1024 * 1024) }),
                     () => window.webkit.messageHandlers.orvex.postMessage('{"cmd":"get_startup_value"}')]) {
      try { await f(); out.push('answered'); } catch (e) { out.push(String(e && e.message || e)); }
    }
    return out;
  }`);
  assert.deepEqual(r.ok, [
    'bridge message refused: not JSON',
    'bridge message refused: no "cmd"',
    'bridge message refused: larger than 2097152 bytes',
    'bridge message refused: unknown sender',
  ]);
  assert.ok(!log().includes('x'.repeat(100)), 'a refused message is not logged');
  assert.equal(typeof (await app.call('get_startup_value')).ok, 'boolean');
});

test('a second launcher finds two, ends with 1 and leaves the running one alone', async () => {
  const before = fs.readFileSync(app.logFile);
  const mtime = fs.statSync(app.logFile).mtimeMs;
  const second = await runDirect(launcherBinary(), [], app.env);
  assert.equal(second.code, 1);
  const found = second.stdout.split('\n').filter((l) => l.startsWith('found process '));
  assert.equal(found.length, 2);
  assert.ok(found.includes(`found process ${app.pid}`));
  assert.match(second.stdout, /^Launcher is already running -> terminating this execution!$/m);
  assert.deepEqual(fs.readFileSync(app.logFile), before, 'the running launcher\'s log is untouched');
  assert.equal(fs.statSync(app.logFile).mtimeMs, mtime);
  assert.equal(app.exitCode(), undefined);
});

test('close_splashscreen shows main; destroying both windows ends the launcher with 0; local storage lasts', async () => {
  await app.switchTo('main');
  assert.deepEqual(await app.call('close_splashscreen'), { ok: null });
  const handles = await app.handles();
  assert.deepEqual(Object.keys(handles), ['main'], 'the splash window is gone');
  await waitFor(() => app.windowState().filter((w) => w.mapped).length === 1, { what: 'main on screen' });
  assert.match(log(), /\[app::app_features::app_features\]\[INFO\] closing splashscreen\n/);

  const value = `kept ${Date.now()}`;
  await app.driver.executeScript('localStorage.setItem("e2e-persist", arguments[0])', value);
  await app.driver.executeScript('window.__ORVEX__.window.close(); return null').catch(() => {});
  assert.equal(await app.exited(), 0);
  const home = app.home;
  await app.close();

  // The next start with the same folders reads what the last one stored.
  app = await Launcher.start({ home });
  await app.switchTo('main');
  assert.equal(await app.driver.executeScript('return localStorage.getItem("e2e-persist")'), value);
});
