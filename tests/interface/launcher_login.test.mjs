// The real launcher with its embedded interface against the testbed: splash page -> login page ->
// login with a testbed account -> main layout. Screenshots of each page land in the artifacts folder.
//
// The interface is built to call the product server at 127.0.0.1:18710. A small relay listens
// there and forwards to the testbed, holding the launcher-update check until the splash page has
// been photographed, so the test decides when the splash window may close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Launcher, By, waitFor, artifactsDir } from '../e2e/lib/harness.mjs';
import { present, startTestbed, switchToWindow } from '../e2e/lib/interface.mjs';

const PRODUCT_PORT = 18710;
const ACCOUNT = { email: 'tester@orvex.test', password: 'Tester-2026', firstName: 'Tina' };

// Forwards every request to the testbed; requests whose path starts with `holdPrefix` wait for
// release().
async function startRelay(target, holdPrefix) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const seen = [];
  const server = http.createServer(async (req, res) => {
    seen.push(`${req.method} ${req.url}`);
    if (req.url.startsWith(holdPrefix)) await released;
    const upstream = http.request(new URL(req.url, target), { method: req.method, headers: req.headers }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(PRODUCT_PORT, '127.0.0.1', resolve);
  });
  return { seen, release, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function screenshot(app, name) {
  const file = path.join(artifactsDir(), 'interface', `${name}.png`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  return file;
}

const text = (app, css) => app.driver.findElement(By.css(css)).getText();

test('splash, login with a testbed account, main layout', { timeout: 120_000 }, async () => {
  const testbed = await startTestbed();
  const relay = await startRelay(testbed.url, '/api/version/launcher/update-status/');
  let app;
  try {
    app = await Launcher.start({ args: [] });

    await app.switchTo('splashscreen');
    await waitFor(() => relay.seen.some((r) => r.startsWith('GET /api/version/launcher/update-status/0.2.8')), {
      what: 'the launcher-update check',
    });
    assert.match(await text(app, '#splashscreen'), /Bitte warten/);
    await screenshot(app, 'splashscreen');
    relay.release();

    await switchToWindow(app, 'main');
    await waitFor(() => present(app, '#login-email'), { what: 'the login page' });
    assert.equal(await app.driver.executeScript('return location.pathname'), '/login');
    // The shipped build keeps the webview's context menu closed.
    assert.equal(await app.driver.executeScript("return document.querySelector('.gradient').getAttribute('oncontextmenu')"), 'return false');
    await waitFor(async () => (await text(app, '#launcher-version')).includes('0.2.8'), { what: 'the version line' });
    await screenshot(app, 'login');

    await app.driver.findElement(By.css('#login-email')).sendKeys(ACCOUNT.email);
    await app.driver.findElement(By.css('#login-password')).sendKeys(ACCOUNT.password);
    await app.driver.findElement(By.css('#login-button')).click();
    await waitFor(() => present(app, '#content-page'), { what: 'the main layout' });

    // The main layout asks for the error-report consent once; the answer "Nein" is stored.
    await waitFor(() => present(app, '#myModal'), { what: 'the consent question' });
    await screenshot(app, 'main-consent');
    const deny = await app.driver.findElement(By.xpath("//div[@id='myModal']//button[normalize-space()='Nein']"));
    await deny.click();
    await waitFor(async () => !(await present(app, '#myModal')), { what: 'the dialog to close' });
    await waitFor(
      async () => (await app.driver.executeScript("return localStorage.getItem('send-error-reports')")) === 'false',
      { what: 'the stored answer' },
    );

    const nav = await app.driver.findElements(By.css('nav > button'));
    const labels = await Promise.all(nav.map((b) => b.getText()));
    assert.deepEqual(labels.map((l) => l.trim().toUpperCase()), ['ORVEX', 'VERSIONEN', 'TESTER', 'LAGEN']);
    await screenshot(app, 'main');

    // The page console reached the launcher log, the user's token did not.
    const token = await app.driver.executeScript(
      "return JSON.parse(sessionStorage.getItem('userStore') || '{}').user?.token",
    );
    assert.ok(token, 'the user store holds a token');
    const log = fs.readFileSync(app.logFile, 'utf8');
    assert.match(log, /set user value in user store to,\[object Object\]/);
    assert.ok(!log.includes(token), 'the token is not in the log');
    assert.ok(!log.includes(ACCOUNT.password), 'the password is not in the log');
  } finally {
    await app?.close();
    await relay.close();
    testbed.child.kill('SIGTERM');
    await testbed.exited;
  }
});
