import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { logged, until } from './helpers.js'
import { catalogue, byVersion, manifest, DIR } from './catalogue-fixture.js'
import { useDialogStore, DialogResponse } from '../src/stores/dialog.js'
import { useEventStore } from '../src/stores/event.js'
import { useHelperStore } from '../src/stores/helper.js'

const GiB = 1024 ** 3
let env
afterEach(() => env?.close())

const installed = (...versions) => ({
  files: Object.fromEntries(versions.map((v) => [`${DIR}/${v}/orvex_manifest.json`, manifest(v, 3 * GiB)])),
  storage: Object.fromEntries(versions.map((v) => [`local-path-${v}`, `${DIR}/${v}`])),
})

async function page(path, { versions = [], storage = {}, files = {} } = {}) {
  const own = installed(...versions)
  env = await catalogue({
    path,
    mount: true,
    files: { ...own.files, ...files },
    storage: { ...own.storage, 'send-error-reports': 'false', ...storage },
  })
  await flushPromises()
  return env
}
const q = (selector) => env.ui.root.querySelector(selector)
const all = (selector) => [...env.ui.root.querySelectorAll(selector)]
const text = (el) => el?.textContent ?? null
const rows = () =>
  all('#version-list .version-row').map((row) => ({
    title: text(row.querySelector('.version-title')),
    cls: row.className.replace('version-row ', ''),
    main: text(row.querySelector('.combo-main')),
    update: row.querySelector('.row-update') !== null,
  }))
const tick = async () => {
  await flushPromises()
  await new Promise((resolve) => setTimeout(resolve, 0))
}
async function answer(response) {
  const dialogs = useDialogStore(env.ui.pinia)
  await until(() => dialogs.currentDialog, 'a dialog')
  const { title, message, options } = dialogs.currentDialog
  dialogs.setResponseOfCurrentDialog(response)
  return { title, message, options }
}

describe('Versionen page', () => {
  it('lists one released version per major.minor, the installed patch first, with its update hint', async () => {
    await page('/download', { versions: ['1.9.3'], storage: { 'default-version': '1.9.3' } })
    expect(rows()).toEqual([
      { title: '1.10.0', cls: 'not-installed', main: 'Herunterladen', update: false },
      { title: '1.9.3', cls: 'installed default', main: 'Starten', update: true },
      { title: '1.8.2', cls: 'not-installed', main: 'Herunterladen', update: false },
    ])
    const check = all('[role="checkbox"]').find((c) => c.textContent.includes('Zeige nur installierte Versionen'))
    check.click()
    await tick()
    expect(rows().map((r) => r.title)).toEqual(['1.9.3'])
    expect(logged('log')).toContain('Version store was updated')
  }, 20_000)

  it('offers no filter while nothing is installed, and a row download asks first', async () => {
    await page('/download')
    expect(all('[role="checkbox"]')).toHaveLength(0)
    expect(rows().map((r) => r.title)).toEqual(['1.10.0', '1.9.4', '1.8.2'])
    all('#version-list .combo-main')[1].click()
    expect(await answer(DialogResponse.CANCELED)).toMatchObject({ title: 'Version herunterladen', message: `Möchtest du die Version 1.9.4 an dem Pfad ${DIR}/1.9.4 herunterladen?` })
  })

  it('while anything downloads every row and the main button are held', async () => {
    await page('/download', { versions: ['1.9.3'] })
    env.versions.isDownloading = true
    env.versions.download_version = byVersion(env.versions, '1.9.4')
    await tick()
    expect(all('#version-list button').filter((b) => !b.disabled)).toEqual([])
    expect(text(q('#main-button'))).toBe('Lädt herunter')
    expect(q('#main-button').disabled).toBe(true)
  })

  it('the row menu sets the default, opens the folder and asks before deleting', async () => {
    await page('/download', { versions: ['1.9.3'] })
    const row = () => all('#version-list .version-row')[1]
    row().querySelector('.combo-arrow').click()
    await tick()
    expect([...row().querySelectorAll('.combo-menu button')].map(text)).toEqual([
      ' Als Standardversion setzen ',
      ' Installations-Verzeichnis öffnen ',
      ' Version Löschen ',
    ])
    row().querySelectorAll('.combo-menu button')[0].click()
    await tick()
    expect(env.versions.default_version.version).toBe('1.9.3')
    expect(env.shell.callsOf('setup_tray_with_quick_start').at(-1)).toEqual({ quick: true })
    expect(rows()[1].cls).toBe('installed default')
    row().querySelector('.combo-arrow').click()
    await tick()
    row().querySelectorAll('.combo-menu button')[1].click()
    await tick()
    expect(env.shell.callsOf('open_directory_in_explorer')).toEqual([{ path: `${DIR}/1.9.3` }])
    expect(row().querySelector('.combo-menu')).toBeNull()
    row().querySelector('.combo-arrow').click()
    await tick()
    row().querySelectorAll('.combo-menu button')[2].click()
    expect((await answer(DialogResponse.CANCELED)).title).toBe('Version löschen')
  })
})

