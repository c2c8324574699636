import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { fileURLToPath } from 'node:url'
import { readInterfaceSettings } from './build/settings.js'
import { contentHashNames } from './build/content-hash-names.js'

const here = fileURLToPath(new URL('.', import.meta.url))
const entry = fileURLToPath(new URL('./src/main.js', import.meta.url))

// The modules the entry imports statically, and theirs: one chunk, which the rest of the interface
// imports from as well (so that no chunk imports the entry, which imports them all).
let splashSet = null
function splashModules(getModuleInfo) {
  if (splashSet) return splashSet
  const found = new Set()
  const visit = (id) => {
    for (const next of getModuleInfo(id)?.importedIds ?? []) {
      if (!found.has(next)) {
        found.add(next)
        visit(next)
      }
    }
  }
  visit(entry)
  splashSet = found
  return found
}
const settingsFile = process.env.ORVEX_SETTINGS || fileURLToPath(new URL('../settings/testbed.json', import.meta.url))

export default defineConfig(({ command, mode }) => {
  // The launcher embeds a production build; `vite` (the dev server) and `--mode development` build DEV.
  const dev = command === 'serve' || mode === 'development' || process.env.ORVEX_UI_MODE === 'DEV'
  const settings = readInterfaceSettings(settingsFile, dev)
  const devServer = settings.devServer ? new URL(settings.devServer) : null
  return {
    root: here,
    plugins: [vue(), tailwindcss(), contentHashNames()],
    base: '/',
    define: {
      // Only the interface's part of the settings (no secrets) reaches the bundle.
      __ORVEX_SETTINGS__: JSON.stringify(settings),
      __ORVEX_DEV__: JSON.stringify(dev),
    },
    server: devServer ? { host: devServer.hostname, port: Number(devServer.port) || 5173, strictPort: true } : {},
    // One stylesheet, content-hashed names, no source maps: the launcher embeds the output as a fixed
    // asset table. Three scripts: the page's entry (index), what it imports for the splash page and
    // every page shares (splash), and the rest of the interface (app), which the entry imports only
    // on the other pages.
    build: {
      outDir: process.env.ORVEX_UI_OUT || 'dist',
      emptyOutDir: true,
      sourcemap: false,
      cssCodeSplit: false,
      modulePreload: false,
      assetsInlineLimit: 0,
      reportCompressedSize: false,
      rollupOptions: {
        output: {
          manualChunks: (id, { getModuleInfo }) => (splashModules(getModuleInfo).has(id) ? 'splash' : undefined),
          entryFileNames: 'assets/index.[hash].js',
          chunkFileNames: 'assets/[name].[hash].js',
          assetFileNames: 'assets/[name].[hash][extname]',
        },
      },
    },
    test: {
      environment: 'happy-dom',
      include: ['tests/**/*.test.js'],
      setupFiles: ['tests/setup.js'],
      restoreMocks: true,
    },
  }
})
