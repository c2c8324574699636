// The interface's own texts as the user and the log see them, blanks included: button labels,
// column labels and sizes, and log lines whose value belongs to the line (one console argument,
// not two joined by ",").
import { describe, it, expect, afterEach, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { bootInterface, logged, makeJwt, until } from './helpers.js'
import { createHelperShell, ok, status } from './fake-helper.js'
import { createFakeShell, fakeCipher } from '../src/bridge/fake.js'
import { ORVEX } from '../src/context.js'
import { useDialogStore } from '../src/stores/dialog.js'
import { useNotificationStore, NotificationType } from '../src/stores/notification.js'
import { useDownloadStore } from '../src/stores/download.js'
import { useLauncherStore } from '../src/stores/launcher.js'
import { useHelperStore } from '../src/stores/helper.js'
import { useUserStore } from '../src/stores/user.js'
import ScenarioPage from '../src/pages/ScenarioPage.vue'
import StartPage from '../src/pages/StartPage.vue'

let ui, page
afterEach(() => {
  page?.unmount()
  ui?.unmount()
  page = ui = null
  vi.useRealTimers()
})

async function boot(options = {}) {
  localStorage.setItem('send-error-reports', 'false')
  ui = await bootInterface({ path: '/nowhere', ...options })
  return ui
}
function mountPage(component) {
  page = mount(component, { global: { plugins: [ui.pinia], provide: { [ORVEX]: ui.context } } })
  return page
}
const lines = (prefix) => logged('log').filter((l) => l.startsWith(prefix))

describe('dialog buttons', () => {
  it.each([
    { name: 'info', open: (s) => s.defaultInfoDialog('m', 't'), labels: [' Ok '] },
    { name: 'ask with default labels', open: (s) => s.defaultAskDialog('m', 't'), labels: ['Ok ', 'Abbrechen'] },
    { name: 'ask with own labels', open: (s) => s.customConfirmAskDialog('m', 'Löschen', 'Abbrechen', 't'), labels: ['Löschen ', 'Abbrechen'] },
    { name: 'options', open: (s) => s.defaultOptionsDialog('m', ['Aktualisieren', 'Herunterladen'], 't'), labels: ['Aktualisieren', 'Herunterladen'] },
  ])('$name: $labels', async ({ open, labels }) => {
    await boot({ mount: true })
    open(useDialogStore(ui.pinia))
    await flushPromises()
    const footer = [...document.querySelectorAll('#myModal button')].filter((b) => b.id !== 'titlebar-close')
    expect(footer.map((b) => b.textContent)).toEqual(labels)
  })
})

describe('labels and sizes', () => {
  it('the scenario columns read "Version" and "Name" as written', async () => {
    await boot()
    mountPage(ScenarioPage)
    const labels = page.findAll('header span').filter((s) => ['Version', 'Name'].includes(s.element.textContent))
    expect(labels.map((s) => [s.element.textContent, s.classes().includes('uppercase')])).toEqual([
      ['Version', false],
      ['Name', false],
    ])
  })

  it('the start page toggle is as wide as its column: 250 px open, 40 px collapsed', async () => {
    await boot()
    mountPage(StartPage)
    const toggle = () => page.find('#sidebar-toggle-button').element.style
    expect([toggle().width, toggle().height]).toEqual(['250px', '40px'])
    await page.find('#sidebar-toggle-button').trigger('click')
    expect([toggle().width, toggle().height]).toEqual(['40px', '78%'])
  })
})

describe('log lines', () => {
  it('"Queue size: " followed by the length', async () => {
    vi.useFakeTimers()
    await boot({ path: '/', mount: true })
    useNotificationStore(ui.pinia).addNotify({ msg: 'x', type: NotificationType.INFO, triggerSnackbar: true, read: false })
    await flushPromises()
    await vi.advanceTimersByTimeAsync(3_000)
    expect(lines('Queue size:')).toEqual(['Queue size: 1', 'Queue size: 0'])
  })

  it('a cancelled folder choice logs "null: null"', async () => {
    const shell = createFakeShell()
    shell.dialog.open = async () => null
    await boot({ shell })
    expect(await useDownloadStore(ui.pinia).chooseDirectory()).toBe('')
    expect(lines('null:')).toEqual(['null: null'])
  })

  it('the launcher store writes its values into its lines', async () => {
    const shell = createFakeShell({ label: 'splashscreen' })
    await boot({ shell })
    const launcher = useLauncherStore(ui.pinia)
    launcher.setAutoStart(true)
    launcher.setCloseToSystemTray(false)
    await launcher.closeSplashscreen()
    const address = 'http://127.0.0.1:9/api/version/launcher/update-status/0.2.8'
    expect(logged('log').filter((l) => /^(Set |found matches|request url|delete old)/.test(l))).toEqual([
      'Set Autostart totrue',
      'Set Close to system tray tofalse',
      expect.stringMatching(/^found matches: \{.*"skipUpdate"/),
      'request url for launcher version updates:' + address,
      'delete old launcher updater directory:/tmp/orvex-0/.temp-launcher-updater',
    ])
  })

  it('the stop request is logged by its whole kind', async () => {
    vi.useFakeTimers()
    // A finished process: the update loop stops the helper it started.
    const done = ok({ HelperProcessStatus: status({ ProcessCompleted: true, ActiveProcessStatus: 7 }) })
    await boot({ shell: createHelperShell({ reply: () => done }) })
    useHelperStore(ui.pinia).startUpdateLoop()
    await vi.advanceTimersByTimeAsync(1_000)
    expect(ui.shell.helper.sent).toEqual(['[UPDATE]', '[STOP_HELPER_PROCESS]'])
    expect(lines('Helper already running!')).toEqual(['Helper already running! But still sending request,[STOP_HELPER_PROCESS]'])
  })
})

describe('login with a token that does not decode', () => {
  // A login server answering these tokens one after the other (the last one repeats).
  function answering(...tokens) {
    const requests = []
    // Only a login takes the next token: other requests of the booting page may come in any order.
    const fetch = async (url, init) => {
      const login = String(url).includes('/authenticate')
      if (login) requests.push(init.body)
      const token = login && tokens.length > 1 ? tokens.shift() : tokens[0]
      const body = { id: 7, firstName: 'Tina', lastName: 'Tester', role: 0, token }
      return { status: 200, headers: new Headers({ 'content-type': 'application/json' }), json: async () => body }
    }
    return { fetch, requests }
  }

  it.each([
    { name: 'a payload that is no Base64url', token: 'eyJhbGciOiJIUzI1NiJ9.b+c.d' },
    { name: 'a payload that is no JSON', token: 'eyJhbGciOiJIUzI1NiJ9.bm8ganNvbg.c2ln' },
    { name: 'no second part', token: 'eyJhbGciOiJIUzI1NiJ9' },
  ])('$name ends the login with an error and arms no timer', async ({ token }) => {
    vi.useFakeTimers()
    const server = answering(token)
    await boot({ fetch: server.fetch, path: '/login' })
    const user = useUserStore(ui.pinia)
    const credentials = { email: 'tester@orvex.test', password: 'Tester-2026', emailPref: true, stayPref: false }
    await expect(user.login(credentials)).rejects.toThrow('Invalid JWT token')
    // What came before the decoding stays done.
    expect([user.isAuthenticated, user.user.token, ui.router.currentRoute.value.fullPath]).toEqual([true, token, '/'])
    await flushPromises()
    expect(JSON.parse(localStorage.getItem('login-credentials'))).toEqual({ email: 'tester@orvex.test', emailPref: true, stayPref: false })
    await vi.advanceTimersByTimeAsync(2_147_483_647)
    expect(server.requests).toHaveLength(1)
  })

  it('the automatic login and the login page say so in the log', async () => {
    const stored = { email: 'tester@orvex.test', password: fakeCipher.encrypt('Tester-2026'), emailPref: true, stayPref: true }
    localStorage.setItem('login-credentials', JSON.stringify(stored))
    const server = answering('eyJhbGciOiJIUzI1NiJ9.b+c.d')
    await boot({ fetch: server.fetch, path: '/login', mount: true })
    await until(() => logged('error').includes('Invalid JWT token'), 'the automatic login')
    await ui.router.push('/login')
    ui.root.querySelector('#login-button').click()
    await until(() => logged('error').filter((l) => l === 'Invalid JWT token').length === 2, 'the page login')
    expect(server.requests).toHaveLength(2)
  })

  it('a re-login that gets one says so in the log and stays logged in', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-03-02T08:00:00Z'))
    const server = answering(makeJwt({ exp: Math.floor(Date.now() / 1000) + 3600 }), 'eyJhbGciOiJIUzI1NiJ9.b+c.d')
    await boot({ fetch: server.fetch, path: '/login' })
    const user = useUserStore(ui.pinia)
    expect(await user.login({ email: 'e', password: 'p', emailPref: false, stayPref: true })).toBe(true)
    await vi.advanceTimersByTimeAsync(3_420_000)
    expect([server.requests.length, logged('error'), user.isAuthenticated]).toEqual([2, ['Invalid JWT token'], true])
  })
})
