import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { bootInterface, startServer, makeJwt, logged, until } from './helpers.js'
import { createFakeShell, fakeCipher } from '../src/bridge/fake.js'
import { createServerClient } from '../src/lib/server.js'
import { decodeJwtPayload } from '../src/lib/jwt.js'
import { useUserStore } from '../src/stores/user.js'

const USER = { id: 7, firstName: 'Tina', lastName: 'Tester', role: 1 }
const GOOD = { email: 'tester@orvex.test', password: 'Tester-2026' }

let server
// When set, the login path answers this instead of checking the credentials.
let loginReply = null
beforeEach(async () => {
  localStorage.setItem('send-error-reports', 'false')
  loginReply = null
  server = await startServer({
    'PUT /api/user/authenticate': ({ body }) => {
      if (loginReply) return loginReply
      const { Email, Password } = JSON.parse(body)
      if (Email !== GOOD.email || Password !== GOOD.password) return { status: 401, json: { message: 'E-Mail-Adresse oder Passwort falsch' } }
      return { json: { ...USER, email: Email, token: makeJwt({ sub: '7', exp: Math.floor(Date.now() / 1000) + 3600 }) } }
    },
  })
})
afterEach(() => server.close())

const logins = () => server.requests.filter((r) => r.path === '/api/user/authenticate').map((r) => JSON.parse(r.body))

// The login page of a fresh main window, mounted.
async function loginPage(shell = createFakeShell()) {
  localStorage.setItem('send-error-reports', 'false')
  const ui = await bootInterface({ shell, serverUrl: server.url, path: '/login', mount: true })
  return ui
}

function type(ui, selector, value) {
  const input = ui.root.querySelector(selector)
  input.value = value
  input.dispatchEvent(new Event('input'))
}
const checkboxNamed = (ui, label) =>
  [...ui.root.querySelectorAll('[role="checkbox"]')].find((el) => el.textContent.trim() === label)

async function submit(ui, { email, password, emailPref = false, stayPref = false }) {
  type(ui, '#login-email', email)
  type(ui, '#login-password', password)
  if (emailPref) checkboxNamed(ui, 'E-Mail speichern').click()
  if (stayPref) checkboxNamed(ui, 'Automatisch Einloggen').click()
  await flushPromises()
  ui.root.querySelector('#login-button').click()
}

