import { describe, it, expect, afterEach, vi } from 'vitest'
import { logged } from './helpers.js'
import { byVersion, manifest, DIR, TOKEN, installed } from './catalogue-fixture.js'
import { flows, scripted, progress, completed, drive, driveUntil, tick } from './flow-driver.js'
import { ok } from './fake-helper.js'
import { DialogResponse } from '../src/stores/dialog.js'
import { HelperRequestState } from '../src/lib/helper-protocol.js'
import { useUserStore } from '../src/stores/user.js'
import { useScenarioStore } from '../src/stores/scenario.js'
import { useEventStore } from '../src/stores/event.js'

const GiB = 1024 ** 3
const option = (value) => ({ response: DialogResponse.OPTION, value })

// Each test boots the interface against a loopback server and drives its timers; under load that
// outlasts the 5 s default.
const SLOW = { timeout: 30_000 }

let env
afterEach(async () => {
  vi.useRealTimers()
  await env?.close()
  env = undefined
})

describe('download', SLOW, () => {
  it('downloads the default after asking, follows the helper to the end and records the installation', async () => {
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[UPDATE]': [progress(0.4), completed(1)] }) } })
    env.disk('/', 100 * GiB)
    const done = env.versions.downloadVersion()
    expect(await env.answer(DialogResponse.ACCEPTED)).toMatchObject({
      title: 'Version herunterladen',
      message: `Möchtest du die Version 1.10.0 an dem Pfad ${DIR}/1.10.0 herunterladen?`,
    })
    await done
    expect(env.record(env.requests('[DOWNLOAD]')[0])).toEqual({
      WebUrl: 'http://127.0.0.1:18711/files/orvex/1.10.0/orvex-1.10.0.zip',
      Token: TOKEN,
      ThreadAmount: 4,
      FreeDiskSpace: 100 * GiB,
      Version: '1.10.0',
      LocalInstallDir: `${DIR}/1.10.0`,
    })
    expect(localStorage.getItem('current-download-dir')).toBe(`${DIR}/1.10.0`)
    const entry = byVersion(env.versions, '1.10.0')
    expect(env.versions.checkIfVersionIsDownloading(entry)).toBe(true)
    expect(env.versions.checkIfVersionIsDownloading(byVersion(env.versions, '1.9.4'))).toBe(false)

    await driveUntil(() => !env.versions.isDownloading, 'the end of the download')
    await drive(100)
    expect(entry).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.10.0` })
    expect(localStorage.getItem('local-path-1.10.0')).toBe(`${DIR}/1.10.0`)
    expect(localStorage.getItem('current-download-dir')).toBeNull()
    expect(env.shell.callsOf('setup_tray_with_quick_start').at(-1)).toEqual({ quick: true })
    expect(env.shell.ops).toContainEqual({ op: 'notification.send', value: { title: 'Orvex Launcher', body: 'Der Download ist abgeschlossen!' } })
    expect(env.sent.at(-1)).toBe('[STOP_HELPER_PROCESS]')
    expect(env.signals.map(([n]) => n)).toEqual(expect.arrayContaining(['startedDownload', 'downloadProcessFinished']))
    expect(['log', 'warn', 'error'].flatMap(logged).some((l) => l.includes(TOKEN))).toBe(false)
  })

  it('a download the helper refuses leaves nothing running, and the next one may start', async () => {
    const replies = [{ StatusCode: 2, Msg: 'Zielordner enthält fremde Dateien' }, progress(0)]
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': replies }) } })
    env.versions.downloadVersion(byVersion(env.versions, '1.9.4'), true)
    await driveUntil(() => env.requests('[DOWNLOAD]').length === 1 && !env.versions.isDownloading, 'the refusal')
    expect(env.helper.activeProcessType).toBe(HelperRequestState.NONE)
    expect(localStorage.getItem('current-download-dir')).toBeNull()
    const second = env.versions.downloadApplication(byVersion(env.versions, '1.9.4'))
    await driveUntil(() => env.requests('[DOWNLOAD]').length === 2, 'the second download')
    await second
    expect(env.versions.isDownloading).toBe(true)
  })

  it.each([
    { free: 10 * GiB, other: 0, text: 'Du hast auf der ausgewählten Festplatte / nicht ausreichend verbleibenden Speicherplatz.' },
    {
      free: 10 * GiB,
      other: 50 * GiB,
      text: 'Du hast auf der ausgewählten Festplatte / nicht ausreichend verbleibenden Speicherplatz.Du hast noch Speicherplatz auf der Festplatte /mnt/data zur Verfügung. Du kannst den Installationspfad in den Einstellungen anpassen.',
    },
    // Room enough on the disk: the dialog says what failed instead of blaming the space.
    { free: 100 * GiB, other: 0, text: 'Der Vorgang ist fehlgeschlagen: Prüfsumme stimmt nicht' },
    // No disk reported at all: no mount point to name, and no double blank where it would stand.
    { free: null, other: 0, text: 'Du hast auf der ausgewählten Festplatte nicht ausreichend verbleibenden Speicherplatz.' },
  ])('a failed download with $free bytes free leaves its folder to the helper and says: $text', async ({ free, other, text }) => {
    env = await flows({
      helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[UPDATE]': [completed(2, 'Prüfsumme stimmt nicht')] }) },
      commands: {},
    })
    if (free !== null) env.disk('/', free)
    if (other) env.disk('/mnt/data', other)
    env.versions.downloadVersion(byVersion(env.versions, '1.9.4'), true)
    const asked = await env.answer(DialogResponse.ACCEPTED)
    expect(asked).toMatchObject({ title: 'Download fehlgeschlagen', message: text })
    // The helper removed what it wrote; the folder may hold the user's files beside.
    expect(env.shell.callsOf('delete_path_recursive')).toEqual([])
    expect(localStorage.getItem('current-download-dir')).toBeNull()
    expect(env.versions.isDownloading).toBe(false)
    expect(byVersion(env.versions, '1.9.4').isInstalled).toBe(false)
    expect(env.signals).toContainEqual(['processFailed', 'Prüfsumme stimmt nicht'])
  })

  it('downloads a nightly into its project folder and remembers its date', async () => {
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[UPDATE]': [completed(1)] }) } })
    const nightly = env.nightlies.nightlys.find((n) => n.id === 12)
    env.nightlies.downloadNightly(nightly)
    expect(await env.answer(DialogResponse.ACCEPTED)).toMatchObject({
      title: 'Nightly herunterladen',
      message: `Möchtest du den Nightly Orvex Hauptentwicklung an dem Pfad ${DIR}/Nightly_develop herunterladen?`,
    })
    await driveUntil(() => nightly.isInstalled, 'the nightly')
    const record = env.record(env.requests('[DOWNLOAD]')[0])
    expect(record).not.toHaveProperty('Version')
    expect(record.LocalInstallDir).toBe(`${DIR}/Nightly_develop`)
    expect(localStorage.getItem('local-path-Nightly_develop')).toBe(`${DIR}/Nightly_develop`)
    expect(localStorage.getItem('nightly-pub-date-Nightly_develop')).toBe('2026-12-15T02:00:00Z')
  })
})

describe('update by patch', SLOW, () => {
  it('asks whether to update 1.9.3, patches it and moves the installation to the new version', async () => {
    env = await flows({
      ...installed('1.9.3'),
      storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' },
      routes: {
        'GET /api/patch/path': ({ url }) => ({
          json: { InitialVersion: null, FromVersion: url.searchParams.get('fromVersion'), ToVersion: url.searchParams.get('toVersion'), Steps: [] },
        }),
      },
      helper: { reply: scripted({ '[PATCH_PATH]': ok({ Msg: 'Patch gestartet' }), '[UPDATE]': [progress(0.5), completed(8)] }) },
    })
    env.versions.downloadVersion(byVersion(env.versions, '1.9.4'))
    const asked = await env.answer(option('Aktualisieren'))
    expect(asked.options).toEqual(['Aktualisieren', 'Herunterladen'])
    expect(asked.message).toBe(
      'Du hast bereits die Version 1.9.3 heruntergeladen. Möchtest du diese Version aktualisieren (ersetzen), oder die neue Version zusätzlich herunterladen, um beide Versionen zu behalten?',
    )
    await driveUntil(() => env.requests('[PATCH_PATH]').length === 1, 'the patch request')
    expect(env.server.requests.at(-1).url).toBe('/api/patch/path?fromVersion=1.9.3&toVersion=1.9.4')
    expect(env.record(env.requests('[PATCH_PATH]')[0])).toEqual({
      PatchPath: { InitialVersion: null, FromVersion: '1.9.3', ToVersion: '1.9.4', Steps: [] },
      LocalInstallDir: `${DIR}/1.9.3`,
      ThreadAmount: 4,
      Token: TOKEN,
    })
    expect(env.versions.isPatching).toBe(true)
    // The snapshots hold the stores' state only: the running patch stays out of them.
    const snapshot = (id) => Object.keys(JSON.parse(sessionStorage.getItem(id))).sort()
    expect(snapshot('versionStore')).toEqual(
      ['default_version', 'download_version', 'isDownloading', 'isInitialized', 'isPatching', 'isPaused', 'isRunning', 'newestInstalledVersion', 'newest_version', 'pendingActions', 'running_version', 'versions'],
    )
    expect(snapshot('helperStore')).toEqual(['activeProcessType', 'helperIsRunning', 'lastHelperStatus', 'processIsActive', 'usedThreadAmount'])
    expect(snapshot('nightlyStore')).toEqual(['isInitialized', 'localIsInitialized', 'nightlys', 'projects'])
    expect(snapshot('downloadStore')).toEqual(['downloadDirectory', 'lastCheckedDownloadInfo'])
    env.disk('/', 100 * GiB)
    expect(snapshot('systemStore')).toEqual(['disks', 'sendErrorReports'])
    await driveUntil(() => !env.versions.isDownloading, 'the end of the patch')
    await drive(50)
    expect(byVersion(env.versions, '1.9.4')).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.9.4` })
    expect(byVersion(env.versions, '1.9.3').isInstalled).toBe(false)
    expect(localStorage.getItem('local-path-1.9.3')).toBeNull()
    expect(localStorage.getItem('local-path-1.9.4')).toBe(`${DIR}/1.9.4`)
    expect(env.versions.default_version.version).toBe('1.9.4')
    expect(env.versions.isPatching).toBe(false)
  })

  it.each([
    { name: 'a patch path from an initial version', route: () => ({ json: { InitialVersion: '1.10.0', FromVersion: '1.8.2', ToVersion: '1.10.0', Steps: [] } }), warning: null },
    { name: 'no patch path', route: () => ({ status: 404, json: { message: 'Kein Patchpfad gefunden' } }), warning: 'There was an error!,Kein Patchpfad gefunden' },
    { name: 'a patch path that is no JSON', route: () => ({ text: 'Wartung' }), warning: 'There was an error!,the patch path is no JSON' },
  ])('$name: deletes the old version without asking, then downloads the new one', async ({ route, warning }) => {
    env = await flows({
      ...installed('1.8.2'),
      storage: { ...installed('1.8.2').storage, 'default-version': '1.8.2' },
      routes: { 'GET /api/patch/path': route },
      helper: { reply: scripted({ '[DELETE]': ok({ Msg: 'Gelöscht' }), '[DOWNLOAD]': progress(0) }) },
    })
    const from = byVersion(env.versions, '1.8.2')
    env.versions.patchVersion(byVersion(env.versions, '1.10.0'), from)
    await driveUntil(() => env.requests('[DOWNLOAD]').length === 1, 'the download')
    expect(env.sent.filter((m) => m !== '[UPDATE]').map((m) => m.split('_')[0])).toEqual(['[DELETE]', '[DOWNLOAD]'])
    expect(env.record(env.requests('[DELETE]')[0])).toEqual({ LocalInstallDir: `${DIR}/1.8.2` })
    expect(env.record(env.requests('[DOWNLOAD]')[0]).LocalInstallDir).toBe(`${DIR}/1.10.0`)
    expect(from.isInstalled).toBe(false)
    expect(env.versions.default_version.version).toBe('1.10.0')
    expect(env.ui.pinia.state.value.dialogStore.currentDialog).toBeNull()
    // At warn: an error line would send a report mail.
    expect(logged('warn').filter((l) => l.startsWith('There was an error!'))).toEqual(warning ? [warning] : [])
    expect(logged('error').filter((l) => l.startsWith('There was an error!'))).toEqual([])
  })
})

