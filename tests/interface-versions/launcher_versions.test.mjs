// The real launcher, its web helper and the testbed: log in, download a product version through the
// web helper, start the product from the side bar, see it running, end it from the tray menu.
// Screenshots of the version page and of the running product land in the artifacts folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Launcher, By, waitFor, artifactsDir } from '../e2e/lib/harness.mjs';
import { dialogButton, logIn as logInWith, present, startTestbed } from '../e2e/lib/interface.mjs';

const ACCOUNT = { email: 'tester@orvex.test', password: 'Tester-2026' };
const TRAY_APP = 'orvex-launcher';  // the program's name, whatever its file is called

async function screenshot(app, name) {
  const file = path.join(artifactsDir(), 'interface', `${name}.png`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  return file;
}

const js = (app, script, ...args) => app.driver.executeScript(script, ...args);
const textOf = (app, css) => js(app, 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css);
const snapshot = async (app, store) => JSON.parse((await js(app, 'return sessionStorage.getItem(arguments[0])', store)) || '{}');
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
};
const centre = (item) => [item.x + (item.width >> 1), item.y + (item.height >> 1)];

const logIn = (app) => logInWith(app, ACCOUNT);

// The settings' addresses: the interface calls 18710, the web helper downloads from 18711 only.
const DOWNLOAD_SERVER = 'http://127.0.0.1:18711';
const switches = (change) =>
  fetch(`${DOWNLOAD_SERVER}/testbed/switches`, { method: 'POST', body: JSON.stringify(change) }).then((r) => r.json());

test('download a version, start it, see it running, end it from the tray', { timeout: 240_000 }, async () => {
  const { child: testbed } = await startTestbed({ productPort: 18710, downloadPort: 18711 });
  let app;
  let pid;
  try {
    app = await Launcher.start({ args: ['--skipUpdate'], tray: true, accessibility: true });
    const dataHome = app.home.XDG_DATA_HOME;
    await logIn(app);

    // The catalogue: nothing installed, the newest release is the default.
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Herunterladen', { what: 'the main button' });
    assert.match(await textOf(app, '#default-version'), /Orvex 1\.10\.0/);
    const versionsTab = await app.driver.findElement(By.xpath("//nav/button[normalize-space()='Versionen']"));
    await versionsTab.click();
    await waitFor(async () => (await js(app, "return document.querySelectorAll('#version-list .version-row').length")) === 3, {
      what: 'the version rows',
    });
    const titles = await js(app, "return [...document.querySelectorAll('#version-list .version-title')].map((e) => e.textContent)");
    assert.deepEqual(titles, ['1.10.0', '1.9.4', '1.8.2']);

    // Download 1.10.0 from its row through the web helper.
    await app.driver.findElement(By.css('#version-list .version-row .combo-main')).click();
    await waitFor(() => present(app, '#myModal'), { what: 'the download question' });
    const folder = path.join(dataHome, 'Velmora', 'Orvex', '1.10.0');
    assert.match(await textOf(app, '#myModal'), new RegExp(`Möchtest du die Version 1\\.10\\.0 an dem Pfad ${folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} herunterladen\\?`));
    await dialogButton(app, 'Ok').click();
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Starten', { what: 'the finished download', timeoutMs: 90000 });
    assert.ok(fs.existsSync(path.join(folder, 'orvex_manifest.json')), 'the installation has its manifest');
    assert.ok(fs.existsSync(path.join(folder, 'Orvex.exe')), 'the installation has the product');
    assert.equal(await js(app, "return localStorage.getItem('local-path-1.10.0')"), folder);
    assert.equal(await js(app, "return localStorage.getItem('current-download-dir')"), null);
    assert.equal(await textOf(app, '#version-list .version-row .combo-main'), 'Starten');
    // The webview paints on its own schedule: give it a moment before the picture.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await screenshot(app, 'versions-installed');

    // Start it from the side bar: the product runs with the user's token.
    await app.driver.findElement(By.css('#main-button')).click();
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Ist aktiv', { what: 'the running product' });
    pid = (await snapshot(app, 'versionStore')).running_version?.pid;
    assert.ok(pid > 0 && alive(pid), 'the product process runs');
    const started = path.join(dataHome, 'Orvex', 'last-start.json');
    await waitFor(() => fs.existsSync(started), { what: 'the product to record its start' });
    assert.match(fs.readFileSync(started, 'utf8'), /tester@orvex\.test/);
    assert.equal(await textOf(app, '#version-list .version-row .combo-main'), 'Ist aktiv');
    // The product's window opens over the tray host in the corner: move it aside.
    const d = app.display;
    const productWindows = await waitFor(
      () => d.xdotool(['search', '--onlyvisible', '--pid', String(pid)], { allowFail: true }).trim().split('\n').filter(Boolean).slice(0, 1)[0],
      { what: 'the product window' },
    ).catch(() => undefined);
    if (productWindows) d.xdotool(['windowmove', productWindows, '860', '760'], { allowFail: true });
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await screenshot(app, 'product-running-page');
    d.screenshot(path.join(artifactsDir(), 'interface', 'product-running.png'));

    // The running check offers ending it in the tray; "Orvex beenden" ends the product.
    d.clickTray(3);
    const menus = await waitFor(() => { const m = d.menus(TRAY_APP); return m.length ? m : undefined; }, { what: 'the tray menu' });
    const item = menus.flat().find((i) => i.name === 'Orvex beenden');
    assert.ok(item, `the tray menu offers "Orvex beenden": ${JSON.stringify(menus)}`);
    d.clickAt(...centre(item));
    await waitFor(() => !alive(pid), { what: 'the product to end' });
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Starten', { what: 'the launcher to notice the end' });

    const token = (await snapshot(app, 'userStore')).user?.token;
    assert.ok(token, 'the user store holds a token');
    const log = fs.readFileSync(app.logFile, 'utf8');
    assert.match(log, /start instance: ,/);
    assert.ok(!log.includes(token), 'the token is not in the launcher log');
  } finally {
    if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
    await app?.close();
    testbed.kill('SIGTERM');
    await testbed.exited;
  }
});

