// What every page starts with, the splash page (splash.js) as the whole interface (app.js): the
// bridge, the product-server client, the context the stores and components get by injection, pinia
// with the stores' session snapshots, and in PROD the console forwarded to the launcher log.
import { createPinia } from 'pinia'
import { ORVEX } from './context.js'
import { createBridge } from './bridge/index.js'
import { createServerClient } from './lib/server.js'
import { createPersistencePlugin } from './lib/persistence.js'
import { storeWriteGuard } from './lib/store-guard.js'
import { installConsoleForwarding } from './lib/console-forwarding.js'
import { useSystemStore } from './stores/system.js'
import { useUserStore } from './stores/user.js'
import { BuildMode } from './config.js'

export function createBase({ shell, config, mode, fetch, console: target = globalThis.console }) {
  const bridge = createBridge(shell)
  const server = createServerClient({ url: config.productServer, fetch })
  const context = { bridge, server, config, router: null, mode }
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
  return { bridge, server, context, pinia }
}

// Gives the app the context and pinia (the persistence plugin after pinia is installed).
export function installBase(app, { bridge, context, pinia }) {
  app.provide(ORVEX, context)
  app.use(pinia)
  pinia.use(createPersistencePlugin({ bridge }))
  // A dev build (and every test) reports a write to a store's state from outside that store.
  if (import.meta.env.DEV) pinia.use(storeWriteGuard())
}
