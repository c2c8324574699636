// Client of the product server. Path segments and query values are URL-encoded, so a version text
// holding "&", "#", "+" or "/" reaches the server as that text.

export const ServerEndpoints = Object.freeze({
  login: '/api/user/authenticate',
  versions: '/api/version/orvex',
  projectUser: '/api/project/user',
  projectNightlyUser: '/api/project/nightly/user',
  patchPath: '/api/patch/path',
  launcher_version: '/api/version/launcher/update-status/{{current_version}}',
  news_latest: '/api/news/latest',
  news: '/api/news',
})

const enc = encodeURIComponent

// A request still unanswered after this long has failed: a server that never answers must not hold
// the action that waits for it.
export const REQUEST_TIMEOUT_MS = 30_000

/**
 * @param {{url: string, fetch?: typeof fetch}} options url: the server's base address
 */
export function createServerClient({ url, fetch: doFetch = (...a) => globalThis.fetch(...a), timeoutMs = REQUEST_TIMEOUT_MS }) {
  const base = url.replace(/\/+$/, '')

  const urls = {
    login: () => base + ServerEndpoints.login,
    versions: () => base + ServerEndpoints.versions,
    projectUser: (id) => `${base}${ServerEndpoints.projectUser}/${enc(id)}`,
    projectNightlyUser: (id) => `${base}${ServerEndpoints.projectNightlyUser}/${enc(id)}`,
    patchPath: (from, to) => `${base}${ServerEndpoints.patchPath}?fromVersion=${enc(from)}&toVersion=${enc(to)}`,
    launcherVersion: (version) => base + ServerEndpoints.launcher_version.replace('{{current_version}}', enc(version)),
    news: (n) => (n === 0 ? base + ServerEndpoints.news : `${base}${ServerEndpoints.news_latest}/${enc(n)}`),
  }

  /**
   * One request. Resolves with {ok, status, data}: data is the parsed body when the reply declares
   * JSON, else false. Rejects on a network error, a JSON body that does not parse, or when the
   * reply with its body has not come within the time-out (the request is then aborted).
   */
  async function send(address, { method = 'GET', token, body, headers = {} } = {}) {
    const allHeaders = { ...headers }
    if (token !== undefined) {
      allHeaders.Authorization = 'Bearer ' + token
      allHeaders['Content-type'] = 'application/json'
    }
    const abort = new AbortController()
    let timer
    const expired = new Promise((_resolve, reject) => {
      timer = setTimeout(() => {
        const error = new Error(`no answer within ${timeoutMs / 1000} s`)
        reject(error)
        abort.abort(error)
      }, timeoutMs)
    })
    const exchange = (async () => {
      const reply = await doFetch(address, { method, headers: allHeaders, body, signal: abort.signal })
      const type = reply.headers.get('content-type') ?? ''
      const data = type.includes('application/json') ? await reply.json() : false
      return { ok: reply.status >= 200 && reply.status <= 299, status: reply.status, data }
    })()
    // The exchange's own failure after the time-out has nobody left to hear it.
    exchange.catch(() => {})
    try {
      return await Promise.race([exchange, expired])
    } finally {
      clearTimeout(timer)
    }
  }

  const reasonOf = (result) => (result.data && result.data.message != null ? result.data.message : result.status)

  // The shared reply handling: {ok: true, data} or {ok: false, reason}, the failure logged at `level`.
  async function call(address, options, level) {
    let reason
    try {
      const result = await send(address, options)
      if (result.ok) return { ok: true, data: result.data }
      reason = reasonOf(result)
    } catch (error) {
      reason = error
    }
    if (level) console[level]('There was an error!', reason)
    return { ok: false, reason }
  }

  const withToken = (token) => ({ token })

  return {
    urls,
    send,
    reasonOf,
    /** @param {{Email: string, Password: string}} request */
    login: (request) =>
      call(
        urls.login(),
        { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request) },
        'error',
      ),
    versions: (token) => call(urls.versions(), withToken(token), 'warn'),
    projectUser: (token, id) => call(urls.projectUser(id), withToken(token), 'warn'),
    projectNightlyUser: (token, id) => call(urls.projectNightlyUser(id), withToken(token), null),
    patchPath: (from, to) => call(urls.patchPath(from, to), {}, 'warn'),
    news: (n) => call(urls.news(n), {}, 'error'),
  }
}
