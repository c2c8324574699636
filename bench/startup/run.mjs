// Start-up benchmark: for the launcher and for a bare two-window WebKitGTK program, in the same run,
// the time from exec to the splash page's load event and the idle PSS of the whole process tree.
// Both are started by WebKitWebDriver in automation mode under one private Xvfb; each run gets fresh
// per-user folders. A single run of each says little on a busy machine (one pair of runs gave
// ratios from 1.02 to 1.37), so the two programs take turns, round by round, the order swapped
// every round (launcher first, then bare first), after one warm-up pair that is not counted; each
// round's launcher time is divided by the same round's bare time. Prints medians and the
// launcher/bare ratios, the start-up ratio with its spread (the ratio of the medians with its
// bootstrap range; the rounds' own ratios with their quartiles and extremes), then where the time and the memory go: the splash page's own timeline (navigation
// start, first byte from the page's server, the script parsed and run, the load event), the files
// it fetched, the launcher's hidden `main` page beside it, and the memory of each process of the
// tree by kind (anonymous, file-backed, shared).
//   ORVEX_BUILD_DIR=<build> node bench/startup/run.mjs [rounds, default 15]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Display, Launcher, buildDir } from '../../tests/e2e/lib/harness.mjs';

const rounds = Number(process.argv[2] || 15);
const idleMs = 5000;
const subjects = [
  { name: 'launcher', binary: path.join(buildDir(), 'Orvex Launcher.exe'), appName: 'Orvex Launcher' },
  { name: 'bare', binary: path.join(buildDir(), 'bench_bare_webview'), appName: 'Bare WebView' },
];

// The page's timeline in epoch milliseconds, once its load event has begun.
const timelineScript = `
  const done = arguments[arguments.length - 1];
  const poll = () => {
    const t = performance.timing;
    if (t.loadEventStart <= 0) return setTimeout(poll, 5);
    const files = performance.getEntriesByType('resource').map((e) => ({
      name: new URL(e.name).pathname, start: performance.timeOrigin + e.startTime,
      end: performance.timeOrigin + e.responseEnd, size: e.decodedBodySize }));
    done({ where: location.pathname, navigationStart: t.navigationStart, responseStart: t.responseStart,
           responseEnd: t.responseEnd, domInteractive: t.domInteractive,
           domContentLoaded: t.domContentLoadedEventEnd, loadEventStart: t.loadEventStart, files });
  };
  poll();`;

// Memory of each process of the tree: {kind: {count, threads, pss, anon, file, shmem}}, sizes in KiB.
function memoryByKind(run) {
  const out = {};
  for (const pid of run.processTree()) {
    let rollup;
    let comm;
    try {
      rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    const kind = pid === run.pid ? 'program (UI process)' : /WebProc/.test(comm) ? 'web process' : /Network/.test(comm) ? 'network process' : comm;
    const field = (f) => Number((rollup.match(new RegExp(`^${f}:\\s+(\\d+) kB`, 'm')) || [])[1] || 0);
    const m = (out[kind] ||= { count: 0, threads: 0, pss: 0, anon: 0, file: 0, shmem: 0 });
    m.count += 1;
    try {
      m.threads += fs.readdirSync(`/proc/${pid}/task`).length;
    } catch {}
    m.pss += field('Pss');
    m.anon += field('Pss_Anon');
    m.file += field('Pss_File');
    m.shmem += field('Pss_Shmem');
  }
  // Library pages shared by the processes of a tree count once in its sum, whichever process
  // shows them: compare file-backed memory tree against tree.
  const tree = { count: 0, threads: 0, pss: 0, anon: 0, file: 0, shmem: 0 };
  for (const m of Object.values(out)) for (const f of Object.keys(tree)) tree[f] += m[f];
  out['whole tree'] = tree;
  return out;
}

// The launcher's log line with this text: its time in epoch milliseconds (the log's local time).
function logTime(run, text) {
  let log = '';
  try {
    log = fs.readFileSync(run.logFile, 'utf8');
  } catch {
    return undefined;
  }
  const m = log.match(new RegExp(`^\\[(\\d+)-(\\d+)-(\\d+)\\]\\[(\\d+):(\\d+):(\\d+)\\.(\\d+)\\][^\\n]*${text}`, 'm'));
  return m ? new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]).getTime() : undefined;
}

async function measure(display, subject) {
  const run = await Launcher.start({ binary: subject.binary, appName: subject.appName, display });
  try {
    // A session starts on the visible window: the splash page.
    const splash = await run.driver.executeAsyncScript(timelineScript);
    if (splash.where !== '/splashscreen') throw new Error(`${subject.name}: the session started on ${splash.where}`);
    const t0 = run.startedAt;
    const rel = (v) => (v > 0 ? v - t0 : undefined);
    const r = {
      loadMs: splash.loadEventStart - t0,
      navigationStart: rel(splash.navigationStart),
      responseStart: rel(splash.responseStart),
      domInteractive: rel(splash.domInteractive),
      domContentLoaded: rel(splash.domContentLoaded),
      files: Object.fromEntries(splash.files.map((f) => [f.name, { start: f.start - t0, end: f.end - t0, size: f.size }])),
    };
    if (subject.name === 'launcher') {
      r.loggingReady = rel(logTime(run, 'Logging setup successfully!'));
      r.setupHook = rel(logTime(run, 'Launcher Setup finished'));
      const handles = await run.handles();
      if (handles.main) {
        await run.driver.switchTo().window(handles.main);
        const main = await run.driver.executeAsyncScript(timelineScript);
        r.mainNavigationStart = rel(main.navigationStart);
        r.mainLoad = rel(main.loadEventStart);
      }
    }
    await new Promise((res) => setTimeout(res, idleMs));
    r.pssKiB = run.pssKiB();
    r.processes = run.processTree().length;
    r.memory = memoryByKind(run);
    return r;
  } finally {
    await run.close();
  }
}

