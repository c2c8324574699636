import { beforeEach, vi } from 'vitest'

// Page console lines are recorded, not printed; tests read them with logged().
beforeEach(() => {
  for (const level of ['log', 'warn', 'error']) vi.spyOn(console, level).mockImplementation(() => {})
  globalThis.localStorage?.clear()
  globalThis.sessionStorage?.clear()
})
