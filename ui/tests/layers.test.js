// @vitest-environment node
// The roads between the interface's layers, read from the sources: the library sits below the stores
// and never reaches up into them, and a store imports another only for a call the stores' design
// makes, so the import circle among the stores holds those calls and nothing else.
import { describe, it, expect } from 'vitest'
import { join, relative } from 'node:path'
import { filesUnder, importsOf, inside, sourceName, src } from './sources.js'

// Which store file imports which, and what for. A new road between stores is a decision: it goes
// into this table with its reason.
const STORE_ROADS = {
  'content.js': [],
  'dialog.js': [],
  // The download folder and the installation search: the questions, the found download's signal,
  // the helper state it rests as paused, the nightlies and versions its folders belong to.
  'download.js': ['dialog.js', 'event.js', 'helper.js', 'nightly.js', 'version.js'],
  // The tray's start and end of the product.
  'event.js': ['version.js'],
  // The update loop's signals.
  'helper.js': ['event.js'],
  'launcher.js': [],
  'news.js': [],
  // The nightlies' questions and started-download signal, the user's token and id, the download
  // folder, and the version store's flows that a nightly shares.
  // The gate's action names.
  'nightly.js': ['dialog.js', 'download.js', 'event.js', 'user.js', 'version.js', 'version/states.js'],
  'notification.js': [],
  // The scenario questions, the selection signals, the login a file drop needs.
  'scenario.js': ['dialog.js', 'event.js', 'user.js'],
  // The consent question and the download folder the used disk is found by.
  'system.js': ['dialog.js', 'download.js'],
  // The session's end: its notice, and the pause of a running download.
  'user.js': ['dialog.js', 'version.js'],
  // The catalogue and its flows: the signals it hears, and the flows with what they reach.
  'version.js': [
    'event.js',
    'version/catalogue.js',
    'version/choices.js',
    'version/deletes.js',
    'version/downloads.js',
    'version/patches.js',
    'version/process.js',
    'version/product.js',
    'version/reach.js',
    'version/states.js',
    'version/unseen.js',
  ],
  // Each flow reaches the stores it calls itself; the dialog answers and the gate's action names are
  // constants.
  'version/catalogue.js': ['version/reach.js'],
  'version/choices.js': ['dialog.js', 'version/reach.js', 'version/states.js'],
  'version/deletes.js': ['dialog.js', 'version/reach.js', 'version/states.js'],
  'version/downloads.js': ['version/reach.js', 'version/states.js'],
  'version/patches.js': ['version/reach.js', 'version/states.js'],
  'version/process.js': ['version/reach.js', 'version/states.js'],
  'version/product.js': ['version/reach.js', 'version/states.js'],
  'version/unseen.js': ['version/reach.js', 'version/states.js'],
  // What the flows and the version store reach beyond it: signals, web helper, token, nightlies,
  // download folder, free space, questions, and the scenario list reloaded when the product ends.
  'version/reach.js': ['dialog.js', 'download.js', 'event.js', 'helper.js', 'nightly.js', 'scenario.js', 'system.js', 'user.js'],
  'version/states.js': [],
}

// The one import circle among the stores today, in debt: the stores are to stop importing each
// other. A file leaves this list when the circle lets it go; none may join, and no second circle may
// form.
const STORE_CIRCLE = [
  'download.js',
  'event.js',
  'helper.js',
  'nightly.js',
  'scenario.js',
  'system.js',
  'user.js',
  'version.js',
  'version/catalogue.js',
  'version/choices.js',
  'version/deletes.js',
  'version/downloads.js',
  'version/patches.js',
  'version/process.js',
  'version/product.js',
  'version/reach.js',
  'version/unseen.js',
]

// Which store file imports which store files, read from the sources.
function storeRoads() {
  const stores = join(src, 'stores')
  const storeImportsOf = (file) => new Set(importsOf(file).filter((target) => inside(target, stores)))
  return Object.fromEntries(
    filesUnder(stores).map((file) => [relative(stores, file), [...storeImportsOf(file)].map((t) => relative(stores, t)).sort()]),
  )
}

// The import circles of a graph (file -> files it imports): the sets of files that reach each other.
function circlesOf(graph) {
  const reachable = (from) => {
    const seen = new Set()
    const visit = (file) => {
      for (const next of graph[file] ?? []) {
        if (!seen.has(next)) {
          seen.add(next)
          visit(next)
        }
      }
    }
    visit(from)
    return seen
  }
  const reach = Object.fromEntries(Object.keys(graph).map((file) => [file, reachable(file)]))
  const circles = new Map()
  for (const file of Object.keys(graph)) {
    if (!reach[file].has(file)) continue
    const circle = Object.keys(graph).filter((other) => reach[file].has(other) && reach[other].has(file)).sort()
    circles.set(circle.join(' '), circle)
  }
  return [...circles.values()]
}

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

  it('a store imports another only for the calls between stores', () => {
    expect(storeRoads()).toEqual(STORE_ROADS)
  })

  it('the import circle among the stores does not widen', () => {
    expect(circlesOf(storeRoads())).toEqual([STORE_CIRCLE])
  })
})
