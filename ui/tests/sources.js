// The interface's sources read as text, for the checks of which module may use which.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src')

/** Every script and component below a folder of the sources. */
export function filesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    if (entry.isDirectory()) return filesUnder(path)
    return /\.(js|vue)$/.test(entry.name) ? [path] : []
  })
}

export const textOf = (file) => readFileSync(file, 'utf8')

/** Static imports and re-exports, side-effect and dynamic imports; relative ones resolved. */
export function importsOf(file) {
  const found = [...textOf(file).matchAll(/\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g)]
  return found.map((m) => m[1] ?? m[2]).map((spec) => (spec.startsWith('.') ? resolve(dirname(file), spec) : spec))
}

export const inside = (path, folder) => path.startsWith('/') && !relative(folder, path).startsWith('..')

/** A path as the sources name it, such as "stores/version.js". */
export const sourceName = (path) => relative(src, path)