describe('a patch end without a recorded patch', SLOW, () => {
  it('reads the catalogue anew and keeps the default, running and download versions on its entries', async () => {
    env = await flows({
      ...installed('1.9.3'),
      storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' },
      helper: { commands: { start_orvex_instance: () => 4242, check_pid: () => true } },
    })
    const { versions } = env
    versions.startVersion()
    await driveUntil(() => versions.isRunning, 'the product start')
    versions.setDownloadVersion(byVersion(versions, '1.9.4'))
    const lists = () => env.server.requests.filter((r) => r.path === '/api/version/orvex').length
    const before = lists()
    // As after a page reload: the web helper reports a patch end this page never started.
    useEventStore(env.ui.pinia).patchProcessFinished()
    await driveUntil(() => lists() === before + 1 && byVersion(versions, '1.9.3'), 'the catalogue read anew')
    await drive(20)
    expect(versions.default_version).toBe(byVersion(versions, '1.9.3'))
    expect(versions.running_version).toBe(byVersion(versions, '1.9.3'))
    expect(versions.running_version.pid).toBe(4242)
    expect(versions.download_version).toBe(byVersion(versions, '1.9.4'))
    // What changes the list's entry is what the default shows.
    byVersion(versions, '1.9.3').isInstalled = false
    expect(versions.default_version.isInstalled).toBe(false)
  })
})

