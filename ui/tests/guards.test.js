// Guards of the side bar, the re-login timer, the scenario page, the folder choice and the failure
// dialog, each at the edge where it decides.
import { describe, it, expect, afterEach, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { bootInterface, logged, makeJwt, until } from './helpers.js'
import { mountTree } from './fs-tree.js'
import { catalogue, manifest, byVersion, installed, patchRoute, DIR, VERSIONS } from './catalogue-fixture.js'
import { flows, scripted, progress, completed, drive, driveUntil } from './flow-driver.js'
import { ok } from './fake-helper.js'
import { HelperRequestState } from '../src/lib/helper-protocol.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { ORVEX } from '../src/context.js'
import { useDialogStore, DialogResponse, DialogType } from '../src/stores/dialog.js'
import { useDownloadStore } from '../src/stores/download.js'
import { useScenarioStore } from '../src/stores/scenario.js'
import { useUserStore } from '../src/stores/user.js'
import ScenarioPage from '../src/pages/ScenarioPage.vue'

// Each test boots the interface against a loopback server and drives its timers; under load that
// outlasts the 5 s default.
const SLOW = { timeout: 30_000 }

const GiB = 1024 ** 3
let env, ui, page
afterEach(async () => {
  vi.useRealTimers()
  page?.unmount()
  ui?.unmount()
  await env?.close()
  env = ui = page = undefined
})

// The main layout on "/", logged in, with these versions installed and this default.
async function sideBar({ installed = [], defaultVersion, versions = VERSIONS } = {}) {
  env = await catalogue({
    path: '/',
    mount: true,
    routes: { 'GET /api/version/orvex': () => ({ json: versions }) },
    files: Object.fromEntries(installed.map((v) => [`${DIR}/${v}/orvex_manifest.json`, manifest(v)])),
    storage: {
      ...Object.fromEntries(installed.map((v) => [`local-path-${v}`, `${DIR}/${v}`])),
      ...(defaultVersion ? { 'default-version': defaultVersion } : {}),
    },
  })
  // Raised again now that the side bar listens.
  env.versions.setNewestVersion()
  await flushPromises()
  return env
}
const q = (selector) => env.ui.root.querySelector(selector)

describe('side bar', SLOW, () => {
  it.each([
    { installed: ['1.9.3'], bubble: ' Update verfügbar!  Jetzt Version 1.10.0 herunterladen.  Update ' },
    { installed: ['1.9.3', '1.10.0'], bubble: null },
  ])('with $installed installed the update bubble reads $bubble', async ({ installed, bubble }) => {
    await sideBar({ installed })
    expect(q('#update-notifier')?.textContent ?? null).toBe(bubble)
  })

  it('the bubble asks yes or no for a patch of the same minor version, and patches on yes', async () => {
    await sideBar({ installed: ['1.9.3'], versions: VERSIONS.filter((v) => ['1.8.2', '1.9.3', '1.9.4'].includes(v.version)) })
    const patch = vi.spyOn(env.versions, 'patchVersion').mockResolvedValue(undefined)
    q('#update-notifier .btn-primary').click()
    const dialogs = useDialogStore(env.ui.pinia)
    await until(() => dialogs.currentDialog, 'the question')
    const { type, title, message, options } = dialogs.currentDialog
    expect({ type, title, message, options }).toEqual({
      type: DialogType.ASK,
      title: 'Version updaten',
      message: 'Möchtest du die Version 1.9.3 durch die neue Version 1.9.4 ersetzen?',
      options: undefined,
    })
    dialogs.setResponseOfCurrentDialog(DialogResponse.ACCEPTED)
    await until(() => patch.mock.calls.length > 0, 'the patch')
    expect(patch.mock.calls[0].map((e) => e.version)).toEqual(['1.9.4', '1.9.3'])
    expect(logged('log')).toContain('Replace old version with newest version')
  })

  it.each([
    { name: 'an outdated release', installed: ['1.9.3'], defaultVersion: '1.9.3', warning: true },
    { name: 'a beta', installed: ['1.11.0b'], defaultVersion: '1.11.0b', warning: false },
  ])('a default that is $name warns: $warning', async ({ installed, defaultVersion, warning }) => {
    await sideBar({ installed, defaultVersion })
    expect(env.versions.default_version.version).toBe(defaultVersion)
    expect(q('#version-warning')?.textContent ?? null).toBe(warning ? ' Veraltete Version ausgewählt ' : null)
  })
})

describe('re-login timer', SLOW, () => {
  // A fetch stand-in: each login answers a token that lives one hour from the (fake) now, or as long
  // as `lifetimes` says for that login.
  function loginServer(lifetimes = []) {
    const requests = []
    const fetch = async (url, init) => {
      requests.push(JSON.parse(init.body))
      const lifetime = lifetimes[requests.length - 1] ?? 3600
      const body = { id: 7, firstName: 'Tina', lastName: 'Tester', role: 0, token: makeJwt({ exp: Math.floor(Date.now() / 1000) + lifetime }) }
      return { status: 200, headers: new Headers({ 'content-type': 'application/json' }), json: async () => body }
    }
    return { fetch, requests }
  }
  const HOUR_95 = 3_420_000
  const creds = () => ({ email: 'tester@orvex.test', password: 'Tester-2026', emailPref: true, stayPref: true })

  async function loggedIn(lifetimes) {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-03-02T08:00:00Z'))
    localStorage.setItem('send-error-reports', 'false')
    const server = loginServer(lifetimes)
    ui = await bootInterface({ fetch: server.fetch, path: '/login' })
    const user = useUserStore(ui.pinia)
    expect(await user.login(creds())).toBe(true)
    await vi.advanceTimersByTimeAsync(0)
    return { server, user }
  }

  it('logs in again where the user is, without navigating', async () => {
    const { server } = await loggedIn()
    await ui.router.push('/download')
    await vi.advanceTimersByTimeAsync(HOUR_95)
    expect(server.requests).toHaveLength(2)
    expect(ui.router.currentRoute.value.fullPath).toBe('/download')
  })

  it('a logout while a re-login is pending, then a new login, leaves one timer', async () => {
    const { server, user } = await loggedIn()
    await vi.advanceTimersByTimeAsync(1_000_000)
    await user.logout()
    expect(await user.login(creds())).toBe(true)
    // The pending timer fires at its own time and acts on the new login.
    await vi.advanceTimersByTimeAsync(HOUR_95 - 1_000_000)
    expect(server.requests).toHaveLength(3)
    // The new login's lifetime would be up now: it armed no timer of its own.
    await vi.advanceTimersByTimeAsync(1_000_000)
    expect(server.requests).toHaveLength(3)
    // The re-login armed the next one.
    await vi.advanceTimersByTimeAsync(HOUR_95 - 1_000_000)
    expect(server.requests).toHaveLength(4)
  })

  it('a newer timer is dropped while one is pending, not postponed behind it', async () => {
    // The second login's token lives ten minutes: its timer would fire 9.5 minutes after it armed.
    const { server, user } = await loggedIn([3600, 600])
    await vi.advanceTimersByTimeAsync(1_000_000)
    await user.logout()
    expect(await user.login(creds())).toBe(true)
    await vi.advanceTimersByTimeAsync(HOUR_95 - 1_000_000)
    expect(server.requests).toHaveLength(3)
    // Nothing but the re-login's own timer, an hour's 95 % on.
    await vi.advanceTimersByTimeAsync(600_000)
    expect(server.requests).toHaveLength(3)
  })
})

describe('scenario page', SLOW, () => {
  it('opens with nothing selected', async () => {
    const ROOT = '/home/tester/.local/share/Orvex/SaveData/1.X'
    const scenario = (id) => ({
      [id + '.json']: JSON.stringify({ ProjectVersion: '1.9.3', ScenarioName: id, Description: '', Category: 'Brand', TimeStamp: 1 }),
      ScenarioSaveData: {},
    })
    localStorage.setItem('send-error-reports', 'false')
    const shell = createFakeShell()
    mountTree(shell, ROOT, { A: scenario('A'), B: scenario('B') })
    ui = await bootInterface({ shell, path: '/nowhere' })
    const store = useScenarioStore(ui.pinia)
    await until(() => store.scenarios.length === 2, 'the scenarios')
    store.selectAllScenarios(true)
    expect(store.selectedScenarios).toHaveLength(2)
    page = mount(ScenarioPage, { global: { plugins: [ui.pinia], provide: { [ORVEX]: ui.context } } })
    await flushPromises()
    expect(store.selectedScenarios).toEqual([])
    expect(page.findAll('[role="checkbox"]').map((b) => b.attributes('aria-checked'))).toEqual(['false', 'false', 'false', 'false'])
  })
})

describe('locating an installation', SLOW, () => {
  it('closing "Verzeichnis auswählen" with ✕ opens no folder picker', async () => {
    env = await catalogue({ files: { '/media/usb/orvex/orvex_manifest.json': manifest('1.10.0') } })
    const picker = vi.fn(async () => '/media/usb/orvex')
    env.shell.dialog.open = picker
    const dialogs = useDialogStore(env.ui.pinia)
    const done = useDownloadStore(env.ui.pinia).locateLocalVersions()
    await until(() => dialogs.currentDialog, 'the question')
    expect(dialogs.currentDialog.title).toBe('Verzeichnis auswählen')
    dialogs.setResponseOfCurrentDialog(DialogResponse.DISMISSED)
    await done
    expect(picker).not.toHaveBeenCalled()
    expect(dialogs.currentDialog).toBeNull()
    expect(byVersion(env.versions, '1.10.0').isInstalled).toBe(false)
  })
})

describe('failure dialog', SLOW, () => {
  const SHORT = 'Du hast auf der ausgewählten Festplatte / nicht ausreichend verbleibenden Speicherplatz.'
  it.each([
    { free: 40 * GiB, text: 'Der Vorgang ist fehlgeschlagen: Prüfsumme stimmt nicht' },
    { free: 40 * GiB - 1, text: SHORT },
  ])('with $free bytes free on the used disk says: $text', async ({ free, text }) => {
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[UPDATE]': [completed(2, 'Prüfsumme stimmt nicht')] }) } })
    env.disk('/', free)
    env.versions.downloadVersion(byVersion(env.versions, '1.9.4'), true)
    expect(await env.answer(DialogResponse.ACCEPTED)).toMatchObject({ title: 'Download fehlgeschlagen', message: text })
  })
})

// Each guard below held no test of its own: broken by hand, the suite stayed green.
describe('the questions before a download', SLOW, () => {
  it.each([
    { question: 'Version herunterladen', how: 'closed with its cross', response: DialogResponse.DISMISSED, has: [] },
    { question: 'Version herunterladen', how: 'declined', response: DialogResponse.CANCELED, has: [] },
    // 1.9.3 installed: the patch-or-download question comes first.
    { question: 'the patch-or-download question', how: 'closed with its cross', response: DialogResponse.DISMISSED, has: ['1.9.3'] },
  ])('$question $how downloads nothing and asks nothing more', async ({ response, has }) => {
    env = await flows(installed(...has))
    env.versions.downloadVersion(byVersion(env.versions, '1.9.4'))
    const asked = await env.answer(response)
    expect(asked.options ?? null).toEqual(has.length ? ['Aktualisieren', 'Herunterladen'] : null)
    await drive(200)
    expect(env.dialogs.currentDialog).toBeNull()
    expect(env.sent).toEqual([])
    expect(env.versions.isDownloading).toBe(false)
  })
})

describe('the catalogue', SLOW, () => {
  it('a failed catalogue fetch keeps the list it had', async () => {
    let down = false
    env = await catalogue({
      routes: { 'GET /api/version/orvex': () => (down ? { status: 503, json: { message: 'Wartung' } } : { json: VERSIONS }) },
    })
    down = true
    expect(await env.versions.catchVersions()).toBe(false)
    expect(env.versions.versions.map((e) => e.version)).toEqual(VERSIONS.map((e) => e.version))
  })
})

describe('the flows', SLOW, () => {
  it('a cancelled download is no longer shown as downloading', async () => {
    env = await flows({ helper: { reply: scripted({ '[DOWNLOAD]': progress(0), '[CANCEL]': ok(), '[UPDATE]': progress(0.2) }) } })
    const entry = byVersion(env.versions, '1.9.4')
    env.versions.downloadApplication(entry)
    await driveUntil(() => env.requests('[UPDATE]').length > 0, 'the download')
    expect(env.versions.checkIfVersionIsDownloading(entry)).toBe(true)
    let done = false
    env.versions.cancelOperation().then(() => (done = true))
    await driveUntil(() => done, 'the cancel')
    // The download entry is kept; the flag says it no longer downloads.
    expect(env.versions.download_version).toBe(entry)
    expect(env.versions.checkIfVersionIsDownloading(entry)).toBe(false)
  })

  it.each([
    { how: 'reinstalled', route: () => ({ json: { InitialVersion: '1.10.0', FromVersion: '1.8.2', ToVersion: '1.10.0', Steps: [] } }), end: 1 },
    { how: 'patched', route: patchRoute['GET /api/patch/path'], end: 8 },
  ])('an update of a version that is not the default, $how, leaves the default', async ({ route, end }) => {
    env = await flows({
      ...installed('1.8.2', '1.9.3'),
      storage: { ...installed('1.8.2', '1.9.3').storage, 'default-version': '1.9.3' },
      routes: { 'GET /api/patch/path': route },
      helper: { reply: scripted({ '[DELETE]': ok(), '[DOWNLOAD]': progress(0), '[PATCH_PATH]': ok(), '[UPDATE]': [completed(end)] }) },
    })
    env.versions.patchVersion(byVersion(env.versions, '1.10.0'), byVersion(env.versions, '1.8.2'))
    await driveUntil(() => byVersion(env.versions, '1.10.0').isInstalled, 'the update')
    expect(env.versions.default_version.version).toBe('1.9.3')
  })

  it('one product at a time: the tray starts none while the start of another version waits for its process id', async () => {
    let answer
    env = await flows({
      ...installed('1.9.3', '1.9.4'),
      storage: { ...installed('1.9.3', '1.9.4').storage, 'default-version': '1.9.3' },
      helper: {
        commands: {
          start_orvex_instance: () => new Promise((resolve) => (answer = resolve)),
          check_pid: () => true,
        },
      },
    })
    env.versions.startVersion(byVersion(env.versions, '1.9.4'))
    await driveUntil(() => env.shell.callsOf('start_orvex_instance').length === 1, 'the first start')
    env.shell.emit('start-default', null)
    await drive(200)
    expect(logged('log')).toContain('stop starting process -> app is already running')
    answer(4242)
    await drive(200)
    expect(env.shell.callsOf('start_orvex_instance').map((c) => c.path)).toEqual([`${DIR}/1.9.4/Orvex.exe`])
    expect(env.versions.running_version.version).toBe('1.9.4')
  })

  it('a delete the helper never answers forgets nothing', async () => {
    env = await flows({ ...installed('1.9.3'), helper: { reply: scripted({ '[DELETE]': () => undefined }) } })
    const entry = byVersion(env.versions, '1.9.3')
    let ended = null
    env.versions.deleteVersion(entry, true).then(() => (ended = 'resolved'), (error) => (ended = String(error)))
    await driveUntil(() => env.requests('[DELETE]').length === 1, 'the delete')
    await drive(3_000)
    expect(ended).toBe('resolved')
    expect(entry).toMatchObject({ isInstalled: true, localPath: `${DIR}/1.9.3` })
    expect(localStorage.getItem('local-path-1.9.3')).toBe(`${DIR}/1.9.3`)
    expect(env.dialogs.currentDialog).toBeNull()
    expect(env.versions.stateOf(entry)).toBe('idle')
  })

  it('a patch whose helper ended fails, even beside the info file of an unfinished download', async () => {
    env = await flows({
      ...installed('1.9.3'),
      files: { ...installed('1.9.3').files, [`${DIR}/1.10.0/download_info.json`]: '{"Progress":0.4}' },
      routes: patchRoute,
      helper: { reply: scripted({ '[PATCH_PATH]': ok(), '[UPDATE]': progress(0.2) }) },
    })
    env.disk('/', 100 * GiB)
    // A download's folder that storage still names, beside the patch.
    localStorage.setItem('current-download-dir', `${DIR}/1.10.0`)
    env.versions.patchVersion(byVersion(env.versions, '1.9.4'), byVersion(env.versions, '1.9.3'))
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.PATCHING, 'the patch')
    env.shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]')
    expect((await env.answer(DialogResponse.ACCEPTED)).message).toBe('Der Vorgang ist fehlgeschlagen: Der Web Helper wurde unerwartet beendet.')
    expect(env.versions).toMatchObject({ isDownloading: false, isPaused: false, isPatching: false })
  })
})
