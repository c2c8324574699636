import { afterEach, beforeEach, vi } from 'vitest'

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
