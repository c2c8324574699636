// The splash window's page: what it shows and the launcher-update check (the launcher store's
// closeSplashscreen), without the rest of the interface, which main.js loads only for the other
// pages. The splash page has no router; a console error creates the stores of the error report
// (base.js), as on every page.
import { createApp } from 'vue'
import SplashApp from './SplashApp.vue'
import { createBase, installBase } from './base.js'

export const SPLASH_PATH = '/splashscreen'

/**
 * @param {object} options
 * @param {object} options.shell the shell's script interface (window.__ORVEX__ or a fake)
 * @param {import('./config.js').InterfaceConfig} options.config
 * @param {number} options.mode BuildMode
 * @param {typeof fetch} [options.fetch]
 * @param {Console} [options.console] the console to forward (PROD)
 */
export function createSplashApp({ shell, config, mode, fetch, console: target = globalThis.console }) {
  const base = createBase({ shell, config, mode, fetch, console: target })
  const app = createApp(SplashApp)
  installBase(app, base)
  return { app, ...base }
}
