// The logged-in user: login against the product server, remembered credentials (the password only
// enciphered by the native side), automatic login, re-login before the token expires, logout.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { useOrvex } from '../context.js'
import { createMutex } from '../lib/mutex.js'
import { decodeJwtPayload } from '../lib/jwt.js'
import { useDialogStore } from './dialog.js'
import { useVersionStore } from './version.js'
import { whenRestored } from '../lib/persistence.js'

const CREDENTIALS_KEY = 'login-credentials'

// Page timers take at most 2^31 - 1 ms. The floor keeps a server that hands out tokens which are
// already (nearly) expired from driving a re-login loop.
export const RELOGIN_MAX_DELAY_MS = 2_147_483_647
export const RELOGIN_MIN_DELAY_MS = 10_000

const isLoginRecord = (data) =>
  data !== null && typeof data === 'object' && !Array.isArray(data) && typeof data.token === 'string' && data.token !== ''

const STORE_ID = 'userStore'

/**
 * The user store of `pinia` once a reloaded page has taken its user back from the snapshot: what
 * carries the user's token waits for this, or it would go out without one.
 */
export async function restoredUser(pinia) {
  const users = useUserStore(pinia)
  await whenRestored(pinia, STORE_ID)
  return users
}

export const useUserStore = defineStore(STORE_ID, () => {
  const context = useOrvex()
  const { bridge, server } = context
  const pinia = getActivePinia()
  const isAuthenticated = ref(false)
  const user = ref({})
  const timerLock = createMutex()

  /** @param {{email: string, password?: string, emailPref: boolean, stayPref: boolean}} credentials */
  async function login(credentials) {
    const reply = await server.login({ Email: credentials.email, Password: credentials.password })
    if (!reply.ok) return false
    const data = reply.data
    // A 2xx page of a proxy or portal is no login: without a token nothing could be asked later.
    if (!isLoginRecord(data)) {
      console.error('There was an error!', 'the login reply holds no token')
      return false
    }
    console.log('data', data)
    user.value = {
      email: credentials.email,
      id: data.id,
      firstName: data.firstName,
      lastName: data.lastName,
      token: data.token,
      role: data.role,
    }
    console.log('set user value in user store to', user.value)

    isAuthenticated.value = true
    const router = context.router
    const path = router?.currentRoute.value.fullPath
    console.log('current path:', path)
    if (router && path === '/login') {
      await router.push('/')
      await bridge.window.center().catch(() => {})
      await bridge.window.setFocus().catch(() => {})
    }
    saveLoginCredentials(credentials)

    // A token that does not decode ends the login with its error ("Invalid JWT token"); the
    // steps above stay done, and no timer is armed.
    const payload = decodeJwtPayload(data.token)
    if (typeof payload?.exp !== 'number' || !Number.isFinite(payload.exp)) {
      console.warn('token without expiry: no re-login timer')
      return true
    }
    startReloginTimer((payload.exp * 1000 - Date.now()) * 0.95)
    return true
  }

  // Changes the record it is given: the password goes out, or is replaced by its enciphered text.
  async function saveLoginCredentials(credentials) {
    if (!credentials.stayPref) {
      delete credentials.password
    } else {
      try {
        credentials.password = await bridge.invoke('encrypt_string', { value: credentials.password })
      } catch (error) {
        // Never fall back to keeping the plain password; the e-mail and the choices are kept.
        console.warn('could not encipher the password, stored without it:', error)
        delete credentials.password
      }
    }
    localStorage.setItem(CREDENTIALS_KEY, JSON.stringify(credentials))
  }

  // Answers the stored record with the plain password, or nothing; rejects when the stored password
  // does not decipher.
  async function loadLoginCredentials() {
    const text = localStorage.getItem(CREDENTIALS_KEY)
    if (text === null) return undefined
    let record
    try {
      record = JSON.parse(text)
    } catch {
      console.warn('stored login credentials are not readable')
      return undefined
    }
    if (!record || typeof record !== 'object') return undefined
    if (record.stayPref === true && typeof record.password === 'string' && record.password !== '') {
      record.password = await bridge.invoke('decrypt_string', { value: record.password })
    }
    return record
  }

  // The stored record, or nothing when there is none or its password does not decipher.
  async function loadOrSkip(what) {
    try {
      return await loadLoginCredentials()
    } catch (error) {
      console.warn(what, error)
      return undefined
    }
  }

  const logLoginError = (error) => console.error(error?.message ?? error)

  async function tryAutoLogin() {
    const record = await loadOrSkip('automatic login skipped:')
    // A record stored while the cipher failed has no password to log in with.
    if (record && record.stayPref === true && record.password) await login(record).catch(logLoginError)
  }

  async function logout() {
    context.router?.push('/login')
    isAuthenticated.value = false
    // The token goes with the login: nothing (the tray's quick start included) may use it later.
    const { token: _token, ...rest } = user.value
    user.value = rest
    localStorage.removeItem('user-data')
    // The stored password goes whether or not it still deciphers, so the record is rewritten as
    // stored, without deciphering it.
    let record
    try {
      record = JSON.parse(localStorage.getItem(CREDENTIALS_KEY))
    } catch {
      console.warn('stored login credentials are not readable')
      return
    }
    if (record && typeof record === 'object') {
      record.stayPref = false
      delete record.password
      await saveLoginCredentials(record)
    }
  }

  async function startReloginTimer(delay) {
    if (timerLock.isLocked()) return
    const release = await timerLock.acquire()
    const wait = Math.min(Math.max(Number.isFinite(delay) ? delay : 0, RELOGIN_MIN_DELAY_MS), RELOGIN_MAX_DELAY_MS)
    setTimeout(() => {
      release()
      onReloginTimer()
    }, wait)
  }

  async function onReloginTimer() {
    if (!isAuthenticated.value) return
    console.log('reactivate user token')
    let record
    try {
      record = await loadLoginCredentials()
    } catch (error) {
      // A password that no longer deciphers: neither re-login nor logout in this run of the step.
      console.warn('re-login skipped:', error)
      return
    }
    if (!record || !record.password || record.stayPref !== true) {
      const versions = useVersionStore(pinia)
      if (versions.isDownloading && !versions.isPaused) await versions.pauseOperation()
      await logout()
      await useDialogStore(pinia).defaultInfoDialog(
        'Deine Sitzung ist abgelaufen, bitte melde dich erneut an!',
        'Sitzung abgelaufen',
      )
      return
    }
    login(record).catch(logLoginError)
  }

  tryAutoLogin()

  return { isAuthenticated, user, login, logout, loadLoginCredentials, tryAutoLogin }
})
