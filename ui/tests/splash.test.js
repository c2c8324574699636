import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { bootInterface, startServer, logged, until, testConfig } from './helpers.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { useLauncherStore } from '../src/stores/launcher.js'

const STATUS_PATH = '/api/version/launcher/update-status/0.2.8'
const UPDATER = testConfig.downloadServer + '/launcher/releases/orvex-launcher-updater.exe'

let server = null
afterEach(async () => {
  await server?.close()
  server = null
})

// The splash window's page, mounted: it starts the splash flow by itself.
async function splash({ reply, skipUpdate = false, serverUrl, commands = {} }) {
  if (reply) server = await startServer({ [`GET ${STATUS_PATH}`]: () => reply })
  localStorage.setItem('send-error-reports', 'false')
  const shell = createFakeShell({ label: 'splashscreen', skipUpdate, commands })
  const ui = await bootInterface({ shell, serverUrl: serverUrl ?? server?.url, path: '/splashscreen', mount: true })
  return ui
}
const finished = (ui) => ui.shell.callsOf('close_splashscreen').length > 0 || ui.shell.ops.some((o) => o.op === 'process.exit')

describe('splash page', () => {
  it('with skipUpdate asks no server and closes at once', async () => {
    const ui = await splash({ skipUpdate: true, serverUrl: 'http://127.0.0.1:9' })
    await until(() => finished(ui), 'the splash flow')
    expect(ui.shell.callsOf('close_splashscreen')).toHaveLength(1)
    expect(ui.shell.callsOf('delete_launcher_updater_dir')).toHaveLength(0)
    expect(logged('error')).toEqual([])
    expect(ui.root.textContent).toContain('Bitte warten')
    ui.unmount()
  })

  const noUpdate = [
    { name: 'no update announced', reply: { json: { url: null, version: '0.2.8' } } },
    { name: 'an empty url', reply: { json: { url: '', version: '0.2.9' } } },
    { name: 'a reply that is not JSON', reply: { text: '<html>' } },
    { name: 'an error status', reply: { status: 500, json: { message: 'kaputt' } }, error: 'fetch launcher version data error:kaputt' },
    { name: 'an unreachable server', serverUrl: 'http://127.0.0.1:9', error: 'There was an error!' },
    { name: 'an address without a version text', reply: { json: { url: 'http://127.0.0.1:18711/launcher/releases/orvex-launcher-0.2.9.zip', version: null } } },
  ]
  it.each(noUpdate)('after $name removes the updater folder and shows the main window', async ({ reply, serverUrl, error }) => {
    const ui = await splash({ reply, serverUrl })
    await until(() => finished(ui), 'the splash flow')
    if (reply) expect(server.requests.map((r) => r.path)).toEqual([STATUS_PATH])
    expect(logged('log')).toContain('no launcher update available')
    expect(logged('log')).toContain('delete old launcher updater directory:/tmp/orvex-0/.temp-launcher-updater')
    if (error) expect(logged('error').some((line) => line.startsWith(error))).toBe(true)
    expect(ui.shell.callsOf('delete_launcher_updater_dir')).toHaveLength(1)
    expect(ui.shell.callsOf('close_splashscreen')).toHaveLength(1)
    expect(ui.shell.callsOf('download_launcher_updater')).toHaveLength(0)
    ui.unmount()
  })

  it('runs the updater, waits for it and ends the launcher without showing the main window', async () => {
    let updaterEnded
    const download = () => new Promise((resolve) => (updaterEnded = () => resolve(null)))
    const url = 'http://127.0.0.1:18711/launcher/releases/orvex-launcher-0.2.9.zip'
    const ui = await splash({ reply: { json: { url, version: '0.2.9' } }, commands: { download_launcher_updater: download } })
    await until(() => ui.shell.callsOf('download_launcher_updater').length > 0, 'the updater download')
    expect(ui.shell.callsOf('download_launcher_updater')).toEqual([{ updaterDownloadPath: UPDATER, downloadPath: url, version: '0.2.9' }])
    await flushPromises()
    expect(ui.shell.ops.filter((o) => o.op === 'process.exit')).toEqual([])
    updaterEnded()
    await until(() => finished(ui), 'the exit')
    await flushPromises()
    expect(ui.shell.ops.filter((o) => o.op === 'process.exit')).toEqual([{ op: 'process.exit', value: 0 }])
    expect(ui.shell.callsOf('close_splashscreen')).toHaveLength(0)
    expect(ui.shell.callsOf('delete_launcher_updater_dir')).toHaveLength(0)
    ui.unmount()
  })

  it('an updater download the native side rejects goes on with this launcher', async () => {
    const url = 'http://127.0.0.1:18711/launcher/releases/orvex-launcher-0.2.9.zip'
    const ui = await splash({
      reply: { json: { url, version: '0.2.9' } },
      commands: { download_launcher_updater: () => { throw 'download failed' } },
    })
    await until(() => finished(ui), 'the splash flow')
    await flushPromises()
    expect(ui.shell.callsOf('download_launcher_updater')).toHaveLength(1)
    expect(ui.shell.callsOf('close_splashscreen')).toHaveLength(1)
    expect(ui.shell.ops.filter((o) => o.op === 'process.exit')).toEqual([])
    ui.unmount()
  })
})

describe('launcher store', () => {
  it.each([
    { stored: 'true', value: true, line: 'autostart is true' },
    { stored: 'yes', value: false, line: 'autostart is false' },
    { stored: null, value: false, line: null },
  ])('reads autostart $stored as $value', async ({ stored, value, line }) => {
    if (stored !== null) localStorage.setItem('autostart-launcher', stored)
    const ui = await bootInterface()
    expect(useLauncherStore(ui.pinia).isAutoStarting).toBe(value)
    const lines = logged('log').filter((l) => l.startsWith('autostart is'))
    expect(lines).toEqual(line ? [line] : [])
  })

  it('stores both switches and registers autostart natively', async () => {
    const ui = await bootInterface()
    const launcher = useLauncherStore(ui.pinia)
    launcher.setAutoStart(true)
    launcher.setCloseToSystemTray(true)
    expect(localStorage.getItem('autostart-launcher')).toBe('true')
    expect(localStorage.getItem('close-to-system-tray')).toBe('true')
    expect(ui.shell.callsOf('set_autostart_enabled')).toEqual([{ enabled: true }])
    expect(launcher.launcherWidth).toBe(1280)
  })

  it('swallows Ctrl+P and Cmd+P but not Ctrl+Shift+P', async () => {
    await bootInterface()
    const seen = []
    document.body.addEventListener('keydown', (e) => seen.push(e.key))
    const press = (init) => {
      const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
      document.body.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect(press({ key: 'p', ctrlKey: true })).toBe(true)
    expect(press({ key: 'p', metaKey: true })).toBe(true)
    expect(press({ key: 'P', ctrlKey: true, shiftKey: true })).toBe(false)
    expect(seen).toEqual(['P'])
  })
})
