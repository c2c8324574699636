// What every page starts with, the splash page (splash.js) as the whole interface (app.js): the
// bridge, the product-server client, the context the stores and components get by injection, and
// pinia with the stores' session snapshots.
import { createPinia } from 'pinia'
import { ORVEX } from './context.js'
import { createBridge } from './bridge/index.js'
import { createServerClient } from './lib/server.js'
import { createPersistencePlugin } from './lib/persistence.js'

export function createBase({ shell, config, mode, fetch }) {
  const bridge = createBridge(shell)
  const server = createServerClient({ url: config.productServer, fetch })
  const context = { bridge, server, config, router: null, mode }
  return { bridge, server, context, pinia: createPinia() }
}

// Gives the app the context and pinia (the persistence plugin after pinia is installed).
export function installBase(app, { bridge, context, pinia }) {
  app.provide(ORVEX, context)
  app.use(pinia)
  pinia.use(createPersistencePlugin({ bridge }))
}
