// The shell on its own: the launcher's compiled window settings with the tests' pages
// (tests/gui/pages), test commands in place of the command table (shell_host.cpp).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { Launcher, artifactsDir, browserStandIn, buildDir, freshHome, waitFor } from '../e2e/lib/harness.mjs';

const host = () => path.join(buildDir(), 'orvex_shell_host');
let app;
let browserLog;

before(async () => {
  const home = freshHome();
  browserLog = browserStandIn(home);
  app = await Launcher.start({ binary: host(), args: ['--skipUpdate', '--unknown-switch'], home });
});
after(async () => {
  await app?.close();
});

function xprop(id, prop) {
  return app.display.x('xprop', ['-id', id, prop]);
}

test('windows: splash shown, main hidden, frameless, fixed size, centred, on their start pages', async () => {
  const mapped = app.windowState().filter((w) => w.mapped);
  assert.equal(mapped.length, 1, 'only the splash window is on screen');
  const splash = mapped[0];
  assert.deepEqual([splash.width, splash.height], [400, 400]);
  assert.deepEqual([splash.x, splash.y], [(1280 - 400) / 2, (1024 - 400) / 2], 'centred on the 1280x1024 screen');
  assert.match(xprop(splash.id, '_MOTIF_WM_HINTS'), /= 0x2, 0x0,/, 'no system frame');
  const hints = xprop(splash.id, 'WM_NORMAL_HINTS');
  assert.match(hints, /minimum size: 400 by 400/);
  assert.match(hints, /maximum size: 400 by 400/, 'not resizable by the user');

  const pages = {};
  for (const label of ['splashscreen', 'main']) {
    await app.switchTo(label);
    await waitFor(() => app.driver.executeScript('return window.__pageLoaded === true'), { what: `${label} page` });
    pages[label] = await app.driver.executeScript(
      'return [location.href, location.origin, isSecureContext, document.getElementById("where").textContent]',
    );
    pages[label].push((await app.run('() => window.__ORVEX__.window.innerSize()')).ok);
    pages[label].push((await app.run('() => window.__ORVEX__.window.isResizable()')).ok);
  }
  assert.deepEqual(pages.splashscreen, [
    'orvex://localhost/splashscreen', 'orvex://localhost', true, 'splashscreen /splashscreen', { width: 400, height: 400 }, false,
  ]);
  assert.deepEqual(pages.main, ['orvex://localhost/login', 'orvex://localhost', true, 'main /login', { width: 400, height: 600 }, false]);
});

test('assets: content type by extension, the page for every unknown path', async () => {
  await app.switchTo('splashscreen');
  const r = await app.run(`async () => {
    const out = {};
    for (const p of ['/index.html', '/app.js', '/style.css', '/logo.svg', '/data.json', '/login', '/no/such/file.js']) {
      const res = await fetch(p);
      out[p] = [res.status, res.headers.get('content-type'), await res.text()];
    }
    return out;
  }`);
  const index = fs.readFileSync(new URL('./pages/index.html', import.meta.url), 'utf8');
  const got = r.ok;
  assert.deepEqual(got['/index.html'], [200, 'text/html; charset=utf-8', index]);
  assert.equal(got['/app.js'][1], 'text/javascript; charset=utf-8');
  assert.equal(got['/style.css'][1], 'text/css; charset=utf-8');
  assert.equal(got['/logo.svg'][1], 'image/svg+xml');
  assert.deepEqual(got['/data.json'], [200, 'application/json', '{"page": "data"}\n']);
  assert.deepEqual(got['/login'], got['/index.html']);
  assert.deepEqual(got['/no/such/file.js'], got['/index.html']);
});