describe('Tester page', () => {
  it('lists the newest nightly of each project, the released betas and the unreleased versions', async () => {
    await page('/special-solutions', {
      storage: { 'local-path-Nightly_develop': `${DIR}/Nightly_develop`, 'nightly-pub-date-Nightly_develop': '2026-12-14T02:00:00Z' },
    })
    await until(() => all('#version-list .version-row').length === 4, 'the rows')
    expect(rows()).toEqual([
      { title: 'Nightly: Orvex Hauptentwicklung', cls: 'installed', main: 'Starten', update: true },
      { title: 'Nightly: Fahrzeugpaket', cls: 'not-installed', main: 'Herunterladen', update: false },
      { title: '1.11.1b', cls: 'not-installed', main: 'Herunterladen', update: false },
      { title: '1.10.1', cls: 'not-installed', main: 'Herunterladen', update: false },
    ])
    const hint = all('#version-list .tooltip-text').map(text)
    expect(hint).toContain(' Achtung: Dieser Nightly ist veraltet. Er wurde am 2026-12-14T02:00:00Z erstellt. ')
    expect(hint).toContain(' Achtung: Hierbei handelt es sich um eine Beta-Version. ')
    expect(hint).toContain(' Achtung: Diese Version wurde noch nicht ausreichend getestet und ist noch nicht offiziell freigegeben. ')
    all('[role="checkbox"]').find((c) => c.textContent.includes('nicht freigegebene')).click()
    await tick()
    expect(rows().map((r) => r.title)).not.toContain('1.10.1')
  })
})

