// Pieces the end-to-end tests of the interface share: the testbed servers and window switching.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { waitFor, buildDir } from './harness.mjs';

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
