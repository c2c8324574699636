import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { bootInterface, makeJwt, logged } from './helpers.js'
import { useUserStore, RELOGIN_MAX_DELAY_MS, RELOGIN_MIN_DELAY_MS } from '../src/stores/user.js'
import { useVersionStore } from '../src/stores/version.js'
import { useDialogStore } from '../src/stores/dialog.js'

// Timers are fake here, so the server is a fetch stand-in answering with a token whose expiry the
// test picks (seconds from the fake now), or none.
function tokenServer(lifetime) {
  const requests = []
  const fetch = async (url, init) => {
    requests.push(JSON.parse(init.body))
    const exp = lifetime === null ? undefined : Math.floor(Date.now() / 1000) + lifetime
    const body = { id: 7, firstName: 'Tina', lastName: 'Tester', role: 0, token: makeJwt({ exp }) }
    return { status: 200, headers: new Headers({ 'content-type': 'application/json' }), json: async () => body }
  }
  return { fetch, requests }
}

const creds = (stayPref) => ({ email: 'tester@orvex.test', password: 'Tester-2026', emailPref: true, stayPref })

let ui
async function loggedIn(lifetime, { stayPref = true } = {}) {
  const server = tokenServer(lifetime)
  ui = await bootInterface({ fetch: server.fetch, path: '/login' })
  const user = useUserStore(ui.pinia)
  expect(await user.login(creds(stayPref))).toBe(true)
  await vi.advanceTimersByTimeAsync(0)
  return { server, user }
}

beforeEach(() => {
  vi.useFakeTimers()
  // A whole second, so a token's expiry lies exactly its lifetime ahead.
  vi.setSystemTime(new Date('2026-03-02T08:00:00Z'))
  localStorage.setItem('send-error-reports', 'false')
})
afterEach(() => vi.useRealTimers())

describe('re-login timer', () => {
  it('logs in again at 95 % of a one-hour token and arms the next timer', async () => {
    const { server } = await loggedIn(3600)
    await vi.advanceTimersByTimeAsync(3_420_000 - 1)
    expect(server.requests).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(logged('log')).toContain('reactivate user token')
    expect(server.requests).toHaveLength(2)
    expect(server.requests[1]).toEqual({ Email: 'tester@orvex.test', Password: 'Tester-2026' })
    await vi.advanceTimersByTimeAsync(3_420_000)
    expect(server.requests).toHaveLength(3)
  })

  it('without a remembered password pauses the download, logs out and says so', async () => {
    const { server, user } = await loggedIn(3600, { stayPref: false })
    const versions = useVersionStore(ui.pinia)
    versions.isDownloading = true
    const actions = []
    versions.$onAction(({ name }) => actions.push(name))
    await vi.advanceTimersByTimeAsync(3_420_000)
    expect(actions).toContain('pauseOperation')
    expect(user.isAuthenticated).toBe(false)
    // The token goes with the logout; the rest of the record stays.
    expect(user.user).toEqual({ email: 'tester@orvex.test', id: 7, firstName: 'Tina', lastName: 'Tester', role: 0 })
    expect(ui.router.currentRoute.value.fullPath).toBe('/login')
    expect(useDialogStore(ui.pinia).currentDialog).toMatchObject({
      title: 'Sitzung abgelaufen',
      message: 'Deine Sitzung ist abgelaufen, bitte melde dich erneut an!',
    })
    expect(server.requests).toHaveLength(1)
  })

  it('keeps one timer: a second login while one is pending arms none', async () => {
    const { server, user } = await loggedIn(3600)
    await vi.advanceTimersByTimeAsync(1_000_000)
    await user.login(creds(true))
    await vi.advanceTimersByTimeAsync(3_420_000 - 1_000_000)
    // The pending timer fired once (one re-login), the second login's lifetime is not yet up.
    expect(server.requests).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(1_000_000)
    expect(server.requests).toHaveLength(3)
  })

  it('clamps a lifetime beyond the longest page timer', async () => {
    const { server } = await loggedIn(100 * 365 * 24 * 3600)
    await vi.advanceTimersByTimeAsync(RELOGIN_MAX_DELAY_MS - 1)
    expect(server.requests).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(server.requests).toHaveLength(2)
  })

  it('never loops when the server keeps handing out expired tokens', async () => {
    const { server } = await loggedIn(-60)
    await vi.advanceTimersByTimeAsync(RELOGIN_MIN_DELAY_MS - 1)
    expect(server.requests).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(6 * RELOGIN_MIN_DELAY_MS)
    expect(server.requests.length).toBeLessThanOrEqual(8)
  })

  it('arms no timer for a token without an expiry', async () => {
    const { server } = await loggedIn(null)
    await vi.advanceTimersByTimeAsync(RELOGIN_MAX_DELAY_MS)
    expect(server.requests).toHaveLength(1)
  })

  it('does nothing when the pending timer fires after a logout', async () => {
    const { server, user } = await loggedIn(3600)
    await user.logout()
    await vi.advanceTimersByTimeAsync(3_420_000)
    expect(server.requests).toHaveLength(1)
    expect(logged('log')).not.toContain('reactivate user token')
  })
})
