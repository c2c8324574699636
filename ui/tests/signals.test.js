// The signals of eventStore and the one way to observe them: a name that is no signal is refused when
// it is subscribed, so a renamed signal cannot leave its listeners deaf.
import { describe, it, expect, afterEach } from 'vitest'
import { join } from 'node:path'
import { bootInterface, logged } from './helpers.js'
import { filesUnder, sourceName, src, textOf } from './sources.js'
import { SIGNALS, Signal, onSignal, useEventStore } from '../src/stores/event.js'

let ui
afterEach(() => ui?.unmount())

// The store's own actions: pinia's members start with "$" or "_".
const actionsOf = (store) => Object.keys(store).filter((key) => typeof store[key] === 'function' && !/^[$_]/.test(key))

describe('signals', () => {
  it('are exactly the actions of eventStore', async () => {
    ui = await bootInterface()
    expect([...SIGNALS].sort()).toEqual(actionsOf(useEventStore(ui.pinia)).sort())
  })

  it('reach a handler after the action ran, with its arguments, until it unsubscribes', async () => {
    ui = await bootInterface()
    const seen = []
    const stop = onSignal(
      Signal.selectedAllScenariosFromCategory,
      (...args) => seen.push([args, logged('log').includes('Event: selectedAllScenariosFromCategory | category:,Brand, | state:,true')]),
      { pinia: ui.pinia },
    )
    const events = useEventStore(ui.pinia)
    events.selectedAllScenarios(true)
    events.selectedAllScenariosFromCategory('Brand', true)
    stop()
    events.selectedAllScenariosFromCategory('Brand', false)
    expect(seen).toEqual([[['Brand', true], true]])
  })

  it.each([
    ['a renamed signal', 'startedDownloads'],
    ['a member of the store library', '$patch'],
    ['a member every record has', 'toString'],
    ['no name at all', undefined],
  ])('refuse %s', async (_what, name) => {
    ui = await bootInterface()
    expect(() => onSignal(name, () => {}, { pinia: ui.pinia })).toThrow('eventStore has no signal ' + String(name))
  })

  it('are observed only through onSignal, by the names of Signal', () => {
    const eventStore = join(src, 'stores', 'event.js')
    const found = { rawSubscriptions: [], literalNames: [], unknownNames: [] }
    for (const file of filesUnder(src)) {
      const text = textOf(file)
      if (file !== eventStore && text.includes('$onAction')) found.rawSubscriptions.push(sourceName(file))
      for (const [, first] of text.matchAll(/\bonSignal\(\s*([^,)]*)/g)) {
        if (/^['"`]/.test(first)) found.literalNames.push(`${sourceName(file)}: ${first}`)
      }
      for (const [, key] of text.matchAll(/\bSignal\.(\w+)/g)) {
        if (!Object.hasOwn(Signal, key)) found.unknownNames.push(`${sourceName(file)}: Signal.${key}`)
      }
    }
    expect(found).toEqual({ rawSubscriptions: [], literalNames: [], unknownNames: [] })
  })
})
