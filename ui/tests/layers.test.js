// @vitest-environment node
// The roads between the interface's layers, read from the sources: the library sits below the stores
// and never reaches up into them.
import { describe, it, expect } from 'vitest'
import { join } from 'node:path'
import { filesUnder, importsOf, inside, sourceName, src } from './sources.js'

describe('layers', () => {
  it('no file of the library imports a store', () => {
    const stores = join(src, 'stores')
    const upward = filesUnder(join(src, 'lib')).flatMap((file) =>
      importsOf(file)
        .filter((target) => inside(target, stores))
        .map((target) => `${sourceName(file)} -> ${sourceName(target)}`),
    )
    expect(upward).toEqual([])
  })
})
