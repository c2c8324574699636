// The splash window's page: what it shows and the launcher-update check (the launcher store's
// closeSplashscreen), without the rest of the interface, which main.js loads only for the other
// pages. The splash page has no router, no dialogs and no logged-in user.
import { createApp } from 'vue'
import SplashApp from './SplashApp.vue'
import { createBase, installBase } from './base.js'
import { installConsoleForwarding } from './lib/console-forwarding.js'
import { BuildMode } from './config.js'

export const SPLASH_PATH = '/splashscreen'
// The user's stored answer to the error-report question, which the main window asks (the system
// store).
const CONSENT_KEY = 'send-error-reports'

/**
 * @param {object} options
 * @param {object} options.shell the shell's script interface (window.__ORVEX__ or a fake)
 * @param {import('./config.js').InterfaceConfig} options.config
 * @param {number} options.mode BuildMode
 * @param {typeof fetch} [options.fetch]
 * @param {Console} [options.console] the console to forward (PROD)
 */
export function createSplashApp({ shell, config, mode, fetch, console: target = globalThis.console }) {
  const base = createBase({ shell, config, mode, fetch })
  const app = createApp(SplashApp)
  if (mode === BuildMode.PROD) {
    // Before a login there is no user: a report names none, and the native side refuses it.
    installConsoleForwarding({
      bridge: base.bridge,
      target,
      reportsWanted: () => localStorage.getItem(CONSENT_KEY) === 'true',
      reportUser: () => ({}),
    })
  }
  installBase(app, base)
  return { app, ...base }
}
