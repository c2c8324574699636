// Start-up benchmark: for the launcher and for a bare two-window WebKitGTK program, in the same run,
// the time from exec to the splash page's load event and the idle PSS of the whole process tree.
// Both are started by WebKitWebDriver in automation mode under one private Xvfb; each run gets fresh
// per-user folders. Prints medians and the launcher/bare ratios.
//   ORVEX_BUILD_DIR=<build> node bench/startup/run.mjs [rounds]
import path from 'node:path';
import { Display, Launcher, buildDir } from '../../tests/e2e/lib/harness.mjs';

const rounds = Number(process.argv[2] || 5);
const idleMs = 5000;
const subjects = [
  { name: 'launcher', binary: path.join(buildDir(), 'Orvex Launcher.exe'), appName: 'Orvex Launcher' },
  { name: 'bare', binary: path.join(buildDir(), 'bench_bare_webview'), appName: 'Bare WebView' },
];

async function measure(display, subject) {
  const run = await Launcher.start({ binary: subject.binary, appName: subject.appName, display });
  try {
    // A session starts on the visible window: the splash page.
    const [where, loadAt] = await run.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      // Navigation timing in epoch milliseconds (pages given as text have no navigation entry).
      const poll = () => {
        if (performance.timing.loadEventStart > 0) done([location.pathname, performance.timing.loadEventStart]);
        else setTimeout(poll, 5);
      };
      poll();`);
    if (where !== '/splashscreen') throw new Error(`${subject.name}: the session started on ${where}`);
    const loadMs = loadAt - run.startedAt;
    await new Promise((r) => setTimeout(r, idleMs));
    return { loadMs, pssKiB: run.pssKiB(), processes: run.processTree().length };
  } finally {
    await run.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const display = await Display.start();
const results = Object.fromEntries(subjects.map((s) => [s.name, []]));
try {
  for (let i = 0; i < rounds; i++) {
    for (const s of subjects) results[s.name].push(await measure(display, s));
  }
} finally {
  await display.stop();
}
const row = (label, key, fmt) => {
  const l = median(results.launcher.map((r) => r[key]));
  const b = median(results.bare.map((r) => r[key]));
  console.log(`${label.padEnd(26)}${fmt(l).padStart(12)}${fmt(b).padStart(12)}${(l / b).toFixed(2).padStart(10)}`);
};
console.log(`start-up benchmark: medians of ${rounds} runs each, ${idleMs / 1000} s idle before memory is read`);
console.log(`${''.padEnd(26)}${'launcher'.padStart(12)}${'bare'.padStart(12)}${'ratio'.padStart(10)}`);
row('exec -> splash load event', 'loadMs', (v) => `${v.toFixed(0)} ms`);
row('idle PSS, process tree', 'pssKiB', (v) => `${(v / 1024).toFixed(0)} MiB`);
row('processes in the tree', 'processes', (v) => `${v}`);