describe('side bar', () => {
  it('shows the default, its installed alternatives, and warns about an outdated default', async () => {
    await page('/', { versions: ['1.9.3', '1.8.2'], storage: { 'default-version': '1.9.3' } })
    expect(text(q('#default-version'))).toContain('Orvex 1.9.3')
    expect(text(q('#main-button'))).toBe('Starten')
    expect(text(q('#version-warning'))).toBe(' Veraltete Version ausgewählt ')
    expect(all('.side-link').map((a) => [a.textContent.trim(), a.getAttribute('href'), a.target])).toEqual([
      ['Webseite', 'http://site.orvex.test/start', '_blank'],
      ['Benutzerkonto', 'http://site.orvex.test/account/overview', '_blank'],
      ['Dokumentation', 'http://docs.orvex.test', '_blank'],
      ['Seminare', 'http://site.orvex.test/seminare', '_blank'],
      ['Streaming', 'http://site.orvex.test/account/streaming', '_blank'],
    ])
    q('#default-version').click()
    await tick()
    expect(all('#default-version-list button').map(text)).toEqual(['Orvex 1.8.2', 'Orvex 1.9.3', ' Neue Version hinzufügen... '])
    all('#default-version-list button')[0].click()
    await tick()
    expect(localStorage.getItem('default-version')).toBe('1.8.2')
    expect(q('#default-version-list')).toBeNull()
  })

  it('the update notice offers the two choices for a new minor version and downloads beside the old one', async () => {
    await page('/', { versions: ['1.9.3'], storage: { 'default-version': '1.9.3' } })
    env.versions.setNewestVersion() // raised again now that the side bar listens
    await tick()
    expect(text(q('#update-notifier'))).toContain(' Jetzt Version 1.10.0 herunterladen. ')
    q('#update-notifier .btn-primary').click()
    const asked = await answer({ response: DialogResponse.OPTION, value: 'Herunterladen' })
    expect(asked).toEqual({
      title: 'Version updaten',
      message: 'Möchtest du die Version 1.9.3 durch die neue Version 1.10.0 ersetzen oder beide behalten?',
      options: ['Aktualisieren', 'Herunterladen'],
    })
    await until(() => env.shell.helper.sent.some((m) => m.startsWith('[DOWNLOAD]_')), 'the download')
    expect(env.versions.default_version.version).toBe('1.10.0')
    expect(q('#update-notifier')).toBeNull()
    expect(logged('log')).toContain('Keep old version and download newest version')
  })

  it('after a restart with a paused download shows its progress and still offers continue and cancel', async () => {
    await page('/', { files: { [`${DIR}/1.10.0/download_info.json`]: '{"Progress":0.42}' }, storage: { 'current-download-dir': `${DIR}/1.10.0` } })
    await until(() => text(q('#progress-area'))?.includes('Currently paused'), 'the paused progress')
    expect(text(q('#main-button'))).toBe('Ist pausiert')
    expect(text(q('.progress-text'))).toBe('42.00% ')
    expect(q('#progressElement').style.width).toBe('42%')
    expect(q('#continue-button')).not.toBeNull()
    expect(q('#cancel-button')).not.toBeNull()
    expect(q('#pause-button')).toBeNull()
    expect(env.versions.download_version.version).toBe('1.10.0')
  })

  it('follows the helper status: a finished process fills the bar', async () => {
    await page('/')
    env.versions.isDownloading = true
    useHelperStore(env.ui.pinia).lastHelperStatus = { Progress: 1, BytesWritten: 2_500_000_000, CanBePaused: true, CanBeCanceled: true, Msg: 'Entpacken' }
    useEventStore(env.ui.pinia).updateLastResponseFromHelper()
    await tick()
    expect(text(q('.progress-text'))).toBe('100.00% ')
    expect(q('#progressElement').style.width).toBe('100%')
    expect(text(q('#progress-area'))).toContain('Downloaded 2.50 GB')
    expect(text(q('#progress-area'))).toContain(' Info: Entpacken')
    expect(q('#pause-button')).not.toBeNull()
    expect(q('#continue-button')).toBeNull()
  })
})

describe('disk indicator', () => {
  it.each([
    { free: 40 * GiB, alarm: false },
    { free: 40 * GiB - 1, alarm: true },
  ])('with $free bytes free the alarm is $alarm', async ({ free, alarm }) => {
    await page('/download', { versions: ['1.9.3'] })
    env.shell.emit('diskChannel', { name: 'root', mount_point: '/', total_space: 500 * GiB, available_space: free })
    env.shell.emit('diskChannel', { name: 'data', mount_point: '/mnt/data', total_space: 500 * GiB, available_space: 200 * GiB })
    await tick()
    expect(q('#disk-space').classList.contains('disk-icon-alarm')).toBe(alarm)
    const expected =
      ' Aktuell sind 1 Versionen installiert.  Diese benötigen 3.00 GB Speicherplatz.  Du hast ' +
      (free / GiB).toFixed(2) +
      ' GB verbleibenend auf der ausgewählten Festplatte /. ' +
      (alarm ? ' Auf Festplatte /mnt/data sind noch 200.00 GB frei! Ändere den Installationspfad in den Einstellungen. ' : '')
    expect(text(q('#disk-space-text'))).toBe(expected)
  })
})

describe('tooltips', () => {
  it.each([
    { x: 100, y: 100, left: false, top: false },
    { x: 900, y: 100, left: true, top: false },
    { x: 100, y: 600, left: false, top: true },
  ])('pointer at $x,$y opens left $left, up $top', async ({ x, y, left, top }) => {
    await page('/download', { versions: ['1.9.3'] })
    const event = new MouseEvent('mousemove', { bubbles: true })
    Object.defineProperty(event, 'pageX', { value: x })
    Object.defineProperty(event, 'pageY', { value: y })
    window.dispatchEvent(event)
    await tick()
    const box = q('#disk-space').closest('.tooltip').querySelector('.tooltip-text')
    expect(box.classList.contains('tooltip-text-left')).toBe(left)
    expect(box.classList.contains('tooltip-text-top')).toBe(top)
    expect(box.classList.contains('tooltip-text-big')).toBe(true)
  })
})
