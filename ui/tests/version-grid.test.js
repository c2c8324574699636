// Every door through which an action reaches a version, in every state of that version: each cell
// says whether the action runs, is refused with its line, or what resumes. The version the doors
// act on is the default one: 1.9.3 installed, or 1.10.0 while it is being downloaded.
import { describe, it, expect, afterEach, vi } from 'vitest'
import { logged, makeJwt } from './helpers.js'
import { byVersion, installed, patchRoute } from './catalogue-fixture.js'
import { flows, scripted, progress, drive, driveUntil, tick, rowIn } from './flow-driver.js'
import { ok, status } from './fake-helper.js'
import { DialogResponse } from '../src/stores/dialog.js'
import { HelperRequestState } from '../src/lib/helper-protocol.js'
import { VersionState } from '../src/stores/version/states.js'
import { useUserStore } from '../src/stores/user.js'

const GiB = 1024 ** 3
const realTimeout = globalThis.setTimeout
const STATES = Object.values(VersionState)

let env
afterEach(async () => {
  vi.useRealTimers()
  await env?.close()
  env = undefined
})

const v = (text) => byVersion(env.versions, text)
const q = (selector) => env.ui.root.querySelector(selector)
const rowOf = (title) => rowIn(env.ui.root, title)
const requestsAfter = (before) => env.sent.slice(before).filter((m) => m !== '[UPDATE]')

// The re-login doors that fail: the server refuses the second login, or never answers it.
const FAILING_RELOGIN = {
  're-login refused': () => ({ status: 401, json: { message: 'Unauthorized' } }),
  're-login unanswered': () => new Promise(() => {}),
}
// A token that expires at once: the re-login timer fires after its floor of 10 s.
const shortToken = () => ({
  json: { id: 7, firstName: 'Tina', lastName: 'Tester', role: 1, token: makeJwt({ exp: Math.floor(Date.now() / 1000) }) },
})

function options(state, door) {
  const files = installed('1.9.3')
  let logins = 0
  // As the real helper: a patch cannot pause, and says so in its status.
  const patching = state === VersionState.PATCHING
  const update = patching ? ok({ HelperProcessStatus: status({ ActiveProcessStatus: 8, CanBePaused: false, Progress: 0.3 }) }) : progress(0.3)
  const pause = patching ? { StatusCode: 1, Msg: 'Ein Patch kann nicht pausiert werden' } : ok()
  return {
    ...files,
    storage: { ...files.storage, 'default-version': '1.9.3' },
    path: '/download',
    mount: true,
    routes: {
      ...patchRoute,
      'PUT /api/user/authenticate': () => (++logins > 1 && FAILING_RELOGIN[door] ? FAILING_RELOGIN[door]() : shortToken()),
    },
    helper: {
      // While deleting, the delete waits for a helper start that is slow to answer.
      start: (n) => (state === VersionState.DELETING && n === 1 ? null : '[HELPER_READY]'),
      reply: scripted({ '[DOWNLOAD]': progress(0), '[PATCH_PATH]': ok(), '[UPDATE]': update, '[PAUSE]': pause, '[CONTINUE]': ok(), '[DELETE]': ok() }),
      commands: { start_orvex_instance: () => 4242, check_pid: () => true, terminate_pid: () => null },
    },
  }
}

// Brings the default version into a state, as the user would.
const SETUP = {
  [VersionState.IDLE]: async () => {},
  [VersionState.DOWNLOADING]: async () => {
    env.versions.setDefaultVersion(v('1.10.0'))
    env.versions.downloadApplication(v('1.10.0'))
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.DOWNLOADING && env.requests('[UPDATE]').length > 0, 'the download')
  },
  [VersionState.PAUSED]: async () => {
    await SETUP[VersionState.DOWNLOADING]()
    env.versions.pauseOperation()
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.PAUSED, 'the pause')
  },
  [VersionState.PATCHING]: async () => {
    env.versions.patchVersion(v('1.9.4'), v('1.9.3'))
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.PATCHING && env.requests('[UPDATE]').length > 0, 'the patch')
  },
  [VersionState.DELETING]: async () => {
    env.versions.deleteVersion(v('1.9.3'))
    await env.answer(DialogResponse.ACCEPTED)
  },
  [VersionState.RUNNING]: async () => {
    env.versions.startVersion()
    await driveUntil(() => env.versions.isRunning, 'the product start')
  },
}
// The version the doors act on in each state.
const subject = (state) => ([VersionState.DOWNLOADING, VersionState.PAUSED].includes(state) ? '1.10.0' : '1.9.3')

