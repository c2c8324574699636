// Pieces the end-to-end tests of the interface share: the testbed servers and window switching.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { By, waitFor, buildDir } from './harness.mjs';

// Starts the testbed's servers; port 0 lets the system choose. Resolves once they are ready, with
// the child and the product server's address.
export function startTestbed({ productPort = 0, downloadPort = 0 } = {}) {
  const bin = path.join(buildDir(), 'testbed', 'orvex-testbed');
  const data = path.join(buildDir(), 'testbed', 'data');
  const child = spawn(bin, ['--data', data, '--product-port', String(productPort), '--download-port', String(downloadPort)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      const m = /product server (http:\/\/\S+)/.exec(out);
      if (m && out.includes('ready')) resolve({ child, url: m[1], exited: child.exited });
    });
    child.on('exit', (code) => reject(new Error(`testbed ended with ${code}: ${out}`)));
  });
}

// The splash window closes while the harness walks the window list: try again until it is gone.
export function switchToWindow(app, label, timeoutMs) {
  return waitFor(
    async () => {
      try {
        await app.switchTo(label);
        return true;
      } catch (error) {
        if (error.name === 'NoSuchWindowError') return false;
        throw error;
      }
    },
    timeoutMs ? { what: `window ${label}`, timeoutMs } : { what: `window ${label}` },
  );
}

export const present = async (app, css) => (await app.driver.findElements(By.css(css))).length > 0;
// A button of the interface's dialog, by its label.
export const dialogButton = (app, label) =>
  app.driver.findElement(By.xpath(`//div[@id='myModal']//button[normalize-space()='${label}']`));

// Logs in on the main window's login page with a testbed account and declines the consent
// question that follows.
export async function logIn(app, account) {
  await switchToWindow(app, 'main', 30000);
  await waitFor(() => present(app, '#login-email'), { what: 'the login page', timeoutMs: 30000 });
  await app.driver.findElement(By.css('#login-email')).sendKeys(account.email);
  await app.driver.findElement(By.css('#login-password')).sendKeys(account.password);
  await app.driver.findElement(By.css('#login-button')).click();
  await waitFor(() => present(app, '#myModal'), { what: 'the consent question' });
  await dialogButton(app, 'Nein').click();
  await waitFor(async () => !(await present(app, '#myModal')), { what: 'the dialog to close' });
}