test('invoke and events: answers, rejections, events to all windows or one, in order, queued until the page is ready', async () => {
  await app.switchTo('splashscreen');
  assert.deepEqual(await app.call('echo', { a: 1, gone: undefined, nested: { t: 'ä' } }), { ok: { a: 1, nested: { t: 'ä' } } });
  assert.deepEqual(await app.call('fail', { text: 'invalid args `x` for command `y`: "quoted"' }), {
    err: 'invalid args `x` for command `y`: "quoted"',
  });
  assert.deepEqual(await app.call('no_such_command'), { err: 'command no_such_command not found' });

  // The setup hook emitted "setup-event" before either page existed: both got it once ready.
  for (const label of ['main', 'splashscreen']) {
    await app.switchTo(label);
    assert.deepEqual(await app.driver.executeScript('return window.__setupEvents'), [{ event: 'setup-event', payload: label }]);
    await app.record('e2e');
  }
  assert.deepEqual(await app.call('emit_all', { event: 'e2e', payload: { to: 'all' } }), { ok: null });
  assert.deepEqual(await app.call('emit_to', { window: 'main', event: 'e2e', payload: 'main only' }), { ok: true });
  assert.deepEqual(await app.call('emit_to', { window: 'nowhere', event: 'e2e', payload: 1 }), { ok: false });
  assert.deepEqual(await app.call('emit_burst', { event: 'e2e', count: 50 }), { ok: 50 });
  // A payload that cannot be serialised is answered at once, and nothing reaches the pages.
  assert.match((await app.call('emit_bytes', { event: 'e2e', hex: '41ff42' })).ok ?? '', /^the payload cannot be serialised: /);
  // A round trip after the burst: its events were evaluated before this answer came back.
  await app.call('echo');
  const burst = [...Array(50).keys()];
  const seen = {};
  for (const label of ['main', 'splashscreen']) {
    await app.switchTo(label);
    seen[label] = (await app.events()).map((e) => [e.windowLabel, e.payload]);
  }
  assert.deepEqual(seen.main, [['main', { to: 'all' }], ['main', 'main only'], ...burst.map((i) => ['main', i])]);
  assert.deepEqual(seen.splashscreen, [['splashscreen', { to: 'all' }], ...burst.map((i) => ['splashscreen', i])]);

  // An unlistened handler gets nothing more; the other listener of the same event still does.
  const r = await app.run(`async () => {
    const got = [];
    const un1 = await window.__ORVEX__.event.listen('e2e-un', (e) => got.push('one:' + e.payload));
    await window.__ORVEX__.event.listen('e2e-un', (e) => got.push('two:' + e.payload));
    await window.__ORVEX__.invoke('emit_to', { window: window.__ORVEX__.window.label, event: 'e2e-un', payload: 1 });
    un1();
    await window.__ORVEX__.invoke('emit_to', { window: window.__ORVEX__.window.label, event: 'e2e-un', payload: 2 });
    await window.__ORVEX__.invoke('echo', {});
    return got;
  }`);
  assert.deepEqual(r, { ok: ['one:1', 'two:1', 'two:2'] });
});