// The web helper processes below the launcher.
const helperPids = (app) =>
  app.processTree().filter((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('VelmoraWebHelper.exe');
    } catch {
      return false;
    }
  });
const savedBytes = (folder) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(folder, 'download_info.json'), 'utf8')).BytesWritten ?? 0;
  } catch {
    return 0;
  }
};
const logCount = (app, text) => fs.readFileSync(app.logFile, 'utf8').split(text).length - 1;

// Downloads the default (1.10.0) from the side bar on a slow download server, until some bytes
// are saved; answers the download folder.
async function startSlowDownload(app) {
  // Slow enough (about 12 s for the file over four connections) that a loaded machine still
  // reaches the pause or the kill before the download ends on its own.
  await switches({ throttle: 15000 });
  await waitFor(async () => (await textOf(app, '#main-button')) === 'Herunterladen', { what: 'the main button' });
  await app.driver.findElement(By.css('#main-button')).click();
  await waitFor(() => present(app, '#myModal'), { what: 'the download question' });
  await dialogButton(app, 'Ok').click();
  const folder = path.join(app.home.XDG_DATA_HOME, 'Velmora', 'Orvex', '1.10.0');
  await waitFor(() => savedBytes(folder) > 0, { what: 'the first saved bytes', timeoutMs: 30000 });
  return folder;
}

// A logged-in launcher beside the testbed; its log's helper lines are printed when `body` fails.
async function withLoggedInLauncher(body) {
  const { child: testbed } = await startTestbed({ productPort: 18710, downloadPort: 18711 });
  let app;
  try {
    app = await Launcher.start({ args: ['--skipUpdate'] });
    await logIn(app);
    await body(app);
  } catch (error) {
    if (app) console.log(fs.readFileSync(app.logFile, 'utf8').split('\n').filter((l) => /request|loop|helper/i.test(l)).slice(-60).join('\n'));
    throw error;
  } finally {
    await app?.close();
    await switches({ throttle: 0 }).catch(() => {});
    testbed.kill('SIGTERM');
    await testbed.exited;
  }
}

test('the web helper killed mid-download: the download rests paused and a continue finishes it', { timeout: 240_000 }, () =>
  withLoggedInLauncher(async (app) => {
    const folder = await startSlowDownload(app);
    const helpers = helperPids(app);
    assert.equal(helpers.length, 1, 'one web helper runs');
    process.kill(helpers[0], 'SIGKILL');

    await waitFor(async () => (await textOf(app, '#main-button')) === 'Ist pausiert', { what: 'the paused download', timeoutMs: 30000 });
    assert.equal((await snapshot(app, 'helperStore')).helperIsRunning, false);
    assert.ok(await present(app, '#continue-button'), 'the download can be continued');
    assert.ok(fs.existsSync(path.join(folder, 'download_info.json')), 'the saved state stays');

    await switches({ throttle: 0 });
    await app.driver.findElement(By.css('#continue-button')).click();
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Starten', { what: 'the finished download', timeoutMs: 90000 });
    assert.ok(fs.existsSync(path.join(folder, 'orvex_manifest.json')), 'the installation has its manifest');
    assert.ok(logCount(app, 'fn: start web helper') >= 2, 'a fresh helper was started');
    assert.equal(logCount(app, 'Event: downloadProcessFinished'), 1);
  }));

