// The version actions as a user hits them: double clicks, a second request the web helper refuses,
// slow starts, cancelled and failed patches, and page reloads in a running launcher.
import { describe, it, expect, afterEach, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { logged } from './helpers.js'
import { byVersion, manifest, DIR, installed, patchRoute } from './catalogue-fixture.js'
import { flows, scripted, progress, completed, drive, driveUntil } from './flow-driver.js'
import { ok } from './fake-helper.js'
import { DialogResponse } from '../src/stores/dialog.js'
import { HelperRequestState } from '../src/lib/helper-protocol.js'
import { useDownloadStore } from '../src/stores/download.js'

const busyReply = { StatusCode: 1, Msg: 'Es läuft bereits ein Vorgang' }

// Each test boots the interface against a loopback server and drives its timers; under load that
// outlasts the 5 s default.
const SLOW = { timeout: 30_000 }

let env
afterEach(async () => {
  vi.useRealTimers()
  await env?.close()
  env = undefined
})

async function page(path, options = {}) {
  env = await flows({ path, mount: true, ...options, storage: { 'send-error-reports': 'false', ...options.storage } })
  await tick()
  return env
}
const q = (selector) => env.ui.root.querySelector(selector)
const rowOf = (title) => [...env.ui.root.querySelectorAll('#version-list .version-row')].find((r) => r.querySelector('.version-title')?.textContent === title)
const rowButtons = () => [...env.ui.root.querySelectorAll('#version-list .version-row button')]
const tick = async () => {
  await flushPromises()
  await drive(10)
}
const doubleClick = async (first, second = first) => {
  first().click()
  second().click()
  await tick()
}

describe('double actions', SLOW, () => {
  const ask = { question: 'Version herunterladen', accept: DialogResponse.ACCEPTED }
  it.each([
    { where: "the side bar's", button: () => q('#main-button'), version: '1.10.0', ...ask },
    { where: "a row's", button: () => rowOf('1.9.4').querySelector('.combo-main'), version: '1.9.4', ...ask },
    {
      where: "the update bubble's",
      button: () => q('#update-notifier .btn-primary'),
      version: '1.10.0',
      question: 'Version updaten',
      accept: { response: DialogResponse.OPTION, value: 'Herunterladen' },
      options: installed('1.9.3'),
    },
  ])('a double click on $where download asks once, and the download it starts stays shown', async ({ button, version, question, accept, options }) => {
    await page('/download', { ...options, helper: { reply: scripted({ '[DOWNLOAD]': [progress(0), busyReply], '[UPDATE]': progress(0.3) }) } })
    env.versions.setNewestVersion() // the update notice, now that the side bar listens
    await tick()
    await doubleClick(button)
    // Held from the click on, the question included.
    expect(rowButtons().filter((b) => !b.disabled)).toEqual([])
    expect(q('#main-button').disabled).toBe(true)
    const asked = await env.answer(DialogResponse.CANCELED)
    expect(asked.title).toBe(question)
    expect(asked.message).toContain(version)
    expect(env.dialogs.currentDialog).toBeNull()
    expect(q('#main-button').disabled).toBe(false)

    await doubleClick(button)
    await env.answer(accept)
    await driveUntil(() => env.requests('[UPDATE]').length > 1, 'the update loop')
    expect(env.dialogs.currentDialog).toBeNull()
    expect(env.requests('[DOWNLOAD]')).toHaveLength(1)
    expect(env.helper.activeProcessType).toBe(HelperRequestState.DOWNLOADING)
    expect(q('#main-button').textContent).toBe('Lädt herunter')
    expect(q('#progress-area')).not.toBeNull()
    expect(q('#pause-button')).not.toBeNull()
    expect(q('#cancel-button')).not.toBeNull()
    expect(rowButtons().filter((b) => !b.disabled)).toEqual([])
  })

  it('a double click on a row\'s "Update" sends one patch request, and the patched version stays held', async () => {
    await page('/download', {
      ...installed('1.9.3'),
      routes: patchRoute,
      helper: { reply: scripted({ '[PATCH_PATH]': [ok({ Msg: 'Patch gestartet' }), busyReply], '[UPDATE]': progress(0.5) }) },
    })
    const update = () => rowOf('1.9.3').querySelector('.row-update')
    await doubleClick(update)
    await driveUntil(() => env.requests('[UPDATE]').length > 1, 'the patch')
    await drive(500)
    expect(env.requests('[PATCH_PATH]')).toHaveLength(1)
    expect(env.versions).toMatchObject({ isDownloading: true, isPatching: true })
    const row = rowOf('1.9.3')
    expect([...row.querySelectorAll('.combo-main, .combo-arrow, .row-update')].map((b) => b.disabled)).toEqual([true, true, true])
  })

  // Two downloads on their way at once (as the flows' own silent steps may send them).
  it.each([
    { refused: 'the second', replies: [progress(0), busyReply], runs: '1.9.4', not: '1.10.0' },
    { refused: 'the first', replies: [busyReply, progress(0)], runs: '1.10.0', not: '1.9.4' },
  ])('$refused of two downloads refused by the web helper: the other one stays shown and is followed to its end', async ({ replies, runs, not }) => {
    let finish = false
    await page('/', { helper: { reply: scripted({ '[DOWNLOAD]': replies, '[UPDATE]': () => (finish ? completed(1) : progress(0.3)) }) } })
    env.versions.downloadApplication(byVersion(env.versions, '1.9.4'))
    env.versions.downloadApplication(byVersion(env.versions, '1.10.0'))
    await driveUntil(() => env.requests('[DOWNLOAD]').length === 2 && env.requests('[UPDATE]').length > 1, 'both requests')
    await tick()
    expect(env.versions.isDownloading).toBe(true)
    expect(q('#progress-area')).not.toBeNull()
    expect(q('#pause-button')).not.toBeNull()
    finish = true
    await driveUntil(() => !env.versions.isDownloading, 'the end of the download')
    await drive(100)
    expect(byVersion(env.versions, runs)).toMatchObject({ isInstalled: true, localPath: `${DIR}/${runs}` })
    expect(byVersion(env.versions, not).isInstalled).toBe(false)
  })

  it.each([
    { clicks: 'twice on the row', first: () => rowOf('1.9.3').querySelector('.combo-main') },
    { clicks: 'on the side bar, then on the row', first: () => q('#main-button') },
  ])('"Starten" clicked $clicks with a slow start starts one product', async ({ first }) => {
    await page('/download', {
      ...installed('1.9.3'),
      storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' },
      helper: {
        commands: {
          start_orvex_instance: () => new Promise((resolve) => setTimeout(() => resolve(4242), 3_000)),
          check_pid: () => true,
        },
      },
    })
    await doubleClick(first, () => rowOf('1.9.3').querySelector('.combo-main'))
    expect(q('#main-button').disabled).toBe(true)
    expect(rowOf('1.9.3').querySelector('.combo-main').disabled).toBe(true)
    await driveUntil(() => env.versions.isRunning, 'the product start')
    await drive(2_000)
    expect(env.shell.callsOf('start_orvex_instance')).toHaveLength(1)
  })

  it('the running version cannot be updated or deleted, not even from a menu left open', async () => {
    await page('/download', {
      ...installed('1.9.3'),
      storage: { ...installed('1.9.3').storage, 'default-version': '1.9.3' },
      helper: { commands: { start_orvex_instance: () => 4242, check_pid: () => true } },
    })
    rowOf('1.9.3').querySelector('.combo-arrow').click()
    await tick()
    const menuItem = (label) => [...rowOf('1.9.3').querySelectorAll('.combo-menu button')].find((b) => b.textContent === label)
    expect(menuItem(' Version Löschen ').disabled).toBe(false)
    // The tray's quick start while the menu is open.
    env.shell.emit('start-default', null)
    await driveUntil(() => env.versions.isRunning, 'the product start')
    await tick()
    expect(rowOf('1.9.3').querySelector('.combo-main').textContent).toBe('Ist aktiv')
    expect(rowOf('1.9.3').querySelector('.row-update').disabled).toBe(true)
    expect(menuItem(' Version Löschen ').disabled).toBe(true)
  })
})

describe('patch ends', SLOW, () => {
  it('a cancelled patch leaves the version it patched installed, even when this page downloaded it', async () => {
    let phase = 'download'
    env = await flows({
      routes: patchRoute,
      helper: {
        reply: scripted({
          '[DOWNLOAD]': progress(0),
          '[PATCH_PATH]': ok(),
          '[CANCEL]': ok(),
          '[UPDATE]': () => (phase === 'download' ? completed(1) : progress(0.5)),
        }),
      },
    })
    const from = byVersion(env.versions, '1.9.3')
    env.versions.downloadApplication(from)
    await driveUntil(() => from.isInstalled, 'the download of 1.9.3')
    phase = 'patch'
    env.versions.patchVersion(byVersion(env.versions, '1.9.4'), from)
    await driveUntil(() => env.requests('[PATCH_PATH]').length === 1 && env.helper.lastHelperStatus.Progress === 0.5, 'the patch')
    const cancelled = env.versions.cancelOperation()
    await driveUntil(() => env.requests('[CANCEL]').length === 1, 'the cancel')
    await drive(100)
    await cancelled
    expect(env.versions).toMatchObject({ isDownloading: false, isPatching: false })
    expect(from).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.9.3` })
    expect(localStorage.getItem('local-path-1.9.3')).toBe(`${DIR}/1.9.3`)
  })

  it.each([
    { what: 'a download', start: (env) => env.versions.downloadApplication(byVersion(env.versions, '1.9.3')), version: '1.9.3', done: 1 },
    { what: 'a patch', start: (env) => env.versions.patchVersion(byVersion(env.versions, '1.9.4'), byVersion(env.versions, '1.9.3')), version: '1.9.4', done: 8, ...installed('1.9.3') },
  ])('a cancel the helper answers with "already finished" leaves $what to end as finished', async ({ start, version, done, files, storage }) => {
    let finished = false
    env = await flows({
      files,
      storage,
      routes: patchRoute,
      helper: {
        reply: scripted({
          '[DOWNLOAD]': progress(0),
          '[PATCH_PATH]': ok(),
          '[CANCEL]': () => {
            finished = true
            return { StatusCode: 1, Msg: 'Der Vorgang ist bereits abgeschlossen' }
          },
          '[UPDATE]': () => (finished ? completed(done) : progress(0.9)),
        }),
      },
    })
    start(env)
    await driveUntil(() => env.helper.lastHelperStatus?.Progress === 0.9, 'the process')
    const cancelled = env.versions.cancelOperation()
    await driveUntil(() => env.requests('[CANCEL]').length === 1, 'the cancel')
    await cancelled
    await driveUntil(() => byVersion(env.versions, version).isInstalled, 'the finish')
    expect(byVersion(env.versions, version)).toMatchObject({ isInstalled: true, localPath: `${DIR}/${version}` })
    expect(env.versions).toMatchObject({ isDownloading: false, isPatching: false })
  })

  it('a failed patch leaves the folder of an unfinished download alone', async () => {
    env = await flows({
      ...installed('1.9.3'),
      routes: patchRoute,
      helper: { reply: scripted({ '[PATCH_PATH]': ok(), '[UPDATE]': [progress(0.2), completed(2, 'Patch fehlgeschlagen')] }) },
    })
    // A download's folder that storage still names (its files may be continued later).
    localStorage.setItem('current-download-dir', `${DIR}/1.10.0`)
    env.versions.patchVersion(byVersion(env.versions, '1.9.4'), byVersion(env.versions, '1.9.3'))
    expect((await env.answer(DialogResponse.ACCEPTED)).title).toBe('Download fehlgeschlagen')
    expect(env.shell.callsOf('delete_path_recursive')).toEqual([])
    expect(localStorage.getItem('current-download-dir')).toBe(`${DIR}/1.10.0`)
    expect(byVersion(env.versions, '1.9.3').isInstalled).toBe(true)
    expect(env.versions).toMatchObject({ isDownloading: false, isPatching: false })
  })
})

describe('page reloads', SLOW, () => {
  // The page loaded again inside the running launcher: local and session storage stay.
  async function reload(options = {}) {
    vi.useRealTimers()
    await env.close()
    env = await flows({ ...options, helper: { ...options.helper, startupValue: true } })
  }

  it('after each reload the nightly list holds each nightly once, the installed one still installed', async () => {
    const storage = { 'local-path-Nightly_develop': `${DIR}/Nightly_develop`, 'nightly-pub-date-Nightly_develop': '2026-12-14T02:00:00Z' }
    env = await flows({ storage })
    const fetched = () => logged('log').filter((l) => l === 'after fetch nightlys : nightly store init').length
    for (let loads = 2; loads <= 3; loads++) {
      await reload({ storage })
      await driveUntil(() => fetched() === loads, 'the nightlies fetched again')
      await drive(50)
      const list = env.nightlies.nightlys
      expect(list.map((n) => n.id)).toEqual([11, 12, 21])
      expect(list.filter((n) => n.isInstalled).map((n) => n.id)).toEqual([11])
    }
  })

  it('a reload during a download keeps it running, not paused, and follows it to its end', async () => {
    let finish = false
    const reply = scripted({ '[DOWNLOAD]': progress(0), '[UPDATE]': () => (finish ? completed(1) : progress(0.3)) })
    env = await flows({ mount: true, helper: { reply } })
    const info = { [`${DIR}/1.9.4/download_info.json`]: '{"Progress":0.3}' }
    env.versions.downloadApplication(byVersion(env.versions, '1.9.4'))
    await driveUntil(() => env.requests('[UPDATE]').length > 1, 'the update loop')
    await reload({ mount: true, files: info, helper: { reply } })
    await driveUntil(() => useDownloadStore(env.ui.pinia).lastCheckedDownloadInfo.Progress === 0.3, 'the look at the download info')
    await tick()
    expect(env.versions).toMatchObject({ isDownloading: true, isPaused: false })
    expect(env.helper.activeProcessType).toBe(HelperRequestState.DOWNLOADING)
    expect(env.ui.root.querySelector('#main-button').textContent).toBe('Lädt herunter')
    finish = true
    await driveUntil(() => !env.versions.isDownloading, 'the end of the download')
    await drive(100)
    expect(byVersion(env.versions, '1.9.4')).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.9.4` })
  })
})
