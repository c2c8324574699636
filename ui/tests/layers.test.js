// @vitest-environment node
// The roads between the interface's layers, read from the sources: the library sits below the stores
// and never reaches up into them.
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const src = fileURLToPath(new URL('../src', import.meta.url))

function filesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    if (entry.isDirectory()) return filesUnder(path)
    return /\.(js|vue)$/.test(entry.name) ? [path] : []
  })
}

// Static imports and re-exports, side-effect imports and dynamic imports, relative ones resolved.
function importsOf(file) {
  const text = readFileSync(file, 'utf8')
  const found = [...text.matchAll(/\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g)]
  return found.map((m) => m[1] ?? m[2]).map((spec) => (spec.startsWith('.') ? resolve(dirname(file), spec) : spec))
}

const inside = (path, folder) => !relative(folder, path).startsWith('..')
const name = (path) => relative(src, path)

describe('layers', () => {
  it('no file of the library imports a store', () => {
    const stores = join(src, 'stores')
    const upward = filesUnder(join(src, 'lib')).flatMap((file) =>
      importsOf(file)
        .filter((target) => target.startsWith('/') && inside(target, stores))
        .map((target) => `${name(file)} -> ${name(target)}`),
    )
    expect(upward).toEqual([])
  })
})