test('pause and continue in quick succession: one loop, one completion notice', { timeout: 240_000 }, () =>
  withLoggedInLauncher(async (app) => {
    const folder = await startSlowDownload(app);
    await waitFor(() => present(app, '#pause-button'), { what: 'the pause button' });
    await app.driver.findElement(By.css('#pause-button')).click();
    await waitFor(() => present(app, '#continue-button'), { what: 'the continue button', timeoutMs: 10000 });
    await app.driver.findElement(By.css('#continue-button')).click();
    await switches({ throttle: 0 });
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Starten', { what: 'the finished download', timeoutMs: 30000 });
    assert.ok(fs.existsSync(path.join(folder, 'orvex_manifest.json')), 'the installation has its manifest');
    // A second loop would take the completion again from the next helper it starts.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(logCount(app, 'Event: downloadProcessFinished'), 1);
    assert.equal(await present(app, '#myModal'), false, 'no failure dialog');
  }));

test('the web helper killed while it rests after a cancel: the next download starts a new one', { timeout: 240_000 }, () =>
  withLoggedInLauncher(async (app) => {
    await startSlowDownload(app);
    await waitFor(() => present(app, '#cancel-button'), { what: 'the cancel button' });
    await app.driver.findElement(By.css('#cancel-button')).click();
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Herunterladen', { what: 'the cancelled download', timeoutMs: 30000 });
    // The helper stays up after a cancel; killed now, the relay learns of it only at the next request.
    const helpers = helperPids(app);
    assert.equal(helpers.length, 1, 'the helper rests');
    process.kill(helpers[0], 'SIGKILL');
    await waitFor(() => helperPids(app).length === 0, { what: 'the end of the helper' });

    await switches({ throttle: 0 });
    await app.driver.findElement(By.css('#main-button')).click();
    await waitFor(() => present(app, '#myModal'), { what: 'the download question' });
    await dialogButton(app, 'Ok').click();
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Starten', { what: 'the finished download', timeoutMs: 90000 });
    assert.ok(logCount(app, 'fn: start web helper') >= 2, 'a fresh helper was started');
    assert.equal(logCount(app, 'Download request failed'), 0);
    assert.equal(logCount(app, 'Event: downloadProcessFinished'), 1);
  }));

test('a reload right after the download question: the page and the disk agree, and the next download runs', { timeout: 240_000 }, () =>
  withLoggedInLauncher(async (app) => {
    await waitFor(async () => (await textOf(app, '#main-button')) === 'Herunterladen', { what: 'the main button' });
    // A page reloaded in the launcher's first second takes nothing back (the start-up flag is
    // set then): the reload below is one of a running launcher.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await app.driver.findElement(By.css('#main-button')).click();
    await waitFor(() => present(app, '#myModal'), { what: 'the download question' });
    // The page goes as soon as the download is claimed (its snapshot says so), before the reply:
    // the request waits for the helper's start, or the helper has it.
    await js(
      app,
      `[...document.querySelectorAll('#myModal button')].find((b) => b.textContent.trim() === 'Ok').click()
      const claimed = () => JSON.parse(sessionStorage.getItem('versionStore') || '{}').isDownloading === true
      const poll = setInterval(() => { if (claimed()) { clearInterval(poll); location.reload() } }, 1)`,
    );
    const folder = path.join(app.home.XDG_DATA_HOME, 'Velmora', 'Orvex', '1.10.0');
    const settled = async () => {
      const label = await textOf(app, '#main-button');
      const disabled = await js(app, "const b = document.querySelector('#main-button'); return b ? b.disabled : null");
      return (label === 'Herunterladen' || label === 'Starten') && disabled === false ? label : undefined;
    };
    const label = await waitFor(settled, { what: 'the page after the reload', timeoutMs: 90000 });
    assert.equal(label === 'Starten', fs.existsSync(path.join(folder, 'orvex_manifest.json')), `"${label}" as the disk has it`);
    if (label === 'Herunterladen') {
      await app.driver.findElement(By.css('#main-button')).click();
      await waitFor(() => present(app, '#myModal'), { what: 'the download question again' });
      await dialogButton(app, 'Ok').click();
      await waitFor(async () => (await textOf(app, '#main-button')) === 'Starten', { what: 'the finished download', timeoutMs: 90000 });
    }
    assert.ok(fs.existsSync(path.join(folder, 'orvex_manifest.json')), 'the installation has its manifest');
    assert.ok(logCount(app, 'Event: downloadProcessFinished') <= 1, 'one download finished');
  }));