// A button of the page: held (disabled or not shown), or clicked. A held button's own action is
// called as well, since another door (the tray, a menu left open) can reach it: the store must
// refuse it the same.
async function press(button, action) {
  await tick()
  const element = button()
  const held = !element || element.disabled
  if (held) action()
  else element.click()
  await tick()
  return { held }
}

const reload = async (state) => {
  vi.useRealTimers()
  await env.close()
  const again = options(state, 'reload (restore)')
  env = await flows({ ...again, helper: { ...again.helper, startupValue: true } })
  // What the reload restarted began on real timers, before the page's timers turned fake.
  await new Promise((resolve) => realTimeout(resolve, 1_100))
  await drive(1_500)
}
const helperEnds = async () => {
  env.shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]')
  await drive(200)
}

// The doors: what each does, given the state.
const DOORS = {
  'side bar button': (state) =>
    press(
      () => q('#main-button'),
      () => (env.versions.default_version.isInstalled ? env.versions.startVersion() : env.versions.downloadVersion()),
    ),
  "row's combo button": (state) =>
    press(
      () => rowOf(subject(state))?.querySelector('.combo-main'),
      () => (v(subject(state)).isInstalled ? env.versions.startVersion(v(subject(state))) : env.versions.downloadVersion(v(subject(state)))),
    ),
  'update bubble': () => press(() => q('#update-notifier .btn-primary'), () => env.versions.updateToNewest()),
  'tray start-default': async () => {
    env.shell.emit('start-default', null)
    await drive(100)
  },
  'tray terminate-app': async () => {
    env.shell.emit('terminate-app', null)
    await drive(100)
  },
  'reload (restore)': reload,
  "helper's end": helperEnds,
  "helper's restart": async (state) => {
    await helperEnds()
    if (env.dialogs.currentDialog) await env.answer(DialogResponse.ACCEPTED)
    // The next action after the end.
    if (state === VersionState.PAUSED) env.versions.continueDownload()
    else if (state === VersionState.DELETING) env.versions.deleteVersion(v('1.9.3'), true)
    else env.versions.downloadApplication(v('1.9.4'))
    await drive(300)
  },
  're-login timer': async () => {
    await driveUntil(() => env.dialogs.currentDialog?.title === 'Sitzung abgelaufen', 'the expired session', 15_000)
  },
  // The timer fires, its login fails; the time it takes for a server that never answers included.
  're-login refused': async () => {
    await driveUntil(() => logged('error').includes('There was an error!,Unauthorized'), 'the refused re-login', 15_000)
    await drive(15_000)
  },
  're-login unanswered': async () => {
    await driveUntil(() => logged('error').some((l) => l.startsWith('There was an error!,Error: no answer')), 'the re-login given up', 45_000)
    await drive(15_000)
  },
}

// What each cell expects: run (with its check), refuse (with its line), resume (with its check), or
// nothing; a held button says so. `before` counts what was asked before the door.
const started = (before) => env.shell.callsOf('start_orvex_instance').length === before.starts + 1
const sent = (kind) => (before) => requestsAfter(before.sent).some((m) => m === kind || m.startsWith(kind + '_'))
const restarted = (kind) => (before) => env.shell.helper.starts.length > before.helperStarts && sent(kind)(before)
const stateIs = (version, state) => () => env.versions.stateOf(v(version)) === state
const run = (check) => ({ outcome: 'run', check })
const refuse = (line, held = true) => ({ outcome: 'refuse', line, held })
const resume = (check) => ({ outcome: 'resume', check })
const nothing = (check = () => true) => ({ outcome: 'nothing', check })
const failed = () => env.dialogs.currentDialog?.title === 'Download fehlgeschlagen'
const all = (...checks) => (before) => checks.every((c) => c(before))
// The update loop still asks.
const goesOn = (before) => env.helper.processIsActive && env.requests('[UPDATE]').length > before.updates
const stillLoggedIn = (before) => {
  const users = useUserStore(env.ui.pinia)
  return users.isAuthenticated && users.user.token === before.token && env.dialogs.currentDialog?.title !== 'Sitzung abgelaufen'
}
const not = (check) => (before) => !check(before)

