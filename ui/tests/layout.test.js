import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { bootInterface } from './helpers.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { useLauncherStore } from '../src/stores/launcher.js'
import { useUserStore } from '../src/stores/user.js'

let ui
afterEach(() => ui?.unmount())

async function mainWindow({ path = '/', role = 0, closeToTray = false, resizable = false } = {}) {
  localStorage.setItem('send-error-reports', 'false')
  localStorage.setItem('close-to-system-tray', String(closeToTray))
  ui = await bootInterface({ shell: createFakeShell({ resizable }), path, mount: true })
  useUserStore(ui.pinia).user = { id: 7, role, token: 't' }
  await flushPromises()
  return ui
}
const q = (selector) => ui.root.querySelector(selector)
const navButtons = () => [...q('nav').querySelectorAll(':scope > button')]
const windowOps = () => ui.shell.ops.filter((o) => typeof o === 'string' && /^window\.(hide|close)$/.test(o))

describe('main layout', () => {
  it.each([
    { closeToTray: false, op: 'window.close', line: 'close window -> close app' },
    { closeToTray: true, op: 'window.hide', line: 'hide window' },
  ])('title bar close with close-to-tray $closeToTray does $op', async ({ closeToTray, op, line }) => {
    await mainWindow({ closeToTray })
    expect(useLauncherStore(ui.pinia).closeToSystemTray).toBe(closeToTray)
    q('.gradient #titlebar-close').click()
    expect(windowOps()).toEqual([op])
    expect(console.log.mock.calls.map((c) => c[0])).toContain(line)
  })

  it('" Beenden " closes the window even with close-to-tray on', async () => {
    await mainWindow({ closeToTray: true })
    q('#logo-menu-button').click()
    await flushPromises()
    const quit = [...q('#logo-menu').querySelectorAll('button')].find((b) => b.textContent.trim() === 'Beenden')
    quit.click()
    expect(windowOps()).toEqual(['window.close'])
  })

  it.each([
    { path: '/', role: 0, labels: ['Orvex', 'Versionen', 'Lagen'], active: 'Orvex' },
    { path: '/download', role: 1, labels: ['Orvex', 'Versionen', 'Tester', 'Lagen'], active: 'Versionen' },
    { path: '/special-solutions', role: 0, labels: ['Orvex', 'Versionen', 'Lagen'], active: null },
  ])('on $path with role $role shows $labels, $active white', async ({ path, role, labels, active }) => {
    await mainWindow({ path, role })
    expect(navButtons().map((b) => b.textContent.trim())).toEqual(labels)
    expect(navButtons().filter((b) => b.classList.contains('active')).map((b) => b.textContent.trim())).toEqual(active ? [active] : [])
    expect(q('#content-page')).not.toBeNull()
  })

  it('shows maximize only for a resizable window, marks its bars as drag regions, sizes the window', async () => {
    await mainWindow()
    expect(q('#titlebar-maximize')).toBeNull()
    expect(q('#titlebar-minimize').parentElement.hasAttribute('data-orvex-drag-region')).toBe(true)
    expect(q('nav').hasAttribute('data-orvex-drag-region')).toBe(true)
    expect(ui.shell.ops).toContainEqual({ op: 'window.setSize', value: { width: 1280, height: 720 } })
    ui.unmount()
    await mainWindow({ resizable: true })
    q('#titlebar-maximize').click()
    expect(ui.shell.ops).toContain('window.toggleMaximize')
  })

  it('footer reads " Version " and the shell\'s version, "invalid" until it answers', async () => {
    localStorage.setItem('send-error-reports', 'false')
    let answer
    const shell = createFakeShell()
    shell.app.getVersion = () => new Promise((resolve) => (answer = resolve))
    ui = await bootInterface({ shell, path: '/', mount: true })
    expect(q('#launcher-version').textContent).toBe(' Version invalid')
    answer('0.2.8')
    await flushPromises()
    expect(q('#launcher-version').textContent).toBe(' Version 0.2.8')
  })

  it('a path without a route shows an empty window', async () => {
    await mainWindow({ path: '/no-such-page' })
    expect(q('.gradient').children).toHaveLength(0)
  })
})

describe('click-away', () => {
  afterEach(() => {
    delete document.ontouchstart
  })

  // Webviews that expose touch events (ontouchstart null) still get mouse clicks.
  it.each([
    { name: 'without touch events', touch: false },
    { name: 'with touch events exposed', touch: true },
  ])('$name: arms after 0 ms, then a click outside closes the menu', async ({ touch }) => {
    if (touch) document.ontouchstart = null
    await mainWindow()
    q('#logo-menu-button').click()
    await nextTick()
    // Before the 0 ms timer: the click that opened the menu, or one right after it, does not count.
    q('#content-page').click()
    await nextTick()
    expect(q('#logo-menu')).not.toBeNull()
    await new Promise((resolve) => setTimeout(resolve, 0))
    q('#content-page').click()
    await flushPromises()
    expect(q('#logo-menu')).toBeNull()
  })

  it('closes the logo menu on a click outside it, not on one inside', async () => {
    await mainWindow()
    q('#logo-menu-button').click()
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 0)) // the directive arms after 0 ms
    q('#logo-menu').click()
    await flushPromises()
    expect(q('#logo-menu')).not.toBeNull()
    q('#content-page').click()
    await flushPromises()
    expect(q('#logo-menu')).toBeNull()
  })
})
