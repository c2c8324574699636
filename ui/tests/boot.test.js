import { describe, it, expect, vi, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { bootInterface, startServer, makeJwt, logged } from './helpers.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { BuildMode } from '../src/config.js'
import { joinConsoleArgs } from '../src/lib/console-forwarding.js'
import { useLauncherStore } from '../src/stores/launcher.js'
import { useHelperStore } from '../src/stores/helper.js'
import { useVersionStore } from '../src/stores/version.js'
import { useSystemStore } from '../src/stores/system.js'
import { useUserStore } from '../src/stores/user.js'
import { useDialogStore, DialogResponse } from '../src/stores/dialog.js'
import { useEventStore } from '../src/stores/event.js'

afterEach(() => vi.useRealTimers())

// A startup answer the test releases when it wants.
function heldStartupAnswer(value) {
  let release
  const answer = new Promise((resolve) => (release = () => resolve(value)))
  return { handler: () => answer, release }
}

describe('store snapshots', () => {
  it('on a fresh start writes snapshots but restores none', async () => {
    sessionStorage.setItem('launcherStore', JSON.stringify({ closeToSystemTray: true }))
    const ui = await bootInterface({ shell: createFakeShell({ startupValue: false }) })
    const launcher = useLauncherStore(ui.pinia)
    expect(launcher.closeToSystemTray).toBe(false)
    expect(logged('log')).toContain("Detected a none reload -> don't load store data from localStorage")
    launcher.setAutoStart(true)
    expect(JSON.parse(sessionStorage.getItem('launcherStore'))).toMatchObject({ isAutoStarting: true, closeToSystemTray: false })
  })

  it('after a reload patches records member by member, replaces the rest, and overrides changes made before the answer', async () => {
    const held = heldStartupAnswer(true)
    sessionStorage.setItem(
      'helperStore',
      JSON.stringify({ lastHelperStatus: { Progress: 0.9 }, usedThreadAmount: 16, activeProcessType: 3, unknownMember: 1 }),
    )
    const ui = await bootInterface({ shell: createFakeShell({ commands: { get_startup_value: held.handler } }) })
    const helper = useHelperStore(ui.pinia)
    helper.lastHelperStatus = { Msg: 'live', Progress: 0.5 }
    helper.usedThreadAmount = 2
    held.release()
    await flushPromises()
    expect(helper.lastHelperStatus).toEqual({ Msg: 'live', Progress: 0.9 })
    expect(helper.usedThreadAmount).toBe(16)
    expect(helper.activeProcessType).toBe(3)
    expect('unknownMember' in helper.$state).toBe(false)
    expect(JSON.parse(sessionStorage.getItem('helperStore')).usedThreadAmount).toBe(16)
  })

  const restarts = [
    { store: 'helperStore', use: useHelperStore, snapshot: { activeProcessType: 1, processIsActive: true }, action: 'updateLoop', runs: true },
    // A patch is followed to its end as a download is.
    { store: 'helperStore', use: useHelperStore, snapshot: { activeProcessType: 3, processIsActive: true }, action: 'updateLoop', runs: true },
    { store: 'helperStore', use: useHelperStore, snapshot: { activeProcessType: 4, processIsActive: true }, action: 'updateLoop', runs: false },
    { store: 'versionStore', use: useVersionStore, snapshot: { isRunning: true, running_version: { id: 3 } }, action: 'checkApplicationStatus', runs: true },
    { store: 'versionStore', use: useVersionStore, snapshot: { isRunning: false }, action: 'checkApplicationStatus', runs: false },
  ]
  for (const c of restarts) {
    it(`after a reload ${c.runs ? 'restarts' : 'does not restart'} ${c.action} for ${JSON.stringify(c.snapshot)}`, async () => {
      sessionStorage.setItem(c.store, JSON.stringify(c.snapshot))
      const ui = await bootInterface({ shell: createFakeShell({ startupValue: true }) })
      const store = c.use(ui.pinia)
      const called = []
      store.$onAction(({ name }) => called.push(name))
      await flushPromises()
      expect(called.includes(c.action)).toBe(c.runs)
    })
  }

  it('after a reload a helper that ended meanwhile is not taken for running, and its download rests', async () => {
    const held = heldStartupAnswer(true)
    sessionStorage.setItem('helperStore', JSON.stringify({ helperIsRunning: true, activeProcessType: 1, processIsActive: true }))
    const shell = createFakeShell({ commands: { get_startup_value: held.handler } })
    const ui = await bootInterface({ shell })
    const helper = useHelperStore(ui.pinia)
    const called = []
    helper.$onAction(({ name }) => called.push(name))
    // The relay's report of the end came while the page was loading.
    shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]')
    held.release()
    await flushPromises()
    expect(helper.helperIsRunning).toBe(false)
    expect(helper.processIsActive).toBe(false)
    expect(called.includes('updateLoop')).toBe(false)
    expect(shell.callsOf('channel_to_backend')).toEqual([])
  })

  it('treats a rejected startup answer or a broken snapshot as nothing to restore', async () => {
    sessionStorage.setItem('launcherStore', JSON.stringify({ closeToSystemTray: true }))
    const rejecting = await bootInterface({
      shell: createFakeShell({ commands: { get_startup_value: () => Promise.reject('gone') } }),
    })
    expect(useLauncherStore(rejecting.pinia).closeToSystemTray).toBe(false)

    sessionStorage.setItem('launcherStore', '{not json')
    const broken = await bootInterface({ shell: createFakeShell({ startupValue: true }) })
    expect(useLauncherStore(broken.pinia).closeToSystemTray).toBe(false)
  })

  it('asks the startup flag once per page and sets it one second after boot', async () => {
    vi.useFakeTimers()
    const shell = createFakeShell()
    const ui = await bootInterface({ shell })
    useHelperStore(ui.pinia)
    useVersionStore(ui.pinia)
    await vi.advanceTimersByTimeAsync(999)
    expect(shell.callsOf('set_startup_value')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(shell.callsOf('set_startup_value')).toHaveLength(1)
    expect(shell.callsOf('get_startup_value')).toHaveLength(1)
  })
})

describe('console forwarding', () => {
  const joins = [
    { args: ['Timeout:', true], text: 'Timeout:,true' },
    { args: ['data', { token: 'secret' }], text: 'data,[object Object]' },
    { args: [null, undefined, 'x'], text: ',,x' },
    { args: [[1, [2, null]], 'y'], text: '1,2,,y' },
    { args: [Symbol('s'), Object.create(null)], text: 'Symbol(s),[object Object]' },
    { args: [], text: '' },
  ]
  it.each(joins)('joins $args as "$text"', ({ args, text }) => {
    expect(joinConsoleArgs(args)).toBe(text)
  })

  // The forwarding replaces the page's console; the test setup restores it after each test.
  async function prodInterface(options = {}) {
    const shell = createFakeShell(options)
    const ui = await bootInterface({ shell, mode: BuildMode.PROD, ...options.boot })
    shell.calls.length = 0
    return ui
  }

  it('sends log, warn and error to their logger commands, info nowhere', async () => {
    localStorage.setItem('send-error-reports', 'false')
    const ui = await prodInterface()
    console.log('a', 1)
    console.warn('b')
    console.error('c', false)
    console.info('d')
    // The error then creates systemStore, which logs lines of its own.
    expect(ui.shell.calls.slice(0, 3).map((c) => [c.cmd, c.args.message])).toEqual([
      ['logger_log', 'a,1'],
      ['logger_warn', 'b'],
      ['logger_error', 'c,false'],
    ])
  })

  it('mails an error report only with consent and a logged-in user', async () => {
    localStorage.setItem('send-error-reports', 'true')
    const ui = await prodInterface()
    console.error('before login')
    await flushPromises()
    // Without a user id the key is left out and the native side refuses the call.
    expect(ui.shell.callsOf('send_log_files_via_email')).toEqual([{ message: 'before login', name: ' ' }])

    useUserStore(ui.pinia).user = { id: 7, firstName: 'Tina', lastName: 'Tester', token: 't' }
    console.error('boom', 3)
    expect(ui.shell.callsOf('send_log_files_via_email')[1]).toEqual({ message: 'boom,3', user: '7', name: 'Tina Tester' })

    useSystemStore(ui.pinia).setSendErrorReports(false)
    console.error('quiet')
    expect(ui.shell.callsOf('send_log_files_via_email')).toHaveLength(2)
  })

  it('never forwards the token or the password of a login', async () => {
    localStorage.setItem('send-error-reports', 'false')
    const token = makeJwt({ exp: Math.floor(Date.now() / 1000) + 3600 })
    const server = await startServer({
      'PUT /api/user/authenticate': () => ({ json: { id: 7, firstName: 'Tina', lastName: 'Tester', role: 1, token } }),
    })
    try {
      const ui = await prodInterface({ boot: { serverUrl: server.url } })
      const ok = await useUserStore(ui.pinia).login({ email: 'tina@orvex.test', password: 'Geheim-1', emailPref: true, stayPref: true })
      expect(ok).toBe(true)
      await flushPromises()
      const lines = ui.shell.calls.filter((c) => c.cmd.startsWith('logger_')).map((c) => c.args.message)
      expect(lines).toContain('data,[object Object]')
      expect(lines.filter((l) => l.includes(token) || l.includes('Geheim-1'))).toEqual([])
    } finally {
      await server.close()
    }
  })
})

describe('error-report consent', () => {
  const answers = [
    { answer: DialogResponse.ACCEPTED_CHECKED, stored: 'true', consent: true },
    { answer: DialogResponse.CANCELED_CHECKED, stored: 'false', consent: false },
    { answer: DialogResponse.CANCELED, stored: 'false', consent: false },
    { answer: DialogResponse.DISMISSED, stored: null, consent: false },
  ]
  it.each(answers)('answer $answer stores $stored', async ({ answer, stored, consent }) => {
    vi.useFakeTimers()
    const ui = await bootInterface()
    const system = useSystemStore(ui.pinia)
    const dialogs = useDialogStore(ui.pinia)
    expect(dialogs.currentDialog).toMatchObject({
      title: 'Fehlerberichte übertragen',
      confirmText: 'Ja',
      denyText: 'Nein',
      autoChecked: true,
      forceChecked: true,
    })
    dialogs.setResponseOfCurrentDialog(answer)
    await vi.advanceTimersByTimeAsync(100)
    expect(localStorage.getItem('send-error-reports')).toBe(stored)
    expect(system.sendErrorReports).toBe(consent)
  })

  it('asks nothing once answered', async () => {
    localStorage.setItem('send-error-reports', 'true')
    const ui = await bootInterface()
    expect(useSystemStore(ui.pinia).sendErrorReports).toBe(true)
    expect(useDialogStore(ui.pinia).currentDialog).toBeNull()
  })
})

describe('tray events', () => {
  it('start the default version and terminate the running one through eventStore', async () => {
    const ui = await bootInterface()
    useEventStore(ui.pinia)
    const versions = useVersionStore(ui.pinia)
    const called = []
    versions.$onAction(({ name, args }) => called.push([name, args.length]))
    ui.shell.emit('start-default', null)
    ui.shell.emit('terminate-app', null)
    expect(called).toEqual([['startVersion', 0], ['terminateVersion', 0]])
    expect(logged('log')).toEqual(expect.arrayContaining(['start default orvex version via event', 'terminate orvex version via event']))
  })
})