const startRefusals = {
  [VersionState.DOWNLOADING]: 'stop download -> 1.10.0 is being downloaded',
  [VersionState.PAUSED]: 'stop download -> 1.10.0 is paused',
  [VersionState.PATCHING]: 'stop starting process -> 1.9.3 is being patched',
  [VersionState.DELETING]: 'stop starting process -> 1.9.3 is being deleted',
  [VersionState.RUNNING]: 'stop starting process -> app is already running',
}
const GRID = {
  'side bar button': { [VersionState.IDLE]: run(started), ...mapValues(startRefusals, (line) => refuse(line)) },
  "row's combo button": { [VersionState.IDLE]: run(started), ...mapValues(startRefusals, (line) => refuse(line)) },
  'update bubble': {
    [VersionState.IDLE]: run(() => env.dialogs.currentDialog?.title === 'Version updaten'),
    [VersionState.DOWNLOADING]: refuse('stop update -> 1.10.0 is being downloaded'),
    [VersionState.PAUSED]: refuse('stop update -> 1.10.0 is paused'),
    [VersionState.PATCHING]: refuse('stop update -> 1.9.3 is being patched'),
    [VersionState.DELETING]: refuse('stop update -> 1.9.3 is being deleted'),
    [VersionState.RUNNING]: refuse('stop update -> 1.9.3 is running'),
  },
  'tray start-default': {
    [VersionState.IDLE]: run(started),
    [VersionState.DOWNLOADING]: refuse('stop starting process -> 1.10.0 is being downloaded', undefined),
    [VersionState.PAUSED]: refuse('stop starting process -> 1.10.0 is paused', undefined),
    [VersionState.PATCHING]: refuse('stop starting process -> 1.9.3 is being patched', undefined),
    [VersionState.DELETING]: refuse('stop starting process -> 1.9.3 is being deleted', undefined),
    [VersionState.RUNNING]: refuse('stop starting process -> app is already running', undefined),
  },
  'tray terminate-app': {
    ...Object.fromEntries(STATES.map((s) => [s, nothing(() => env.shell.callsOf('terminate_pid').length === 0)])),
    [VersionState.RUNNING]: run(() => env.shell.callsOf('terminate_pid').length === 1),
  },
  'reload (restore)': {
    [VersionState.IDLE]: nothing(all(() => env.requests('[UPDATE]').length === 0, () => env.shell.callsOf('check_pid').length === 0)),
    [VersionState.DOWNLOADING]: resume(all(() => env.requests('[UPDATE]').length > 0, stateIs('1.10.0', VersionState.DOWNLOADING))),
    [VersionState.PAUSED]: resume(all(() => env.requests('[UPDATE]').length === 0, stateIs('1.10.0', VersionState.PAUSED))),
    [VersionState.PATCHING]: resume(all(() => env.requests('[UPDATE]').length > 0, stateIs('1.9.3', VersionState.PATCHING))),
    // The delete waited for the helper's start: the page asks once whether that start's relay is
    // connected, the disk says the installation is there, and nothing is followed.
    [VersionState.DELETING]: nothing(
      all(stateIs('1.9.3', VersionState.IDLE), () => v('1.9.3').isInstalled, () => env.requests('[UPDATE]').length <= 1, () => !env.helper.processIsActive),
    ),
    [VersionState.RUNNING]: resume(all(() => env.shell.callsOf('check_pid').length > 0, stateIs('1.9.3', VersionState.RUNNING))),
  },
  "helper's end": {
    [VersionState.IDLE]: nothing(all(stateIs('1.9.3', VersionState.IDLE), not(failed))),
    [VersionState.DOWNLOADING]: run(all(failed, stateIs('1.10.0', VersionState.IDLE))),
    [VersionState.PAUSED]: nothing(all(stateIs('1.10.0', VersionState.PAUSED), not(failed))),
    [VersionState.PATCHING]: run(all(failed, stateIs('1.9.3', VersionState.IDLE), () => v('1.9.3').isInstalled)),
    [VersionState.DELETING]: refuse('Helper failed -> Message to Helper discarded!', undefined),
    [VersionState.RUNNING]: nothing(all(stateIs('1.9.3', VersionState.RUNNING), not(failed))),
  },
  "helper's restart": {
    [VersionState.IDLE]: run(restarted('[DOWNLOAD]')),
    [VersionState.DOWNLOADING]: run(restarted('[DOWNLOAD]')),
    [VersionState.PAUSED]: resume(all(restarted('[CONTINUE]'), stateIs('1.10.0', VersionState.DOWNLOADING))),
    [VersionState.PATCHING]: run(restarted('[DOWNLOAD]')),
    [VersionState.DELETING]: run(restarted('[DELETE]')),
    [VersionState.RUNNING]: run(all(restarted('[DOWNLOAD]'), stateIs('1.9.3', VersionState.RUNNING))),
  },
  're-login timer': {
    [VersionState.IDLE]: nothing(not(sent('[PAUSE]'))),
    [VersionState.DOWNLOADING]: run(all(sent('[PAUSE]'), stateIs('1.10.0', VersionState.PAUSED))),
    [VersionState.PAUSED]: nothing(all(not(sent('[PAUSE]')), stateIs('1.10.0', VersionState.PAUSED))),
    // A patch cannot pause: nothing is sent, nothing reads paused, and the patch goes on.
    [VersionState.PATCHING]: run(all(not(sent('[PAUSE]')), stateIs('1.9.3', VersionState.PATCHING), goesOn, () => !env.versions.isPaused)),
    [VersionState.DELETING]: nothing(not(sent('[PAUSE]'))),
    [VersionState.RUNNING]: nothing(all(not(sent('[PAUSE]')), stateIs('1.9.3', VersionState.RUNNING))),
  },
  ...Object.fromEntries(
    Object.keys(FAILING_RELOGIN).map((door) => [
      door,
      // A failed re-login changes nothing: the user stays logged in with the old token, no timer is
      // armed (no third login), and what runs goes on.
      Object.fromEntries(
        STATES.map((state) => [
          state,
          nothing(
            all(
              stillLoggedIn,
              not(sent('[PAUSE]')),
              () => env.server.requests.filter((r) => r.method === 'PUT').length === 2,
              // The delete waits for a helper start that never answers: its own time-out (30 s)
              // ends it while the unanswered login waits for its own.
              door === 're-login unanswered' && state === VersionState.DELETING ? () => true : stateIs(subject(state), state),
              [VersionState.DOWNLOADING, VersionState.PATCHING].includes(state) ? goesOn : () => true,
            ),
          ),
        ]),
      ),
    ]),
  ),
}

