// Builds the interface: the same steps for the real page (main.js) and for the tests, which hand in a
// fake shell, a memory history and their own settings.
import { createApp } from 'vue'
import App from './App.vue'
import { createBase, installBase } from './base.js'
import { useLauncherStore } from './stores/launcher.js'
import { createAppRouter } from './router.js'
import { clickAway } from './directives/click-away.js'

export const STARTUP_FLAG_DELAY_MS = 1000

/**
 * @param {object} options
 * @param {object} options.shell the shell's script interface (window.__ORVEX__ or a fake)
 * @param {import('./config.js').InterfaceConfig} options.config
 * @param {number} options.mode BuildMode
 * @param {import('vue-router').RouterHistory} [options.history]
 * @param {typeof fetch} [options.fetch]
 * @param {Console} [options.console] the console to forward (PROD)
 */
export function createOrvexApp({ shell, config, mode, history, fetch, console: target = globalThis.console }) {
  const base = createBase({ shell, config, mode, fetch, console: target })
  const { bridge, context, pinia } = base

  const app = createApp(App)
  installBase(app, base)

  setTimeout(() => {
    bridge.invoke('set_startup_value').catch((error) => console.warn('could not set the startup value:', error))
  }, STARTUP_FLAG_DELAY_MS)

  useLauncherStore(pinia)

  const router = createAppRouter(history)
  context.router = router
  app.use(router)
  app.directive('click-away', clickAway)
  return { app, pinia, router, bridge, context }
}