describe('login page over HTTP', () => {
  it('logs in, shows the main layout and remembers only the e-mail', async () => {
    const ui = await loginPage()
    expect(ui.shell.ops.slice(0, 3)).toEqual([
      { op: 'window.setSize', value: { width: 500, height: 730 } },
      'window.center',
      'window.setFocus',
    ])
    await submit(ui, GOOD)
    await until(() => ui.router.currentRoute.value.fullPath === '/', 'the main layout')
    await flushPromises()
    const user = useUserStore(ui.pinia)
    expect(user.isAuthenticated).toBe(true)
    expect(user.user).toMatchObject({ ...USER, email: GOOD.email })
    expect(logins()).toEqual([{ Email: GOOD.email, Password: GOOD.password }])
    expect(ui.root.querySelector('#content-page')).not.toBeNull()
    expect(ui.shell.ops).toContainEqual({ op: 'window.setSize', value: { width: 1280, height: 720 } })
    expect(ui.shell.ops.slice(-2)).toEqual(['window.center', 'window.setFocus'])
    expect(JSON.parse(localStorage.getItem('login-credentials'))).toEqual({ email: GOOD.email, emailPref: false, stayPref: false })
    ui.unmount()
  }, 20_000)

  it('shows the failure block for a wrong password and stores nothing', async () => {
    const ui = await loginPage()
    await submit(ui, { email: GOOD.email, password: 'falsch' })
    await until(() => ui.root.querySelector('#login-failed'), 'the failure block')
    expect(ui.root.querySelector('#login-failed').textContent).toContain('Passwort und Email-Adresse stimmen nicht überein.')
    expect(logged('error')).toContain('There was an error!,E-Mail-Adresse oder Passwort falsch')
    expect(logged('log')).toContain('login failed')
    expect(useUserStore(ui.pinia).isAuthenticated).toBe(false)
    expect(ui.router.currentRoute.value.fullPath).toBe('/login')
    expect(localStorage.getItem('login-credentials')).toBeNull()
    ui.unmount()
  }, 20_000)

  // A portal or proxy may answer the login request with a 2xx page of its own.
  it.each([
    { name: 'an HTML page', reply: { type: 'text/html; charset=utf-8', text: '<html><body>Anmeldung am Netzwerk</body></html>' } },
    { name: 'an empty 204', reply: { status: 204, text: '' } },
    { name: 'a JSON record without a token', reply: { json: { ...USER } } },
    { name: 'a token that is no text', reply: { json: { ...USER, token: 42 } } },
    { name: 'an empty token', reply: { json: { ...USER, token: '' } } },
    { name: 'a JSON list', reply: { json: [{ ...USER, token: 'x.y.z' }] } },
  ])('a 2xx reply that is no login ($name) fails the login and stores nothing', async ({ reply }) => {
    loginReply = reply
    const ui = await loginPage()
    await submit(ui, { ...GOOD, emailPref: true, stayPref: true })
    await until(() => ui.root.querySelector('#login-failed'), 'the failure block')
    expect(ui.root.querySelector('#login-failed h3').textContent).toBe(' Login gescheitert ')
    expect(logged('error').some((l) => l.startsWith('There was an error!'))).toBe(true)
    const user = useUserStore(ui.pinia)
    expect([user.isAuthenticated, user.user]).toEqual([false, {}])
    expect(ui.router.currentRoute.value.fullPath).toBe('/login')
    await flushPromises()
    expect(localStorage.getItem('login-credentials')).toBeNull()
    expect(ui.shell.callsOf('encrypt_string')).toEqual([])
    ui.unmount()
  }, 20_000)

  it('remembers the password enciphered, logs in by itself at the next start, forgets it at logout', async () => {
    const first = await loginPage()
    await submit(first, { ...GOOD, emailPref: true, stayPref: true })
    await until(() => first.router.currentRoute.value.fullPath === '/', 'the first login')
    await until(() => localStorage.getItem('login-credentials'), 'the stored credentials')
    const stored = JSON.parse(localStorage.getItem('login-credentials'))
    expect(Object.keys(stored)).toEqual(['email', 'password', 'emailPref', 'stayPref'])
    expect(stored.password).not.toBe(GOOD.password)
    expect(fakeCipher.decrypt(stored.password)).toBe(GOOD.password)
    first.unmount()

    // Next start: the login page's store logs in with the deciphered password and moves on.
    const second = await loginPage()
    await until(() => second.router.currentRoute.value.fullPath === '/', 'the automatic login')
    expect(logins()).toHaveLength(2)
    expect(logins()[1]).toEqual({ Email: GOOD.email, Password: GOOD.password })
    const user = useUserStore(second.pinia)
    await user.logout()
    await flushPromises()
    expect(second.router.currentRoute.value.fullPath).toBe('/login')
    expect(user.isAuthenticated).toBe(false)
    expect(user.user.token).toBeUndefined()
    expect(JSON.parse(localStorage.getItem('login-credentials'))).toEqual({ email: GOOD.email, emailPref: true, stayPref: false })
    second.unmount()

    // After the logout: the e-mail is filled in, nothing logs in by itself.
    const third = await loginPage()
    await flushPromises()
    expect(third.root.querySelector('#login-email').value).toBe(GOOD.email)
    expect(checkboxNamed(third, 'E-Mail speichern').getAttribute('aria-checked')).toBe('true')
    expect(checkboxNamed(third, 'Automatisch Einloggen').getAttribute('aria-checked')).toBe('false')
    expect(logins()).toHaveLength(2)
    third.unmount()
  }, 20_000)

  it('a cipher that fails still stores the e-mail and the preferences, never the password', async () => {
    const shell = createFakeShell({ commands: { encrypt_string: () => { throw 'cipher unavailable' } } })
    const ui = await loginPage(shell)
    await submit(ui, { ...GOOD, emailPref: true, stayPref: true })
    await until(() => localStorage.getItem('login-credentials'), 'the stored credentials')
    expect(ui.router.currentRoute.value.fullPath).toBe('/')
    expect(JSON.parse(localStorage.getItem('login-credentials'))).toEqual({ email: GOOD.email, emailPref: true, stayPref: true })
    for (const storage of [localStorage, sessionStorage]) {
      for (let i = 0; i < storage.length; i++) expect(storage.getItem(storage.key(i))).not.toContain(GOOD.password)
    }
    ui.unmount()
    // Nothing to log in with at the next start; the e-mail is filled in.
    const next = await loginPage()
    await flushPromises()
    expect(logins()).toHaveLength(1)
    expect(next.root.querySelector('#login-email').value).toBe(GOOD.email)
    next.unmount()
  }, 20_000)

  it.each([
    { name: 'deciphers', deciphers: true },
    { name: 'no longer deciphers', deciphers: false },
  ])('logout with a remembered password that $name drops the token and the password, keeps the rest', async ({ deciphers }) => {
    let cipherWorks = true
    const shell = createFakeShell({
      commands: {
        decrypt_string: ({ value }) => {
          if (!cipherWorks) throw 'invalid enciphered text'
          return fakeCipher.decrypt(value)
        },
      },
    })
    const ui = await loginPage(shell)
    const user = useUserStore(ui.pinia)
    expect(await user.login({ ...GOOD, emailPref: true, stayPref: true })).toBe(true)
    await until(() => localStorage.getItem('login-credentials')?.includes('password'), 'the enciphered password')
    cipherWorks = deciphers
    await user.logout()
    expect(user.isAuthenticated).toBe(false)
    expect(user.user).toEqual({ ...USER, email: GOOD.email })
    expect(JSON.parse(localStorage.getItem('login-credentials'))).toEqual({ email: GOOD.email, emailPref: true, stayPref: false })
    ui.unmount()
  }, 20_000)

  it('skips the automatic login when the stored password does not decipher', async () => {
    localStorage.setItem('login-credentials', JSON.stringify({ email: GOOD.email, password: 'not-ours', emailPref: true, stayPref: true }))
    const ui = await loginPage()
    await flushPromises()
    expect(logins()).toHaveLength(0)
    expect(ui.router.currentRoute.value.fullPath).toBe('/login')
    ui.unmount()
  }, 20_000)
})

