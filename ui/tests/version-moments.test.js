// The moments between an action's states: a page reload, or the web helper's end, while a
// download, patch, delete or start is claimed but not yet sent, sent without a reply, accepted and
// running, or ended without the page having seen it. The web helper here does on the file tree what
// it is asked, so each cell ends by comparing the page with the disk: every installation the page
// shows is there, a download that rests is shown paused, nothing else is under way, and no button
// is held.
import { describe, it, expect, afterEach, vi } from 'vitest'
import { DIR, byVersion, installed, manifest, patchRoute } from './catalogue-fixture.js'
import { flows, drive, driveUntil, tick, rowIn } from './flow-driver.js'
import { ok, status } from './fake-helper.js'
import { DialogResponse } from '../src/stores/dialog.js'
import { VersionState } from '../src/stores/version/states.js'

const GiB = 1024 ** 3
const realTimeout = globalThis.setTimeout
const INFO = 'download_info.json'
const MANIFEST = 'orvex_manifest.json'

let env
afterEach(async () => {
  vi.useRealTimers()
  await env?.close()
  env = undefined
})

const v = (text) => byVersion(env.versions, text)
const parent = (path) => path.slice(0, path.lastIndexOf('/'))

/**
 * A web helper process that acts on the page's file tree: a download writes its info file at once
 * and its installation when it finishes, a patch puts the new version beside the old one, a delete
 * removes the folder. `withhold` keeps its replies from the page (it still acts); `finish` ends the
 * running process on the disk.
 */
function webHelper() {
  const helper = { job: null, files: null, withhold: false }
  const removeFolder = (dir) => {
    for (const path of Object.keys(helper.files)) if (path.startsWith(dir + '/')) delete helper.files[path]
  }
  const statusOf = (job) =>
    status({
      ActiveProcessStatus: job.activity,
      ProcessCompleted: job.done,
      Progress: job.done ? 1 : job.progress,
      BytesWritten: job.progress * 100,
      // As the real helper: a patch cannot pause.
      CanBePaused: job.activity === 1,
      CanBeCanceled: true,
    })
  function act(message) {
    const kind = message.slice(0, message.indexOf(']') + 1)
    const record = message.includes(']_') ? JSON.parse(message.slice(message.indexOf(']_') + 2)) : {}
    const job = helper.job
    switch (kind) {
      case '[DOWNLOAD]':
        if (job && !job.done) return { StatusCode: 1, Msg: 'Es läuft bereits ein Vorgang' }
        if (`${record.LocalInstallDir}/${MANIFEST}` in helper.files) return { StatusCode: 2, Msg: 'Im Zielordner liegt bereits eine Installation' }
        helper.job = { activity: 1, dir: record.LocalInstallDir, version: record.Version, progress: 0, done: false }
        helper.files[`${record.LocalInstallDir}/${INFO}`] = JSON.stringify({ Progress: 0.1 })
        return ok({ Msg: 'Download gestartet' })
      case '[CONTINUE]':
        if (!(`${record.LocalInstallDir}/${INFO}` in helper.files)) return { StatusCode: 2, Msg: 'keine Downloadinfo' }
        helper.job = { activity: 1, dir: record.LocalInstallDir, version: record.LocalInstallDir.split('/').pop(), progress: 0.1, done: false }
        return ok({ Msg: 'Download wird fortgesetzt' })
      case '[PATCH_PATH]': {
        if (job && !job.done) return { StatusCode: 1, Msg: 'Es läuft bereits ein Vorgang' }
        const to = `${parent(record.LocalInstallDir)}/${record.PatchPath.ToVersion}`
        helper.job = { activity: 8, dir: record.LocalInstallDir, to, version: record.PatchPath.ToVersion, progress: 0, done: false }
        return ok({ Msg: 'Patch gestartet' })
      }
      case '[DELETE]':
        removeFolder(record.LocalInstallDir)
        return ok({ Msg: 'Gelöscht' })
      case '[PAUSE]':
        if (!job || job.done) return { StatusCode: 1, Msg: 'Kein laufender Download' }
        if (job.activity !== 1) return { StatusCode: 1, Msg: 'Ein Patch kann nicht pausiert werden' }
        helper.job = null
        return ok({ Msg: 'Pausiert' })
      case '[UPDATE]':
        if (!job) return ok({ Msg: 'Bereit', HelperProcessStatus: status({ ActiveProcessStatus: 7, CanBePaused: false, CanBeCanceled: false }) })
        if (!job.done) job.progress = Math.min(job.progress + 0.05, 0.9)
        return ok({ Msg: job.done ? 'fertig' : 'läuft', HelperProcessStatus: statusOf(job) })
      default:
        return ok()
    }
  }
  helper.reply = (message) => {
    const answer = act(message)
    return helper.withhold ? undefined : answer
  }
  helper.finish = () => {
    const job = helper.job
    if (!job || job.done) return
    job.done = true
    if (job.activity === 1) {
      delete helper.files[`${job.dir}/${INFO}`]
      helper.files[`${job.dir}/${MANIFEST}`] = manifest(job.version)
    } else {
      removeFolder(job.dir)
      helper.files[`${job.to}/${MANIFEST}`] = manifest(job.version)
    }
  }
  // The helper process ended: its process ends with it, what it wrote stays.
  helper.end = () => {
    helper.job = null
    helper.withhold = false
  }
  return helper
}