describe('delete', SLOW, () => {
  it.each([
    { reply: ok({ Msg: 'Gelöscht' }), removed: true },
    // The helper could not remove it: the files are still there, so the launcher keeps them.
    { reply: { StatusCode: 2, Msg: 'Löschen fehlgeschlagen: Zugriff verweigert' }, removed: false },
  ])('deleting the installed default with reply $reply.StatusCode', async ({ reply, removed }) => {
    env = await flows({ ...installed('1.9.3'), storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' }, helper: { reply: scripted({ '[DELETE]': reply }) } })
    const entry = byVersion(env.versions, '1.9.3')
    env.versions.deleteVersion(entry)
    expect(await env.answer(DialogResponse.ACCEPTED)).toMatchObject({
      title: 'Version löschen',
      message: 'Möchtest du die Version 1.9.3 von diesem Gerät wirklich entfernen?',
    })
    await driveUntil(() => env.requests('[DELETE]').length === 1, 'the delete')
    await drive(100)
    expect(entry.isInstalled).toBe(!removed)
    expect(localStorage.getItem('local-path-1.9.3')).toBe(removed ? null : `${DIR}/1.9.3`)
    if (removed) expect(env.shell.callsOf('setup_tray_with_quick_start').at(-1)).toEqual({ quick: false })
    else expect(await env.answer(DialogResponse.ACCEPTED)).toMatchObject({ title: 'Löschen fehlgeschlagen', message: reply.Msg })
  })

  it.each([
    { how: 'declined', response: DialogResponse.CANCELED },
    { how: 'closed with its cross', response: DialogResponse.DISMISSED },
  ])('a question $how deletes nothing', async ({ response }) => {
    env = await flows(installed('1.9.3'))
    env.versions.deleteVersion(byVersion(env.versions, '1.9.3'))
    await env.answer(response)
    await drive(100)
    expect(env.sent).toEqual([])
    expect(byVersion(env.versions, '1.9.3').isInstalled).toBe(true)
  })
})

describe('pause, continue, cancel', SLOW, () => {
  it('pauses, continues the folder being downloaded, and a cancel while paused deletes exactly that folder', async () => {
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[UPDATE]': progress(0.3) }) } })
    const entry = byVersion(env.versions, '1.9.4')
    env.versions.downloadApplication(entry)
    await driveUntil(() => env.requests('[UPDATE]').length > 0, 'the update loop')
    env.versions.pauseOperation()
    // Paused once the helper has paused, not before.
    expect(env.versions.isPaused).toBe(false)
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.PAUSED, 'the pause')
    await tick()
    expect(env.versions.isPaused).toBe(true)
    const updates = env.requests('[UPDATE]').length
    await drive(2_000)
    expect(env.requests('[UPDATE]').length).toBeLessThanOrEqual(updates + 1)

    env.versions.continueDownload()
    expect(env.versions.isPaused).toBe(false)
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.DOWNLOADING, 'the continue')
    expect(env.record(env.requests('[CONTINUE]')[0])).toEqual({ Token: TOKEN, LocalInstallDir: `${DIR}/1.9.4`, ThreadAmount: 4 })
    await driveUntil(() => env.requests('[UPDATE]').length > updates + 1, 'the update loop again')

    env.versions.pauseOperation()
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.PAUSED, 'the second pause')
    const cancelled = env.versions.cancelOperation()
    await driveUntil(() => env.requests('[DELETE]').length === 1, 'the delete')
    await cancelled
    expect(env.record(env.requests('[DELETE]')[0])).toEqual({ LocalInstallDir: `${DIR}/1.9.4` })
    expect(env.requests('[CANCEL]')).toEqual([])
    expect(env.helper.activeProcessType).toBe(HelperRequestState.NONE)
    expect(env.versions).toMatchObject({ isDownloading: false, isPaused: false, isPatching: false })
    expect(entry.isInstalled).toBe(false)
    expect(localStorage.getItem('current-download-dir')).toBeNull()
  })

  it('a pause the helper refuses as it unpacks: the download is followed to its end and kept', async () => {
    const refused = { StatusCode: 1, Msg: 'Der Download wird gerade abgeschlossen' }
    const updates = [progress(0.99), progress(0.99), progress(0.99), completed(1)]
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[PAUSE]': refused, '[UPDATE]': updates }) } })
    const entry = byVersion(env.versions, '1.9.4')
    env.versions.downloadApplication(entry)
    await driveUntil(() => env.requests('[UPDATE]').length > 0, 'the update loop')
    env.versions.pauseOperation()
    await driveUntil(() => env.requests('[PAUSE]').length === 1, 'the pause')
    await drive(100)
    expect(env.versions.isPaused).toBe(false)
    expect(env.helper.activeProcessType).not.toBe(HelperRequestState.PAUSED)
    await driveUntil(() => !env.versions.isDownloading, 'the end of the download')
    await drive(100)
    expect(entry).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.9.4` })
    expect(env.requests('[CANCEL]')).toEqual([])
    expect(env.requests('[DELETE]')).toEqual([])
  })

  it.each([
    { what: 'its folder and info file allow a continue', info: true },
    { what: 'nothing was saved', info: false },
  ])('the helper gone mid-download: $what', async ({ info }) => {
    let dead = false
    const updates = { alive: progress(0.3) }
    env = await flows({
      helper: {
        reply: scripted({
          '[DOWNLOAD]': progress(0),
          '[CONTINUE]': progress(0.3),
          '[UPDATE]': () => {
            if (!dead) return updates.alive
            // The relay finds the pipe closed: an empty reply, then its report of the end.
            dead = false
            updates.alive = completed(1)
            setTimeout(() => env.shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]'), 2)
            return [{ text: '', after: 1 }]
          },
        }),
      },
    })
    env.disk('/', 100 * GiB)
    const entry = byVersion(env.versions, '1.9.4')
    env.versions.downloadApplication(entry)
    await driveUntil(() => env.requests('[UPDATE]').length > 0, 'the update loop')
    if (info) env.shell.fs.files[`${DIR}/1.9.4/download_info.json`] = '{"Progress":0.3}'
    dead = true
    await driveUntil(() => !env.helper.helperIsRunning, 'the end of the helper')
    await drive(200)
    const asked = env.sent.length
    await drive(3_000)
    expect(env.sent.length).toBe(asked) // nothing waits for a helper that is gone
    expect(env.helper.processIsActive).toBe(false)
    if (!info) {
      const shown = await driveUntil(() => env.dialogs.currentDialog, 'the failure dialog')
      expect(shown.title).toBe('Download fehlgeschlagen')
      expect(shown.message).toBe('Der Vorgang ist fehlgeschlagen: Der Web Helper wurde unerwartet beendet.')
      expect(env.versions).toMatchObject({ isDownloading: false, isPaused: false })
      expect(env.helper.activeProcessType).toBe(HelperRequestState.NONE)
      return
    }
    expect(env.versions).toMatchObject({ isDownloading: true, isPaused: true })
    expect(env.helper.activeProcessType).toBe(HelperRequestState.PAUSED)
    // The next action starts a fresh helper, which takes the download up and finishes it.
    env.versions.continueDownload()
    await driveUntil(() => env.requests('[CONTINUE]').length === 1, 'the continue')
    expect(env.shell.helper.starts).toHaveLength(2)
    await driveUntil(() => !env.versions.isDownloading, 'the end of the download')
    await drive(100)
    expect(entry).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.9.4` })
  })

  it('continue without a stored folder sends nothing', async () => {
    env = await flows()
    env.versions.continueDownload()
    await drive(100)
    expect(env.sent).toEqual([])
    expect(logged('error')).toContain('Continue Process local Stored Path does not exists')
  })

  it.each([
    { info: '{"Progress":0.42}', paused: true },
    { info: null, paused: false },
  ])('a stored unfinished download with info $info at start', async ({ info, paused }) => {
    const files = info ? { [`${DIR}/1.10.0/download_info.json`]: info } : {}
    env = await flows({ files, storage: { 'current-download-dir': `${DIR}/1.10.0` } })
    expect(env.versions.isPaused).toBe(paused)
    expect(env.versions.isDownloading).toBe(paused)
    expect(env.helper.activeProcessType).toBe(paused ? HelperRequestState.PAUSED : HelperRequestState.NONE)
    expect(localStorage.getItem('current-download-dir')).toBe(paused ? `${DIR}/1.10.0` : null)
    expect(env.versions.download_version.version).toBe(paused ? '1.10.0' : undefined)
    if (!paused) expect(logged('error')).toContain(`DownloadInfo not found at: ${DIR}/1.10.0/download_info.json`)
  })
})