describe('token payload', () => {
  it('decodes the URL-safe alphabet, with or without padding', () => {
    // "?>" and "?" runs encode to "_" and "-" in Base64url.
    const payload = { exp: 1_900_000_000, note: '???>>>~~~' }
    const token = makeJwt(payload)
    const part = token.split('.')[1]
    expect(part).toMatch(/-/)
    expect(part).toMatch(/_/)
    expect(decodeJwtPayload(token)).toEqual(payload)
    const [head, body, sig] = token.split('.')
    expect(decodeJwtPayload([head, body + '='.repeat((4 - (body.length % 4)) % 4), sig].join('.'))).toEqual(payload)
    expect(() => decodeJwtPayload('a.b+c.d')).toThrow('Invalid JWT token')
  })
})

describe('product server client', () => {
  it('encodes path and query values so the server reads them back unchanged', async () => {
    const client = createServerClient({ url: server.url + '/' })
    const odd = 'a/b c&d=e#f+g?'
    const cases = [
      { call: () => client.projectUser('t', odd), path: `/api/project/user/${odd}` },
      { call: () => client.projectNightlyUser('t', odd), path: `/api/project/nightly/user/${odd}` },
      { call: () => client.patchPath('1.9.3&x=1', '2.0#b'), query: { fromVersion: '1.9.3&x=1', toVersion: '2.0#b' } },
      { call: () => client.send(client.urls.launcherVersion('0.2.8+1/2')), path: '/api/version/launcher/update-status/0.2.8+1/2' },
      { call: () => client.news(5), path: '/api/news/latest/5' },
      { call: () => client.news(0), path: '/api/news' },
    ]
    for (const c of cases) {
      await c.call()
      const seen = server.requests.at(-1)
      if (c.path) expect(decodeURIComponent(seen.url.split('?')[0])).toBe(c.path)
      if (c.query) expect(Object.fromEntries(seen.query)).toEqual(c.query)
    }
    expect(server.requests[0].headers.authorization).toBe('Bearer t')
  })

  // An error line sends a report mail; each path fails at its own level.
  it.each([
    { name: 'login', call: (c) => c.login({ Email: 'x', Password: 'y' }), level: 'error' },
    { name: 'versions', call: (c) => c.versions('t'), level: 'warn' },
    { name: 'projectUser', call: (c) => c.projectUser('t', 7), level: 'warn' },
    { name: 'projectNightlyUser', call: (c) => c.projectNightlyUser('t', 7), level: null },
    { name: 'patchPath', call: (c) => c.patchPath('1.9.3', '1.9.4'), level: 'warn' },
    { name: 'news', call: (c) => c.news(3), level: 'error' },
  ].map((c) => ({ ...c, where: c.level ? 'at ' + c.level : 'not by the client' })))('a failed $name request is logged $where', async ({ call, level }) => {
    const reply = await call(createServerClient({ url: server.url }))
    expect(reply.ok).toBe(false)
    const lines = Object.fromEntries(['log', 'warn', 'error'].map((l) => [l, logged(l).filter((t) => t.startsWith('There was an error!'))]))
    expect(lines).toEqual({ log: [], warn: [], error: [], ...(level ? { [level]: [expect.stringMatching(/^There was an error!,(Not Found|E-Mail)/)] } : {}) })
  })

  it('gives every request 30 s, then fails it as a failed request', async () => {
    // A server that takes every request and never answers.
    const held = []
    const never = (path) => ({ [path]: () => new Promise(() => held.push(path)) })
    const realTimeout = globalThis.setTimeout
    const hung = await startServer({
      ...never('PUT /api/user/authenticate'),
      ...never('GET /api/version/orvex'),
      ...never('GET /api/project/user/7'),
      ...never('GET /api/project/nightly/user/7'),
      ...never('GET /api/patch/path'),
      ...never('GET /api/news/latest/3'),
      ...never('GET /api/version/launcher/update-status/0.2.8'),
    })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      const client = createServerClient({ url: hung.url })
      const calls = [
        client.login({ Email: 'x', Password: 'y' }),
        client.versions('t'),
        client.projectUser('t', 7),
        client.projectNightlyUser('t', 7),
        client.patchPath('1.9.3', '1.9.4'),
        client.news(3),
        client.send(client.urls.launcherVersion('0.2.8')).then((r) => r, (error) => ({ ok: false, reason: error })),
      ]
      const settled = calls.map(() => false)
      calls.forEach((c, i) => c.then(() => (settled[i] = true)))
      while (held.length < calls.length) await new Promise((resolve) => realTimeout(resolve, 5))
      await vi.advanceTimersByTimeAsync(29_990)
      expect(settled).toEqual(calls.map(() => false))
      await vi.advanceTimersByTimeAsync(10)
      const replies = await Promise.all(calls)
      expect(replies.map((r) => r.ok)).toEqual(calls.map(() => false))
      expect(replies.map((r) => String(r.reason))).toEqual(calls.map(() => 'Error: no answer within 30 s'))
    } finally {
      vi.useRealTimers()
      await hung.close()
    }
  })
})
