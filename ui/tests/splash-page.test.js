// The splash window's own page (splash.js), as main.js starts it on /splashscreen: the splash shows
// and runs its update check without the router and the pages, and forwards its console in PROD.
import { describe, it, expect } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createSplashApp } from '../src/splash.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { BuildMode } from '../src/config.js'
import { testConfig, until } from './helpers.js'

function mountSplash({ mode = BuildMode.DEV, consent = 'false' } = {}) {
  localStorage.setItem('send-error-reports', consent)
  const shell = createFakeShell({ label: 'splashscreen', skipUpdate: true })
  const { app } = createSplashApp({ shell, config: testConfig, mode })
  const root = document.createElement('div')
  document.body.append(root)
  app.mount(root)
  return {
    shell,
    root,
    unmount() {
      app.unmount()
      root.remove()
    },
  }
}

describe('splash page', () => {
  it('shows the splash and hands over to main, asking the native side for nothing else', async () => {
    const page = mountSplash()
    expect(page.root.querySelector('#splashscreen').textContent).toContain('Bitte warten')
    expect(page.root.querySelector('#splashscreen').hasAttribute('data-orvex-drag-region')).toBe(true)
    await until(() => page.shell.callsOf('close_splashscreen').length > 0, 'the splash flow')
    await flushPromises()
    // The launcher store's snapshot check and the hand-over (skipUpdate: no update check).
    expect([...new Set(page.shell.calls.map((c) => c.cmd))].sort()).toEqual(
      ['close_splashscreen', 'get_startup_value'].sort(),
    )
    page.unmount()
  })

  it('forwards its console in PROD; an error creates the error report\'s stores and names no user', async () => {
    const page = mountSplash({ mode: BuildMode.PROD, consent: 'true' })
    page.shell.calls.length = 0
    console.log('a', 1)
    console.error('boom')
    await flushPromises()
    expect(page.shell.calls.slice(0, 2).map((c) => [c.cmd, c.args])).toEqual([
      ['logger_log', { message: 'a,1' }],
      ['logger_error', { message: 'boom' }],
    ])
    // Before a login there is no user id: the key stays out and the native side refuses the call.
    expect(page.shell.callsOf('send_log_files_via_email')).toEqual([{ message: 'boom', name: ' ' }])
    expect(page.shell.callsOf('get_disk_info')).toHaveLength(1)
    page.unmount()
  })
})