describe('the product', SLOW, () => {
  it('starts the default with the token, watches it, ends it from the tray and notices its end', async () => {
    let alive = true
    env = await flows({
      ...installed('1.9.3'),
      storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' },
      helper: {
        commands: {
          start_orvex_instance: () => 4242,
          check_pid: ({ requestPid }) => alive && requestPid === 4242,
          terminate_pid: () => {
            alive = false
            return null
          },
        },
      },
    })
    const reloads = []
    useScenarioStore(env.ui.pinia).$onAction(({ name }) => name === 'loadScenarioData' && reloads.push(name))
    env.versions.terminateVersion()
    expect(env.shell.callsOf('terminate_pid')).toEqual([])

    await env.versions.startVersion()
    expect(env.shell.callsOf('start_orvex_instance')).toEqual([{ path: `${DIR}/1.9.3/Orvex.exe`, args: ['-userToken', TOKEN] }])
    expect(logged('log')).toContain(`start instance: ,${DIR}/1.9.3/Orvex.exe`)
    expect(env.versions.isRunning).toBe(true)
    expect(env.versions.checkIfVersionIsRunning(byVersion(env.versions, '1.9.3'))).toBe(true)
    await env.versions.startVersion()
    expect(env.shell.callsOf('start_orvex_instance')).toHaveLength(1)
    expect(logged('log')).toContain('stop starting process -> app is already running')

    await drive(2_010)
    expect(env.shell.callsOf('check_pid')).toEqual([{ requestPid: 4242 }, { requestPid: 4242 }])
    // Set once: replacing the menu at every check would close it under the user's pointer.
    expect(env.shell.callsOf('setup_tray_with_termination')).toHaveLength(1)
    env.versions.setDefaultVersion(byVersion(env.versions, '1.9.3'))
    await drive(1_000)
    expect(env.shell.callsOf('setup_tray_with_termination')).toHaveLength(2)
    env.shell.emit('terminate-app', null)
    expect(env.shell.callsOf('terminate_pid')).toEqual([{ requestPid: 4242 }])
    await drive(1_000)
    expect(env.versions.isRunning).toBe(false)
    expect(reloads).toEqual(['loadScenarioData'])
    expect(env.shell.callsOf('setup_tray_with_quick_start').at(-1)).toEqual({ quick: true })
    await drive(2_000)
    expect(env.shell.callsOf('check_pid')).toHaveLength(4)
    expect(['log', 'warn', 'error'].flatMap(logged).some((l) => l.includes(TOKEN))).toBe(false)
  })

  it.each([
    { name: 'a start the command answers with 0', pid: 0, loggedIn: true, line: 'execution failed' },
    { name: 'the tray start after a logout', pid: 1, loggedIn: false, line: null },
  ])('$name changes nothing', async ({ pid, loggedIn, line }) => {
    env = await flows({ ...installed('1.9.3'), storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' }, helper: { commands: { start_orvex_instance: () => pid } } })
    if (!loggedIn) await useUserStore(env.ui.pinia).logout()
    env.shell.emit('start-default', null)
    await drive(50)
    expect(env.shell.callsOf('start_orvex_instance')).toHaveLength(loggedIn ? 1 : 0)
    expect(env.versions.isRunning).toBe(false)
    if (line) expect(logged('log')).toContain(line)
  })
})

describe('nightly update', SLOW, () => {
  it('asks, deletes the project folder, then downloads the newest nightly into it', async () => {
    env = await flows({
      storage: { 'local-path-Nightly_develop': `${DIR}/Nightly_develop`, 'nightly-pub-date-Nightly_develop': '2026-12-14T02:00:00Z' },
      helper: { reply: scripted({ '[DELETE]': ok(), '[DOWNLOAD]': progress(0), '[UPDATE]': [completed(1)] }) },
    })
    const old = env.nightlies.nightlys.find((n) => n.id === 11)
    env.nightlies.updateNightly(old)
    expect(await env.answer(DialogResponse.ACCEPTED)).toMatchObject({
      title: 'Nightly updaten',
      message: 'Möchtest du den Nightly Orvex Hauptentwicklung updaten? Dafür wird die alte Version gelöscht und die neue Version heruntergeladen.',
    })
    const newest = env.nightlies.nightlys.find((n) => n.id === 12)
    await driveUntil(() => newest.isInstalled, 'the newest nightly')
    expect(env.sent.filter((m) => m !== '[UPDATE]').map((m) => m.split('_')[0])).toEqual(['[DELETE]', '[DOWNLOAD]', '[STOP'])
    expect(env.record(env.requests('[DELETE]')[0])).toEqual({ LocalInstallDir: `${DIR}/Nightly_develop` })
    expect(old.isInstalled).toBe(false)
    expect(localStorage.getItem('nightly-pub-date-Nightly_develop')).toBe('2026-12-15T02:00:00Z')
  })
})
