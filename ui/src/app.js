// Builds the interface: the same steps for the real page (main.js) and for the tests, which hand in a
// fake shell, a memory history and their own settings.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { ORVEX } from './context.js'
import { createBridge } from './bridge/index.js'
import { createServerClient } from './lib/server.js'
import { createPersistencePlugin } from './lib/persistence.js'
import { installConsoleForwarding } from './lib/console-forwarding.js'
import { useLauncherStore } from './stores/launcher.js'
import { useSystemStore } from './stores/system.js'
import { useUserStore } from './stores/user.js'
import { createAppRouter } from './router.js'
import { clickAway } from './directives/click-away.js'
import { BuildMode } from './config.js'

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
  const bridge = createBridge(shell)
  const server = createServerClient({ url: config.productServer, fetch })
  const context = { bridge, server, config, router: null, mode }

  const app = createApp(App)
  const pinia = createPinia()
  if (mode === BuildMode.PROD) {
    // Asked per error, so that the stores are created (and their consent question comes) only
    // when an error wants a report.
    installConsoleForwarding({
      bridge,
      target,
      reportsWanted: () => useSystemStore(pinia).sendErrorReports,
      reportUser: () => useUserStore(pinia).user,
    })
  }
  app.provide(ORVEX, context)
  app.use(pinia)
  pinia.use(createPersistencePlugin({ bridge }))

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