const sorted = (xs) => xs.filter((x) => typeof x === 'number' && !Number.isNaN(x)).sort((a, b) => a - b);
// The q-quantile, interpolated between the two nearest values.
const quantile = (xs, q) => {
  const v = sorted(xs);
  if (!v.length) return undefined;
  const at = (v.length - 1) * q;
  const lo = Math.floor(at);
  return v[lo] + (v[Math.min(lo + 1, v.length - 1)] - v[lo]) * (at - lo);
};
const median = (xs) => quantile(xs, 0.5);
const display = await Display.start();
const results = Object.fromEntries(subjects.map((s) => [s.name, []]));
const loadBefore = os.loadavg();
try {
  // Warm-up: the first start of each program reads its libraries from disk.
  for (const s of subjects) await measure(display, s);
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 === 0 ? subjects : [...subjects].reverse();
    for (const s of order) results[s.name].push(await measure(display, s));
  }
} finally {
  await display.stop();
}
const loadAfter = os.loadavg();
const col = (v) => String(v ?? '-').padStart(12);
const of = (name, get) => median(results[name].map(get));
const row = (label, get, fmt, ratio = true) => {
  const l = of('launcher', get);
  const b = of('bare', get);
  const f = (v) => (v === undefined ? '-' : fmt(v));
  console.log(`${label.padEnd(40)}${col(f(l))}${col(f(b))}${ratio && l !== undefined && b ? (l / b).toFixed(2).padStart(10) : ''}`);
};
const ms = (v) => `${v.toFixed(0)} ms`;
const mib = (v) => `${(v / 1024).toFixed(1)} MiB`;
console.log(`start-up benchmark: medians of ${rounds} interleaved runs each, ${idleMs / 1000} s idle before memory is read`);
console.log(`load average (1 min) ${loadBefore[0].toFixed(1)} before, ${loadAfter[0].toFixed(1)} after, ${os.cpus().length} CPUs`);
console.log(`${''.padEnd(40)}${col('launcher')}${col('bare')}${'ratio'.padStart(10)}`);
row('exec -> splash load event', (r) => r.loadMs, ms);
row('idle PSS, process tree', (r) => r.pssKiB, (v) => `${(v / 1024).toFixed(0)} MiB`);
row('processes in the tree', (r) => r.processes, (v) => `${v}`);

// The same round's two runs share the machine's load of that moment: their ratio is one figure.
// A load that changes within a round moves it far, so the ratio of the medians is given as well,
// with the 5 to 95 % range of that ratio over rounds drawn again at random (bootstrap).
const ratios = results.launcher.map((r, i) => r.loadMs / results.bare[i].loadMs);
const q = (p) => quantile(ratios, p).toFixed(2);
const loadOf = (name, picks) => median(picks.map((i) => results[name][i].loadMs));
let seed = 20;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const drawn = Array.from({ length: 2000 }, () => {
  const picks = ratios.map(() => Math.floor(random() * ratios.length));
  return loadOf('launcher', picks) / loadOf('bare', picks);
});
const all = ratios.map((_, i) => i);
const b = (p) => quantile(drawn, p).toFixed(2);
console.log(`\nstart-up ratio launcher/bare, ratio of the medians: ${(loadOf('launcher', all) / loadOf('bare', all)).toFixed(2)} (5..95 %: ${b(0.05)}..${b(0.95)})`);
console.log(`start-up ratio launcher/bare, per round: median ${q(0.5)}, quartiles ${q(0.25)}..${q(0.75)}, extremes ${q(0)}..${q(1)}`);
console.log(`  rounds: ${ratios.map((x) => x.toFixed(2)).join(' ')}`);

console.log('\nwhere the time goes (ms after exec, medians)');
row('  log set up (single-instance check done)', (r) => r.loggingReady, ms, false);
row('  setup hook finished (both windows made)', (r) => r.setupHook, ms, false);
row('  splash: navigation start', (r) => r.navigationStart, ms);
row('  splash: first byte of the page', (r) => r.responseStart, ms);
row('  splash: document parsed (interactive)', (r) => r.domInteractive, ms);
row('  splash: scripts run (DOMContentLoaded)', (r) => r.domContentLoaded, ms);
row('  splash: load event', (r) => r.loadMs, ms);
const names = [...new Set(results.launcher.flatMap((r) => Object.keys(r.files)))].sort();
for (const n of names) {
  const start = of('launcher', (r) => r.files[n]?.start);
  const end = of('launcher', (r) => r.files[n]?.end);
  const size = of('launcher', (r) => r.files[n]?.size);
  console.log(`${`  splash fetches ${n}`.padEnd(40)}${col(`${ms(start)}..${end.toFixed(0)}`)}${col(size === undefined ? '' : `${(size / 1024).toFixed(0)} KiB`)}`);
}
row('  main (hidden): navigation start', (r) => r.mainNavigationStart, ms, false);
row('  main (hidden): load event', (r) => r.mainLoad, ms, false);

console.log('\nwhere the memory goes (idle PSS per kind of process, medians)');
const kinds = [...new Set(Object.values(results).flatMap((rs) => rs.flatMap((r) => Object.keys(r.memory))))];
for (const k of kinds) {
  row(`  ${k}: count`, (r) => r.memory[k]?.count, (v) => `${v}`, false);
  row(`  ${k}: threads`, (r) => r.memory[k]?.threads, (v) => `${v}`, false);
  for (const [f, label] of [['pss', 'PSS'], ['anon', 'anonymous'], ['file', 'file-backed'], ['shmem', 'shared memory']])
    row(`  ${k}: ${label}`, (r) => r.memory[k]?.[f], mib);
}
