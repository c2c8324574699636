// The scenarios page of the real launcher against the testbed: a scenario folder as the product
// leaves it is listed, exported through the folder dialog into an archive (judged by Python's
// zipfile), deleted, imported again through the file dialog, and imported once more over itself,
// which asks before it overwrites; then the settings page is opened. Screenshots of the pages and
// the question land in the artifacts folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Launcher, By, waitFor, artifactsDir, freshHome } from '../e2e/lib/harness.mjs';
import { dialogButton as button, logIn, present, startTestbed } from '../e2e/lib/interface.mjs';

// The interface is built to call the product server at this port (settings/testbed.json).
const PRODUCT_PORT = 18710;
const ACCOUNT = { email: 'nutzer@orvex.test', password: 'Nutzer-2026' };

// Screenshots of the main window as the X server shows it (WebKit's own snapshot leaves out
// scrolled boxes), once the page's animations (the layout fades in) have ended.
async function screenshot(app, name) {
  await waitFor(() => app.driver.executeScript("return document.getAnimations().every((a) => a.playState !== 'running')"), { what: 'the animations to end' });
  // Two frames later the page has been painted.
  await app.run('() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
  const main = app.windowState().filter((w) => w.mapped && w.width >= 1000)[0];
  app.display.screenshot(path.join(artifactsDir(), 'interface', `${name}.png`), main);
}

// (textContent: WebDriver's visible-text rules leave out the truncated name cells)
const pageText = (app) => app.driver.executeScript("return document.querySelector('#scenario-page').textContent.replace(/\\s+/g, ' ')");
const entries = (archive) => {
  const r = spawnSync('python3', ['-c', 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print("\\n".join(z.namelist()))', archive], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim().split('\n');
};

const visibleWindows = (app) =>
  app.display.xdotool(['search', '--onlyvisible', '--pid', String(app.pid), '--name', '.'], { allowFail: true }).trim().split('\n').filter(Boolean);

// Answers the shell's file chooser that the page just opened. A file is typed as its whole path; a
// folder chooser takes a typed folder only relative to the folder it shows, so it goes to the home
// folder (Alt+Home) first.
async function answerFileChooser(app, before, { file, homeFolder }) {
  const d = app.display;
  const id = await waitFor(() => visibleWindows(app).find((w) => !before.includes(w)), { what: 'the file chooser' });
  d.xdotool(['windowfocus', '--sync', id]);
  if (homeFolder) d.xdotool(['key', '--delay', '300', 'alt+Home']);
  d.xdotool(['key', '--delay', '100', 'ctrl+l']);
  d.xdotool(['type', '--delay', '20', file ?? homeFolder]);
  d.xdotool(['sleep', '0.5', 'key', 'Return']);
  await waitFor(() => !visibleWindows(app).includes(id), { what: 'the file chooser to close' });
}
test('scenarios: list, export, delete, import, overwrite question', { timeout: 180_000 }, async () => {
  const home = freshHome();
  const root = path.join(home.XDG_DATA_HOME, 'Orvex', 'SaveData', '1.X');
  const folder = path.join(root, 'Brand');
  fs.mkdirSync(path.join(folder, 'ScenarioSaveData'), { recursive: true });
  const scenario = { ProjectVersion: '1.9.3', ScenarioName: 'Brand im Keller', Description: 'Rauch im Treppenhaus', Category: 'Brand', TimeStamp: 1700000000 };
  // The product writes its files in UTF-16 with a byte-order mark.
  const original = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(JSON.stringify(scenario, null, 2).replace(/\n/g, '\r\n'), 'utf16le')]);
  fs.writeFileSync(path.join(folder, 'Brand.json'), original);
  fs.writeFileSync(path.join(folder, 'ScenarioSaveData', 'Stand 1.json'), '{"Step":1}');
  const exportDir = path.join(home.root, 'Exporte');
  fs.mkdirSync(exportDir);
  const archive = path.join(exportDir, 'Brand im Keller.orvex');

  const { child: testbed } = await startTestbed({ productPort: PRODUCT_PORT });
  let app;
  try {
    app = await Launcher.start({ home });
    await logIn(app, ACCOUNT);
    await waitFor(() => present(app, '#content-sidebar .content-card'), { what: 'the start page' });
    await screenshot(app, 'start-page');

    const nav = await app.driver.findElements(By.css('nav > button'));
    for (const b of nav) if ((await b.getText()).trim().toUpperCase() === 'LAGEN') await b.click();
    await waitFor(async () => (await present(app, '#scenario-page')) && (await pageText(app)).includes('Brand im Keller'), { what: 'the listed scenario' });
    await app.driver.findElement(By.css('.scenario-details-button')).click();
    assert.match(await pageText(app), /Speicherstände:\s*Stand 1/);
    await screenshot(app, 'scenarios');

    // Export with the save data into the chosen folder.
    await app.driver.findElement(By.css('.scenario-element [role="checkbox"]')).click();
    await app.driver.findElement(By.css('#export-scenarios')).click();
    await waitFor(() => present(app, '#myModal'), { what: 'the export question' });
    const before = visibleWindows(app);
    await button(app, 'Mit Speicherständen').click();
    await answerFileChooser(app, before, { homeFolder: path.relative(home.root, exportDir) });
    await waitFor(() => fs.existsSync(archive) && entries(archive).length === 2, { what: 'the archive' });
    assert.deepEqual(entries(archive).sort(), ['Brand.json', 'ScenarioSaveData/Stand 1.json']);

    // Delete it, import it again through the file dialog.
    await app.driver.findElement(By.css('#delete-scenarios')).click();
    await waitFor(() => present(app, '#myModal'), { what: 'the delete question' });
    await button(app, 'Löschen').click();
    await waitFor(async () => !fs.existsSync(folder) && (await pageText(app)).includes('Keine Lagen gefunden.'), { what: 'the deletion' });

    const beforeImport = visibleWindows(app);
    await app.driver.findElement(By.css('#import-scenarios')).click();
    await answerFileChooser(app, beforeImport, { file: archive });
    await waitFor(async () => (await pageText(app)).includes('Brand im Keller'), { what: 'the imported scenario' });
    assert.deepEqual(fs.readFileSync(path.join(folder, 'Brand.json')), original);
    assert.equal(fs.readFileSync(path.join(folder, 'ScenarioSaveData', 'Stand 1.json'), 'utf8'), '{"Step":1}');

    // Once more over the existing scenario: asked first, replaced on "Ok".
    fs.writeFileSync(path.join(folder, 'ScenarioSaveData', 'Stand 1.json'), '{"Step":2}');
    const beforeAgain = visibleWindows(app);
    await app.driver.findElement(By.css('#import-scenarios')).click();
    await answerFileChooser(app, beforeAgain, { file: archive });
    await waitFor(() => present(app, '#myModal'), { what: 'the overwrite question' });
    const question = await app.driver.executeScript("return document.querySelector('#myModal').textContent");
    assert.match(question, /Lage überschreiben/);
    assert.ok(question.includes(`Diese Lage ist bereits vorhanden, möchtest du sie durch die Datei ${archive} ersetzen?`), question);
    assert.equal(fs.readFileSync(path.join(folder, 'ScenarioSaveData', 'Stand 1.json'), 'utf8'), '{"Step":2}', 'nothing written before the answer');
    await screenshot(app, 'scenarios-overwrite');
    await button(app, 'Ok').click();
    await waitFor(() => fs.readFileSync(path.join(folder, 'ScenarioSaveData', 'Stand 1.json'), 'utf8') === '{"Step":1}', { what: 'the replaced save data' });

    // The settings page, reached through the logo menu, shows the download folder the launcher uses.
    await app.driver.findElement(By.css('#logo-menu-button')).click();
    await app.driver.findElement(By.xpath("//ul[@id='logo-menu']//button[normalize-space()='Einstellungen']")).click();
    const expectedFolder = path.join(home.XDG_DATA_HOME, 'Velmora', 'Orvex');
    await waitFor(async () => (await present(app, '#download-directory')) && (await app.driver.findElement(By.css('#download-directory')).getAttribute('title')) === expectedFolder, { what: 'the settings page' });
    await screenshot(app, 'settings');

    const log = fs.readFileSync(app.logFile, 'utf8');
    assert.match(log, /export scenario:/);
    assert.match(log, /received event file-already-exists: /);
  } catch (error) {
    if (app) {
      await screenshot(app, 'scenarios-failure').catch(() => {});
      console.log(fs.readFileSync(app.logFile, 'utf8').split('\n').filter((l) => /scenario|Lage|unzip|zip/i.test(l)).slice(-40).join('\n'));
    }
    throw error;
  } finally {
    await app?.close();
    testbed.kill('SIGTERM');
    await testbed.exited;
  }
});
