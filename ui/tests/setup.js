import { afterEach, beforeEach, expect, vi } from 'vitest'
import { storeWriteFaults } from '../src/lib/store-guard.js'

// Page console lines are recorded, not printed; tests read them with logged().
beforeEach(() => {
  for (const level of ['log', 'warn', 'error']) vi.spyOn(console, level).mockImplementation(() => {})
  globalThis.localStorage?.clear()
  globalThis.sessionStorage?.clear()
})

// What a test left running (the start page's frames loading, the app's timers) must not log into
// the next test's console.
afterEach(async () => {
  await globalThis.happyDOM?.abort()
})

// A store changes only its own state; a write from another store or a component fails the test that
// made it (the stack of the first one tells where).
afterEach(() => {
  const faults = storeWriteFaults.splice(0)
  if (faults.length > 0) console.info(faults[0].stack)
  expect(faults.map((f) => f.fault)).toEqual([])
})