// The product: started, running until it ends.
function product() {
  const p = { alive: false, answering: true, pending: [] }
  // The answers held back come now.
  p.release = () => p.pending.splice(0).forEach((answer) => answer(4242))
  p.commands = {
    start_orvex_instance: () => {
      p.alive = true
      if (p.answering) return 4242
      return new Promise((resolve) => p.pending.push(resolve))
    },
    check_pid: () => p.alive,
    terminate_pid: () => {
      p.alive = false
      return null
    },
  }
  return p
}

let web
let app

function options({ startupValue = false, files, slowStart = false, relayConnected = false } = {}) {
  const start = installed('1.9.3')
  return {
    files: files ?? start.files,
    storage: { ...start.storage, 'default-version': '1.9.3' },
    path: '/download',
    mount: true,
    routes: patchRoute,
    helper: {
      startupValue,
      // The first start is answered only when the test says so. While the relay of a start the
      // page before the reload asked for is connected, a new start waits behind it for good.
      start: (n) => ((slowStart && n === 1) || relayConnected ? null : '[HELPER_READY]'),
      reply: (message) => web.reply(message),
      commands: app.commands,
    },
  }
}

async function open(opts) {
  env = await flows(options(opts))
  web.files = env.shell.fs.files
  env.disk('/', 100 * GiB)
  await tick()
}

// The actions, each with what it acts on.
const ACTIONS = {
  download: { kind: '[DOWNLOAD]', subject: '1.10.0', run: () => env.versions.downloadApplication(v('1.10.0')) },
  patch: { kind: '[PATCH_PATH]', subject: '1.9.3', run: () => env.versions.patchVersion(v('1.9.4'), v('1.9.3')) },
  delete: { kind: '[DELETE]', subject: '1.9.3', run: () => env.versions.deleteVersion(v('1.9.3'), true) },
  start: { subject: '1.9.3', run: () => env.versions.startVersion(v('1.9.3')) },
}

const sentOf = (kind) => env.sent.some((m) => m.startsWith(kind))

// Brings an action to a moment.
const MOMENTS = {
  'claimed, request not yet sent': async (action) => {
    ACTIONS[action].run()
    const claimed = () => env.versions.stateOf(v(ACTIONS[action].subject)) !== VersionState.IDLE
    await driveUntil(() => env.shell.helper.starts.length === 1 && claimed(), 'the claim')
  },
  'sent, no reply': async (action) => {
    web.withhold = true
    app.answering = false
    ACTIONS[action].run()
    if (action === 'start') await driveUntil(() => app.alive, 'the product start')
    else await driveUntil(() => sentOf(ACTIONS[action].kind), 'the request')
  },
  'accepted, running': async (action) => {
    ACTIONS[action].run()
    if (action === 'start') await driveUntil(() => env.versions.isRunning, 'the product start')
    else if (action === 'delete') await driveUntil(() => !v('1.9.3').isInstalled, 'the delete')
    else await driveUntil(() => env.requests('[UPDATE]').length > 0, 'the process')
  },
  'ended, reply not yet seen': async (action) => {
    await MOMENTS['accepted, running'](action)
    if (action === 'start') app.alive = false
    web.withhold = true
    web.finish()
  },
}

const DOORS = {
  reload: async (moment) => {
    const files = { ...env.shell.fs.files }
    vi.useRealTimers()
    await env.close()
    web.withhold = false
    app.answering = true
    // The start the page before the reload asked for has connected its relay; its answer went to
    // that page.
    await open({ startupValue: true, files, relayConnected: moment === 'claimed, request not yet sent' })
    // What the reload restarted began on real timers, before the page's timers turned fake.
    await new Promise((resolve) => realTimeout(resolve, 1_100))
    await drive(1_500)
  },
  "helper's end": async (moment) => {
    // The relay forwards an empty reply for a request written before the end, then its report.
    if (moment === 'sent, no reply') env.shell.emit('channelToFrontend', '')
    web.end()
    env.shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]')
    // The product's start does not go through the helper: its answer comes all the same.
    app.release()
    await drive(2_500)
  },
}