test('bad bridge input is refused and the shell keeps running', async () => {
  await app.switchTo('splashscreen');
  const refused = await app.run(`async () => {
    const O = window.__ORVEX__;
    const post = (v) => window.webkit.messageHandlers.orvex.postMessage(v);
    const out = {};
    const tries = {
      notJson: () => O.postRaw('{"cmd": "echo",'),
      noCmd: () => O.postRaw('{"a": 1}'),
      cmdNotText: () => O.postRaw('{"cmd": 7}'),
      notObject: () => O.postRaw('["echo"]'),
      severalMegabytes: () => O.invoke('echo', { blob: 'x'.repeat(5 * 1024 * 1024) }),
      noToken: () => post('{"cmd":"echo"}'),
      wrongToken: () => post(['0123456789abcdef0123456789abcdef', '{"cmd":"echo"}']),
      // A shell operation whose argument has the wrong kind is answered, not a crash.
      readDirFlagNotBool: () => O.postRaw('{"cmd":"orvex:shell","op":"fs.readDir","path":"/tmp","recursive":"yes"}'),
    };
    for (const [k, f] of Object.entries(tries)) {
      try { out[k] = { ok: await f() }; } catch (e) { out[k] = { err: String(e && e.message || e) }; }
    }
    return out;
  }`);
  assert.deepEqual(refused.ok, {
    notJson: { err: 'bridge message refused: not JSON' },
    noCmd: { err: 'bridge message refused: no "cmd"' },
    cmdNotText: { err: 'bridge message refused: no "cmd"' },
    notObject: { err: 'bridge message refused: not a JSON object' },
    severalMegabytes: { err: 'bridge message refused: larger than 2097152 bytes' },
    noToken: { err: 'bridge message refused: unknown sender' },
    wrongToken: { err: 'bridge message refused: unknown sender' },
    readDirFlagNotBool: { ok: '{"err":"internal error: [json.exception.type_error.302] type must be boolean, but is string"}' },
  });

  // A frame of another origin inside our page gets no bridge, and the handler refuses it.
  const frame = await app.run(`() => new Promise((resolve) => {
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    const f = document.createElement('iframe');
    f.src = 'data:text/html,' + encodeURIComponent(\`<script>
      const bridge = typeof window.__ORVEX__;
      window.webkit.messageHandlers.orvex.postMessage(['x', '{"cmd":"echo"}'])
        .then((v) => parent.postMessage({ bridge, answer: v }, '*'),
              (e) => parent.postMessage({ bridge, refused: e.message }, '*'));
    </scr\` + \`ipt>\`);
    document.body.appendChild(f);
  })`);
  assert.deepEqual(frame.ok, { bridge: 'undefined', refused: 'bridge message refused: unknown sender' });

  // A top-level page of another origin never gets into one of our windows, not even by the
  // driver's own navigation: the window keeps its page.
  await app.driver.get('data:text/html,<p>elsewhere</p>').catch(() => {});
  assert.equal(await app.driver.getCurrentUrl(), 'orvex://localhost/splashscreen');
  await app.driver.get('orvex://localhost/splashscreen');
  assert.deepEqual(await app.call('echo', { still: 'here' }), { ok: { still: 'here' } });
  assert.equal(app.exitCode(), undefined, 'the shell still runs');
});

