// The tray icon under a real tray host (trayer), clicked with xdotool; its menus read over the
// accessibility bus as a screen reader reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Launcher, buildDir, waitFor } from '../e2e/lib/harness.mjs';

const centre = (item) => [item.x + (item.width >> 1), item.y + (item.height >> 1)];
const shape = (menus) => menus.map((m) => m.map((i) => (i.role === 'separator' ? '---' : i.name)));

test('shell: left, double and right clicks and menu items arrive apart; the menu opens on a right click only once set', async () => {
  const app = await Launcher.start({ binary: path.join(buildDir(), 'orvex_shell_host'), tray: true, accessibility: true });
  const d = app.display;
  try {
    await app.switchTo('main');
    await app.record('tray-event');
    const kinds = async () => (await app.events()).map((e) => e.payload.kind + (e.payload.id ? ':' + e.payload.id : ''));
    await waitFor(() => d.trayIconRect(), { what: 'the icon in the tray' });

    d.clickTray(1);
    await waitFor(async () => (await kinds()).length === 1, { what: 'the left click' });
    d.clickTray(3);
    d.clickTray(1);  // delivered after the right click: once it is here, the right click was handled
    await waitFor(async () => (await kinds()).length === 3, { what: 'right and left click' });
    assert.deepEqual(d.menus('orvex_shell_host'), [], 'no menu before one is set');
    d.clickTray(1, 2);
    await waitFor(async () => (await kinds()).includes('double'), { what: 'the double click' });
    // Each press of the double click is a left click as well, handled at once (the second one
    // may come before or after the double click).
    const all = await kinds();
    assert.deepEqual(all.slice(0, 4), ['left', 'right', 'left', 'left']);
    assert.deepEqual(all.slice(4).sort(), ['double', 'left']);

    await app.invoke('set_menu', { items: [{ id: 'a', title: 'Erstes' }, {}, { id: 'b', title: 'Zweites' }] });
    await app.invoke('set_menu', { items: [{ id: 'a', title: 'Erstes' }, {}, { id: 'b', title: 'Zweites' }] });
    d.clickTray(1);
    await waitFor(async () => (await kinds()).length === 7, { what: 'the left click' });
    assert.deepEqual(d.menus('orvex_shell_host'), [], 'a left click opens no menu');
    d.clickTray(3);
    const menus = await waitFor(() => { const m = d.menus('orvex_shell_host'); return m.length ? m : undefined; }, { what: 'the menu' });
    assert.deepEqual(shape(menus), [['Erstes', '---', 'Zweites']], 'replaced, not added to');
    // The menu opens at the pointer (its first item just below and right of it), not at the icon.
    const [px, py] = d.pointer();
    const first = menus[0][0];
    assert.ok(first.x >= px - 2 && first.x <= px + 10 && first.y >= py - 2 && first.y <= py + 10,
      `menu item at ${first.x},${first.y}, pointer at ${px},${py}`);
    d.clickAt(...centre(menus[0][2]));
    await waitFor(async () => (await kinds()).includes('menu:b'), { what: 'the menu item' });
    assert.deepEqual((await kinds()).slice(7), ['right', 'menu:b']);
  } finally {
    await app.close();
  }
});

test('launcher: no menu at start; the quick-start menu; "Beenden" ends the launcher with 0', async () => {
  const app = await Launcher.start({ tray: true, accessibility: true });
  const d = app.display;
  const name = 'orvex-launcher';  // the program's name, whatever its file is called
  const leftClicks = () => (fs.existsSync(app.logFile) ? fs.readFileSync(app.logFile, 'utf8').split('system tray received a left click').length - 1 : 0);
  try {
    await waitFor(() => d.trayIconRect(), { what: 'the icon in the tray' });
    await waitFor(() => fs.existsSync(app.logFile) && fs.readFileSync(app.logFile, 'utf8').includes('Launcher Setup finished'), { what: 'the setup hook' });
    d.clickTray(3);
    d.clickTray(1);  // handled after the right click; its log line says the right click is done
    await waitFor(() => leftClicks() === 1, { what: 'the left click' });
    assert.deepEqual(d.menus(name), [], 'a right click before any menu opens nothing');

    await app.switchTo('main');
    // Without, with, and with the quick start once more: called twice gives one menu.
    const cases = [[false, ['Beenden']], [true, ['Orvex starten', '---', 'Beenden']], [true, ['Orvex starten', '---', 'Beenden']]];
    for (const [i, [quick, expected]] of cases.entries()) {
      assert.deepEqual(await app.call('setup_tray_with_quick_start', { quick }), { ok: null });
      d.clickTray(3);
      const menus = await waitFor(() => { const m = d.menus(name); return m.length ? m : undefined; }, { what: 'the menu' });
      assert.deepEqual(shape(menus), [expected], `case ${i + 1}`);
      if (i === cases.length - 1) break;  // the last menu stays open for "Beenden"
      d.xdotool(['key', 'Escape']);
      await waitFor(() => d.menus(name).length === 0, { what: 'the menu to close' });
    }
    const quit = d.menus(name)[0].find((i) => i.name === 'Beenden');
    d.clickAt(...centre(quit));
    assert.equal(await app.exited(), 0);
    await waitFor(() => d.trayIconRect() === undefined, { what: 'the icon to leave the tray' });
  } finally {
    await app.close();
  }
});