// The page agrees with the disk, and nothing is held.
async function expectAgreement() {
  const files = env.shell.fs.files
  for (const entry of env.versions.versions) {
    const folder = `${DIR}/${entry.version}`
    expect(entry.isInstalled, `installed ${entry.version}`).toBe(`${folder}/${MANIFEST}` in files)
    const unfinished = `${folder}/${INFO}` in files && !(`${folder}/${MANIFEST}` in files)
    const busy = web.job && !web.job.done
    const running = busy && web.job.dir === folder
    const state = env.versions.stateOf(entry)
    if (busy && web.job.to === folder) {
      expect([VersionState.IDLE, VersionState.PATCHING], entry.version).toContain(state)
    } else if (running) {
      expect(state, entry.version).toBe(web.job.activity === 1 ? VersionState.DOWNLOADING : VersionState.PATCHING)
    } else if (unfinished) {
      expect(state, entry.version).toBe(VersionState.PAUSED)
      expect(localStorage.getItem('current-download-dir')).toBe(folder)
    } else {
      expect([VersionState.IDLE, VersionState.RUNNING], entry.version).toContain(state)
    }
  }
  const busy = Boolean(web.job && !web.job.done)
  expect(env.versions.isPatching).toBe(busy && web.job.activity === 8)
  // The default follows its installation to the newer patch that replaced it.
  const def = env.versions.default_version
  const group = (text) => text.split('.').slice(0, 2).join('.')
  const replaced = Object.keys(files).some((p) => p.endsWith(MANIFEST) && group(p.split('/').at(-2)) === group(def.version))
  if (replaced) expect(def.isInstalled, `default ${def.version}`).toBe(true)
  await tick()
  const paused = env.versions.isPaused
  const main = env.ui.root.querySelector('#main-button')
  expect(env.ui.root.querySelector('#default-version').textContent).toContain('Orvex ' + def.version)
  if (!paused && !busy && !env.versions.isRunning) {
    expect(main.disabled, main.textContent).toBe(false)
    expect(main.textContent).toBe(def.isInstalled ? 'Starten' : 'Herunterladen')
  }
  if (!env.versions.isDownloading && !env.versions.isRunning) {
    for (const entry of env.versions.versions.filter((e) => !e.isBeta && e.isLive)) {
      const button = rowIn(env.ui.root, entry.version)?.querySelector('.combo-main')
      if (button) expect(button.disabled, `row ${entry.version}`).toBe(false)
    }
  }
}

const cells = Object.keys(ACTIONS).flatMap((action) =>
  Object.keys(MOMENTS)
    // A start claims and sends in one step: there is no moment between.
    .filter((moment) => !(action === 'start' && moment === 'claimed, request not yet sent'))
    .flatMap((moment) => Object.keys(DOORS).map((door) => ({ action, moment, door }))),
)

describe('the moments of each action', () => {
  it.each(cells)('$action, $moment: $door', { timeout: 60_000 }, async ({ action, moment, door }) => {
    web = webHelper()
    app = product()
    await open({ slowStart: moment === 'claimed, request not yet sent' })
    await MOMENTS[moment](action)
    await DOORS[door](moment)
    // A request the helper was given is never given again: it may have acted on it.
    const { kind } = ACTIONS[action]
    if (kind && door !== 'reload') expect(env.requests(kind).length, kind).toBeLessThanOrEqual(1)
    // A failure is told once; the page goes on after it.
    if (env.dialogs.currentDialog?.title === 'Download fehlgeschlagen') await env.answer(DialogResponse.ACCEPTED)
    await expectAgreement()
    // Whatever the helper still runs is followed to its end.
    web.finish()
    await drive(3_000)
    await expectAgreement()
    expect(env.dialogs.currentDialog).toBeFalsy()
    // And the next download reaches the helper.
    if (!env.versions.isPaused) {
      const before = env.requests('[DOWNLOAD]').length
      env.versions.downloadApplication(v('1.8.2'))
      await driveUntil(() => env.requests('[DOWNLOAD]').length > before && env.versions.checkIfVersionIsDownloading(v('1.8.2')), 'the next download', 10_000)
    }
  })
})
