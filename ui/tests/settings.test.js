// The settings page on the mounted interface: what it shows from the owning stores, and what each
// control changes (stores, local storage, commands), also across a reload of the page.
import { describe, it, expect, afterEach, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { bootInterface, logged } from './helpers.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { useDownloadStore } from '../src/stores/download.js'
import { useHelperStore } from '../src/stores/helper.js'

let ui
afterEach(() => ui?.unmount())

async function settingsPage(stored = {}, shell = createFakeShell()) {
  for (const [key, value] of Object.entries({ 'send-error-reports': 'false', ...stored })) localStorage.setItem(key, value)
  ui = await bootInterface({ shell, path: '/settings', mount: true })
  await flushPromises()
  return ui
}
// The page as it is after a reload: a new boot that keeps local storage.
async function reopen() {
  ui.unmount()
  ui = await bootInterface({ path: '/settings', mount: true })
  await flushPromises()
}
const q = (selector) => ui.root.querySelector(selector)
const ticked = (id) => q(`#${id}`).getAttribute('aria-checked') === 'true'
const rows = () => [...ui.root.querySelectorAll('.settings-row')]

describe('settings page', () => {
  it('has the seven rows with their labels and hints, exactly as written', async () => {
    await settingsPage()
    expect(q('h1').textContent).toBe(' Einstellungen ')
    expect(rows().map((r) => r.querySelector('.settings-label').textContent)).toEqual([
      ' Standard-Download-Verzeichnis: ',
      ' Orvex-Installation auswählen ',
      ' Orvex-Launcher bei System-Start starten ',
      ' Orvex-Launcher in Ablage minimieren ',
      ' Fehlerberichte senden ',
      ' Log-Verzeichnis öffnen ',
      ' Download-Thread Anzahl ',
    ])
    expect(rows().map((r) => r.querySelector('.tooltip-text')?.textContent ?? null)).toEqual([
      null,
      ' Bitte wähle das Verzeichnis aus, in dem sich die Orvex.exe befindet. Anschlißend kannst du die Installation über den Launcher starten. ',
      null,
      ' Bei Aktivierung wird der Orvex-Launcher beim Schließen der Anwendung nicht komplett beendet. Stattdessen kann der Launcher jederzeit über die Ablage wieder geöffnet werden. ',
      ' Möchtest du Fehlerberichte automatisiert an uns übertragen? So können wir aufkommende Probleme schneller beheben. Du kannst deine Auswahl jederzeit anpassen. ',
      null,
      ' Entsprechend der Leistung deines Computers kannst du hier Optimierungen an dem Downloadprozess vornehmen. ',
    ])
    const select = q('#download-threads-selector')
    expect([select.name, [...select.options].map((o) => o.textContent)]).toEqual(['download-threads', ['1', '2', '4', '8', '16']])
  })

  it.each([
    { what: 'nothing stored', stored: {}, shown: [false, false, false, '4', '/home/tester/.local/share/Velmora/Orvex'] },
    {
      what: 'stored settings',
      stored: { 'autostart-launcher': 'true', 'close-to-system-tray': 'true', 'send-error-reports': 'true', 'used-thread-amount': '16', 'download-directory': '/data/Orvex' },
      shown: [true, true, true, '16', '/data/Orvex'],
    },
  ])('shows the owners\' values with $what', async ({ stored, shown }) => {
    await settingsPage(stored)
    expect([
      ticked('autostart-switch'),
      ticked('close-to-tray-switch'),
      ticked('error-reports-switch'),
      q('#download-threads-selector').value,
      q('#download-directory').textContent,
    ]).toEqual(shown)
  })

  it.each([
    { id: 'autostart-switch', key: 'autostart-launcher', line: 'onStartUpSettingChange', command: 'set_autostart_enabled' },
    { id: 'close-to-tray-switch', key: 'close-to-system-tray', line: 'onCloseToSystemTrayChange' },
    { id: 'error-reports-switch', key: 'send-error-reports', line: 'onSendErrorReportsChange' },
  ])('$id is stored by its owner and stays after a reload', async ({ id, key, line, command }) => {
    await settingsPage()
    q(`#${id}`).click()
    await flushPromises()
    expect([ticked(id), localStorage.getItem(key)]).toEqual([true, 'true'])
    expect(logged('log')).toContain(line + ',true')
    if (command) expect(ui.shell.callsOf(command)).toEqual([{ enabled: true }])
    await reopen()
    expect(ticked(id)).toBe(true)
    q(`#${id}`).click()
    await flushPromises()
    expect([ticked(id), localStorage.getItem(key)]).toEqual([false, 'false'])
  })

  it('with close-to-tray switched on, the title bar hides the window instead of closing it', async () => {
    await settingsPage()
    q('#close-to-tray-switch').click()
    await flushPromises()
    q('#titlebar-close').click()
    expect(ui.shell.ops.filter((o) => o === 'window.hide' || o === 'window.close')).toEqual(['window.hide'])
  })

  it.each([
    { what: 'a chosen folder replaces the shown one', answer: '/data/Neu', shown: '/data/Neu', stored: '/data/Neu' },
    { what: 'a cancelled choice keeps it', answer: null, shown: '/data/Orvex', stored: '/data/Orvex' },
  ])('download folder: $what', async ({ answer, shown, stored }) => {
    const shell = createFakeShell()
    shell.dialog.open = () => Promise.resolve(answer)
    await settingsPage({ 'download-directory': '/data/Orvex' }, shell)
    q('#choose-download-directory').click()
    await flushPromises()
    expect([q('#download-directory').textContent, localStorage.getItem('download-directory')]).toEqual([shown, stored])
  })

  it('the thread count goes to the web helper client and is shown again after a reload', async () => {
    await settingsPage()
    const select = q('#download-threads-selector')
    select.value = '16'
    select.dispatchEvent(new Event('change'))
    await flushPromises()
    expect(logged('log')).toContain('16')
    expect([useHelperStore(ui.pinia).usedThreadAmount, localStorage.getItem('used-thread-amount')]).toEqual([16, '16'])
    await reopen()
    expect(q('#download-threads-selector').value).toBe('16')
  })

  it('opens the log folder, locates an installation, goes back to the start', async () => {
    await settingsPage()
    const locate = vi.spyOn(useDownloadStore(ui.pinia), 'locateLocalVersions').mockResolvedValue(undefined)
    q('#open-log-folder').click()
    q('#locate-installation').click()
    await flushPromises()
    expect(ui.shell.callsOf('open_log_path_in_explorer')).toEqual([{}])
    expect(locate).toHaveBeenCalledTimes(1)
    q('#settings-back').click()
    await flushPromises()
    expect(ui.router.currentRoute.value.path).toBe('/')
  })
})