test('shell operations: files, folders, paths, version, command-line matches', async () => {
  const fixture = path.join(app.home.root, 'fixture');
  fs.mkdirSync(path.join(fixture, 'sub', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(fixture, 'text.txt'), 'Grüße\n');
  fs.writeFileSync(path.join(fixture, 'bytes.bin'), Buffer.from([0, 1, 127, 128, 255]));
  fs.writeFileSync(path.join(fixture, 'sub', 'a.orvex'), '{}');
  fs.writeFileSync(path.join(fixture, 'sub', 'deeper', 'b.txt'), 'b');
  fs.symlinkSync(fixture, path.join(fixture, 'sub', 'loop'));
  // The file system's own order, as readdir gives it.
  const order = (dir) => JSON.parse(spawnSync('/usr/bin/python3', ['-c', 'import os,sys,json;print(json.dumps(os.listdir(sys.argv[1])))', dir], { encoding: 'utf8' }).stdout);

  await app.switchTo('main');
  const r = await app.run(`async (dir) => {
    const O = window.__ORVEX__;
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    return {
      exists: [await O.fs.exists(dir + '/text.txt'), await O.fs.exists(dir + '/none')],
      text: await O.fs.readTextFile(dir + '/text.txt'),
      bytes: Array.from(await O.fs.readBinaryFile(dir + '/bytes.bin')),
      flat: await O.fs.readDir(dir),
      deep: await O.fs.readDir(dir + '/sub', { recursive: true }),
      dirAsFile: await settle(O.fs.readTextFile(dir + '/sub')),
      fileAsDir: await settle(O.fs.readDir(dir + '/text.txt')),
      missing: await settle(O.fs.readTextFile(dir + '/none')),
      join: await O.path.join('/a/b', '..', 'c//d/', './e'),
      joinOne: await O.path.join('/x/./y/'),
      ext: await O.path.extname(dir + '/sub/a.orvex'),
      noExt: await settle(O.path.extname(dir + '/sub')),
      dotFile: await settle(O.path.extname('/home/u/.bashrc')),
      local: await O.path.localDataDir(),
      temp: await O.path.tempDir(),
      sep: O.path.sep,
      version: await O.app.getVersion(),
      matches: await O.cli.getMatches(),
      granted: [await O.notification.isPermissionGranted(), await O.notification.requestPermission(), O.notification.send({ title: 'Orvex Launcher', body: 'x' })],
    };
  }`, fixture);
  const got = r.ok;
  assert.deepEqual(got.exists, [true, false]);
  assert.equal(got.text, 'Grüße\n');
  assert.deepEqual(got.bytes, [0, 1, 127, 128, 255]);
  const entry = (name, dir = fixture) => path.join(dir, name);
  assert.deepEqual(got.flat.map((e) => e.name), order(fixture));
  assert.deepEqual(got.flat.find((e) => e.name === 'sub'), { path: entry('sub'), name: 'sub', children: [] });
  assert.deepEqual(got.flat.find((e) => e.name === 'text.txt'), { path: entry('text.txt'), name: 'text.txt' });
  const sub = path.join(fixture, 'sub');
  assert.deepEqual(got.deep.map((e) => e.name), order(sub));
  assert.deepEqual(got.deep.find((e) => e.name === 'deeper'), {
    path: entry('deeper', sub), name: 'deeper', children: [{ path: path.join(sub, 'deeper', 'b.txt'), name: 'b.txt' }],
  });
  assert.deepEqual(got.deep.find((e) => e.name === 'loop'), { path: entry('loop', sub), name: 'loop', children: [], isSymlink: true }, 'a link is marked and not followed');
  assert.match(got.dirAsFile.err, /Is a directory \(os error 21\)/);
  assert.match(got.fileAsDir.err, /Not a directory \(os error 20\)/);
  assert.match(got.missing.err, /No such file or directory \(os error 2\)/);
  assert.equal(got.join, '/a/c/d/e');
  assert.equal(got.joinOne, '/x/y');
  assert.equal(got.ext, 'orvex');
  assert.deepEqual(got.noExt, { err: 'the path has no extension' });
  assert.deepEqual(got.dotFile, { err: 'the path has no extension' });
  assert.equal(got.local, app.home.XDG_DATA_HOME);
  assert.equal(path.dirname(got.temp), app.home.TMPDIR);
  assert.equal(got.sep, '/');
  assert.equal(got.version, '0.2.8');
  // --automation went to the shell; the unknown switch is ignored.
  assert.deepEqual(got.matches, { args: { skipUpdate: { value: true, occurrences: 1 } }, subcommand: null });
  assert.deepEqual(got.granted, [true, 'granted', null]);
});

test('window operations: set size, hide and show from another thread, a drag region moves the window', async () => {
  await app.switchTo('splashscreen');
  const before = app.windowState().find((w) => w.mapped);
  // Press inside the drag region, move, release: the window follows the pointer.
  app.display.xdotool(['mousemove', String(before.x + 200), String(before.y + 300)]);
  app.display.xdotool(['mousedown', '1']);
  // The move starts once the page's press has gone through the bridge: move until it follows.
  const target = [before.x + 140, before.y + 260].map(String);
  await waitFor(() => {
    app.display.xdotool(['mousemove', ...target]);
    return app.windowState().find((w) => w.mapped && w.x !== before.x);
  }, { what: 'the window to follow the pointer', timeoutMs: 5000 }).catch(() => undefined);
  app.display.xdotool(['mouseup', '1']);
  const moved = app.windowState().find((w) => w.mapped);
  assert.notDeepEqual([moved.x, moved.y], [before.x, before.y], 'dragging the region moved the window');

  await app.run('() => window.__ORVEX__.window.setSize({ width: 500, height: 420 })');
  await waitFor(() => app.windowState().find((w) => w.mapped && w.width === 500 && w.height === 420), { what: 'the new size' });
  assert.deepEqual((await app.run('() => window.__ORVEX__.window.innerSize()')).ok, { width: 500, height: 420 });

  assert.deepEqual(await app.call('show', { window: 'main' }), { ok: true });
  await waitFor(() => app.windowState().filter((w) => w.mapped).length === 2, { what: 'main on screen' });
  await app.switchTo('main');
  await app.run('() => window.__ORVEX__.window.hide()');
  await waitFor(() => app.windowState().filter((w) => w.mapped).length === 1, { what: 'main hidden' });
  assert.deepEqual(await app.call('show', { window: 'nowhere' }), { ok: false });
});

// No window manager here: GTK applies a new size only once the X server has confirmed it. Centring
// right after a resize (the interface does so after the login) goes by the size asked for.
test('window.center right after window.setSize centres the window by its new size', async () => {
  await app.switchTo('splashscreen');
  for (const [width, height] of [[700, 300], [320, 640]]) {
    await app.run(`async () => {
      const w = window.__ORVEX__.window;
      await Promise.all([w.setSize({ width: ${width}, height: ${height} }), w.center()]);
    }`);
    await waitFor(() => app.windowState().find((w) => w.mapped && w.width === width && w.height === height), { what: `the size ${width}x${height}` });
    const win = app.windowState().find((w) => w.mapped);
    assert.deepEqual([win.x, win.y], [(1280 - width) / 2, (1024 - height) / 2], `${width}x${height} centred on the 1280x1024 screen`);
  }
});

// Decided before any request: a closed port (as offline), an address that takes the connection
// and never answers, and one that answers all go to the browser at once, nothing reaches them,
// and the window keeps its page and bridge. A frame inside the page still loads from outside.
test('navigation: the window never leaves orvex://localhost; an outside address goes to the browser', async () => {
  const requests = [];
  const answering = http.createServer((req, res) => {
    requests.push(req.url);
    res.setHeader('content-type', 'text/html');
    res.end('<title>outside</title><p>an outside page</p>');
  });
  const connections = [];
  const silent = net.createServer((socket) => connections.push(socket));
  const closed = net.createServer();
  const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  await Promise.all([listen(answering), listen(silent), listen(closed)]);
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  try {
    await app.switchTo('main');
    const cases = [
      `http://127.0.0.1:${closedPort}/closed-port`,
      `http://127.0.0.1:${silent.address().port}/never-answers`,
      `http://127.0.0.1:${answering.address().port}/outside-page`,
    ];
    for (const outside of cases) {
      await app.driver.executeScript('setTimeout(() => { location.assign(arguments[0]) }, 0)', outside);
      await waitFor(() => fs.existsSync(browserLog) && fs.readFileSync(browserLog, 'utf8').includes(`${outside}\n`), {
        timeoutMs: 5000,
        what: `${outside} in the browser`,
      });
      assert.equal(await app.run('() => location.href').then((r) => r.ok), 'orvex://localhost/login', outside);
      assert.deepEqual(await app.call('echo', { still: 'bridged' }), { ok: { still: 'bridged' } }, outside);
    }
    assert.deepEqual(requests, [], 'no request reached the outside page');
    assert.equal(connections.length, 0, 'no connection reached the silent server');

    const framed = `http://127.0.0.1:${answering.address().port}/framed`;
    const loaded = await app.run(`(src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.onload = () => { f.remove(); resolve(location.href); };
      f.src = src;
      document.body.appendChild(f);
    })`, framed);
    assert.equal(loaded.ok, 'orvex://localhost/login');
    assert.deepEqual(requests, ['/framed'], 'the frame loaded from outside');
  } finally {
    for (const socket of connections) socket.destroy();
    answering.close();
    silent.close();
  }
});

test('open dialogs answer paths or null; dropped files reach the window they were dropped on', async () => {
  const dir = path.join(app.home.root, 'dialog');
  fs.mkdirSync(dir, { recursive: true });
  const scenario = path.join(dir, 'Küste.orvex');
  fs.writeFileSync(scenario, '{}');
  await app.switchTo('splashscreen');
  const d = app.display;
  const answer = async (options, keys) => {
    await app.driver.executeScript('window.__dialog = window.__ORVEX__.dialog.open(arguments[0]).then((v) => ({ ok: v }), (e) => ({ err: e }))', options);
    const id = await waitFor(() => d.xdotool(['search', '--onlyvisible', '--name', `^${options.title}$`], { allowFail: true }).trim().split('\n').pop() || undefined, { what: 'the dialog' });
    d.xdotool(['windowfocus', '--sync', id]);
    d.xdotool(['key', '--delay', '100', ...keys]);
    return app.run('() => window.__dialog');
  };
  assert.deepEqual(await answer({ directory: true, title: 'E2E Ordner', defaultPath: dir }, ['Escape']), { ok: { ok: null } });
  assert.deepEqual(await answer({ directory: true, title: 'E2E Ordner', defaultPath: dir }, ['Return']), { ok: { ok: dir } });
  assert.deepEqual(
    await answer({ multiple: true, title: 'E2E Dateien', defaultPath: scenario, filters: [{ name: 'orvex-file', extensions: ['orvex'] }] }, ['Return']),
    { ok: { ok: [scenario] } },
  );

  // Files dragged in from another program: the page stays where it is and gets their paths.
  await app.record('orvex://file-drop');
  await app.switchTo('main');
  await app.record('orvex://file-drop');
  await app.switchTo('splashscreen');
  const target = app.windowState().find((w) => w.mapped);
  const source = spawn(path.join(buildDir(), 'orvex_drag_source'), ['20', '20', scenario, dir], { env: { ...process.env, ...d.env }, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await new Promise((resolve) => source.stdout.once('data', resolve));
    d.xdotool(['mousemove', '50', '50', 'mousedown', '1']);
    for (let i = 1; i <= 10; i++) d.xdotool(['mousemove', String(50 + ((target.x + 200 - 50) * i) / 10), String(50 + ((target.y + 200 - 50) * i) / 10)]);
    await waitFor(async () => {
      d.xdotool(['mousemove', String(target.x + 201), String(target.y + 201)]);
      return (await app.events('orvex://file-drop')).length > 0 || undefined;
    }, { what: 'the drop', timeoutMs: 1500 }).catch(() => undefined);
    d.xdotool(['mouseup', '1']);
    const drops = await waitFor(async () => { const e = await app.events('orvex://file-drop'); return e.length ? e : undefined; }, { what: 'the file-drop event' });
    assert.deepEqual(drops.map((e) => [e.event, e.windowLabel, e.payload]), [['orvex://file-drop', 'splashscreen', [scenario, dir]]]);
    assert.equal(await app.driver.getCurrentUrl(), 'orvex://localhost/splashscreen', 'the page did not navigate to the file');
  } finally {
    source.kill();
  }
  await app.switchTo('main');
  await app.call('echo');
  assert.deepEqual(await app.events('orvex://file-drop'), [], 'the other window got nothing');
});

test('closing windows: a hidden main keeps the shell running; the last window gone ends it with 0', async () => {
  await app.switchTo('splashscreen');
  await app.run('() => { window.__ORVEX__.window.close(); }');
  await app.switchTo('main');
  assert.deepEqual(await app.call('exists', { window: 'splashscreen' }), { ok: false });
  assert.deepEqual(await app.call('exists', { window: 'main' }), { ok: true });
  assert.equal(app.exitCode(), undefined);
  // The answer may not come back: the process ends with the window.
  await app.driver.executeScript('window.__ORVEX__.window.close(); return null').catch(() => {});
  assert.equal(await app.exited(), 0);
});

test('the splash window of the real interface, saved as a picture', async () => {
  const ui = await Launcher.start({ binary: host(), args: ['--real-ui'] });
  try {
    await ui.switchTo('splashscreen');
    await waitFor(() => ui.driver.executeScript('return document.readyState === "complete" && document.querySelector("#app") && document.querySelector("#app").children.length > 0'), { what: 'the interface' });
    // Let the interface finish its first paint (fonts, images) before the picture is taken.
    await ui.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500)));');
    const splash = ui.windowState().find((w) => w.mapped);
    const file = ui.display.screenshot(path.join(artifactsDir(), 'splash.png'), splash);
    const deviation = Number(ui.display.x('identify', ['-format', '%[fx:standard_deviation]', file]));
    assert.ok(deviation > 0.01, 'the picture shows a page, not a blank window');
    console.log(`screenshot of the splash window saved to ${file}`);
  } finally {
    await ui.close();
  }
});
