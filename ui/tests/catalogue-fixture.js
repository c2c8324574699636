// The testbed's catalogue in small: versions, projects and nightlies served by a loopback product
// server, and an interface logged in against it on a fake shell with a file tree.
import { bootInterface, startServer, until } from './helpers.js'
import { createHelperShell, withFileTree } from './fake-helper.js'
import { useUserStore } from '../src/stores/user.js'
import { useVersionStore } from '../src/stores/version.js'
import { useNightlyStore } from '../src/stores/nightly.js'

export const DIR = '/home/tester/.local/share/Velmora/Orvex'
export const TOKEN = 'header.eyJleHAiOjQxMDI0NDQ4MDB9.sig'
export const USER = { id: 7, firstName: 'Tina', lastName: 'Tester', role: 1, token: TOKEN, email: 'tester@orvex.test' }

const v = (id, version, isLive = true, isBeta = false) => ({
  id,
  version,
  downloadPath: `http://127.0.0.1:18711/files/orvex/${version}/orvex-${version}.zip`,
  isLive,
  isBeta,
})

export const VERSIONS = [
  v(1, '1.8.2'),
  v(2, '1.9.3'),
  v(3, '1.9.4'),
  v(4, '1.10.0'),
  v(5, '1.10.1', false),
  v(6, '1.11.0b', true, true),
  v(7, '1.11.1b', true, true),
]
export const PROJECTS = [
  { id: 1, name: 'Orvex Hauptentwicklung', branch: 'develop' },
  { id: 2, name: 'Fahrzeugpaket', branch: 'vehicles' },
]
export const NIGHTLIES = [
  { id: 11, projectId: 1, pubDate: '2026-12-14T02:00:00Z', compressedSize: 10, downloadPath: 'http://127.0.0.1:18711/files/nightly/develop/20261214-0200.zip' },
  { id: 12, projectId: 1, pubDate: '2026-12-15T02:00:00Z', compressedSize: 10, downloadPath: 'http://127.0.0.1:18711/files/nightly/develop/20261215-0200.zip' },
  { id: 21, projectId: 2, pubDate: '2026-12-15T03:30:00Z', compressedSize: 10, downloadPath: 'http://127.0.0.1:18711/files/nightly/vehicles/20261215-0330.zip' },
]

export const manifest = (version, size = 1000) => JSON.stringify({ Version: version, UncompressedSize: size })

/**
 * @param {object} [options]
 * @param {object} [options.routes] replaces routes of the product server ("GET /path" -> handler)
 * @param {Record<string,string>} [options.files] the file tree
 * @param {Record<string,string>} [options.storage] local storage before the start
 * @param {object} [options.helper] options of the scripted web helper
 * @param {boolean} [options.user] false: no user is set (a reloaded page takes it from its snapshot)
 */
export async function catalogue({ routes = {}, files = {}, storage = {}, helper = {}, dirs = [], path = '/', mount = false, user = true } = {}) {
  const server = await startServer({
    'GET /api/version/orvex': () => ({ json: VERSIONS }),
    'GET /api/project/user/7': () => ({ json: PROJECTS }),
    'GET /api/project/nightly/user/7': () => ({ json: NIGHTLIES }),
    ...routes,
  })
  localStorage.setItem('send-error-reports', 'false')
  for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value)
  const shell = withFileTree(createHelperShell(helper), files, dirs)
  const ui = await bootInterface({ shell, serverUrl: server.url, path })
  const users = useUserStore(ui.pinia)
  if (user) {
    users.user = { ...USER }
    users.isAuthenticated = true
  }
  if (mount) {
    // Mounted only now, as after a login: the layout's stores start with the user's token.
    ui.root = document.createElement('div')
    document.body.append(ui.root)
    ui.app.mount(ui.root)
    const unmount = ui.unmount
    ui.unmount = () => {
      ui.app.unmount()
      ui.root.remove()
      unmount()
    }
  }
  const versions = useVersionStore(ui.pinia)
  const nightlies = useNightlyStore(ui.pinia)
  await until(() => versions.isInitialized && nightlies.localIsInitialized, 'the catalogue')
  return {
    ui,
    server,
    shell,
    versions,
    nightlies,
    close: async () => {
      ui.unmount()
      await server.close()
    },
  }
}

export const byVersion = (store, text) => store.versions.find((e) => e.version === text)

/** Files and storage of these versions installed in the download folder. */
export const installed = (...versions) => ({
  files: Object.fromEntries(versions.map((v) => [`${DIR}/${v}/orvex_manifest.json`, manifest(v)])),
  storage: Object.fromEntries(versions.map((v) => [`local-path-${v}`, `${DIR}/${v}`])),
})

/** A patch path route that finds a direct path between any two versions. */
export const patchRoute = {
  'GET /api/patch/path': ({ url }) => ({
    json: { InitialVersion: null, FromVersion: url.searchParams.get('fromVersion'), ToVersion: url.searchParams.get('toVersion'), Steps: [] },
  }),
}