function mapValues(record, fn) {
  return Object.fromEntries(Object.entries(record).map(([k, value]) => [k, fn(value)]))
}

describe('the grid of doors and states', () => {
  it('has a cell for every door in every state', () => {
    expect(Object.keys(GRID).sort()).toEqual(Object.keys(DOORS).sort())
    for (const door of Object.keys(DOORS)) expect(Object.keys(GRID[door]).sort()).toEqual([...STATES].sort())
  })

  const cells = Object.keys(DOORS).flatMap((door) => STATES.map((state) => ({ door, state, cell: GRID[door][state] })))
  it.each(cells)('$door while $state: $cell.outcome', { timeout: 60_000 }, async ({ door, state, cell }) => {
    env = await flows(options(state, door))
    env.disk('/', 100 * GiB)
    await tick()
    if (door.startsWith('re-login')) {
      // Remembered for the re-login that fails; not for the one that ends the session.
      const stayPref = door !== 're-login timer'
      await useUserStore(env.ui.pinia).login({ email: 'tester@orvex.test', password: 'x', emailPref: true, stayPref })
    }
    // The update notice, now that the side bar listens.
    env.versions.setNewestVersion()
    await SETUP[state]()
    expect(env.versions.stateOf(v(subject(state)))).toBe(state)
    const before = {
      sent: env.sent.length,
      starts: env.shell.callsOf('start_orvex_instance').length,
      helperStarts: env.shell.helper.starts.length,
      lines: logged('log').length,
      errors: logged('error').length,
      dialog: env.dialogs.currentDialog,
      updates: env.requests('[UPDATE]').length,
      token: useUserStore(env.ui.pinia).user.token,
    }
    const pressed = (await DOORS[door](state)) ?? {}
    await tick()
    if (cell.outcome === 'refuse') {
      const lines = [...logged('log').slice(before.lines), ...logged('error').slice(before.errors)]
      expect(lines).toContain(cell.line)
      expect(requestsAfter(before.sent)).toEqual([])
      expect(env.shell.callsOf('start_orvex_instance')).toHaveLength(before.starts)
      expect(env.dialogs.currentDialog).toBe(before.dialog)
    } else {
      expect(cell.check(before)).toBe(true)
    }
    if (pressed.held !== undefined) expect(pressed.held).toBe(cell.outcome === 'refuse')
  })
})
