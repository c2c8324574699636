// Shared scaffolding: the interface built on a fake shell and a memory history, a loopback product
// server, tokens.
import http from 'node:http'
import { vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { flushPromises } from '@vue/test-utils'
import { createOrvexApp } from '../src/app.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { BuildMode } from '../src/config.js'

export const testConfig = Object.freeze({
  productServer: 'http://127.0.0.1:9',
  downloadServer: 'https://downloads.orvex.test',
  webSite: 'http://site.orvex.test',
  docsSite: 'http://docs.orvex.test',
  iconService: 'http://icons.orvex.test',
  videoEmbed: 'http://video.orvex.test/embed/{id}',
  playlistEmbed: 'http://video.orvex.test/embed/videoseries?list={id}',
  videoThumbnail: 'http://video.orvex.test/thumbnails/{id}.jpg',
  hiddenPartnerCategories: ['Gefahrgut (in Zusammenarbeit mit dem Testverband)', 'Drohne (in Zusammenarbeit mit dem Testverein)'],
  footerLinks: {
    youtube: 'http://site.orvex.test/video',
    facebook: 'http://site.orvex.test/social',
    instagram: 'http://site.orvex.test/photos',
    discord: 'http://site.orvex.test/chat',
  },
})

/**
 * The interface as a page boots it, on a fake shell. Not mounted unless `mount` is set.
 * @param {{shell?: object, serverUrl?: string, fetch?: Function, path?: string, mode?: number, mount?: boolean}} options
 */
export async function bootInterface({ shell = createFakeShell(), serverUrl, fetch, path = '/login', mode = BuildMode.DEV, mount = false } = {}) {
  const config = { ...testConfig, productServer: serverUrl ?? testConfig.productServer }
  const history = createMemoryHistory()
  const booted = createOrvexApp({ shell, config, mode, history, fetch })
  await booted.router.push(path)
  let root = null
  if (mount) {
    root = document.createElement('div')
    document.body.append(root)
    booted.app.mount(root)
  }
  await flushPromises()
  return {
    ...booted,
    shell,
    root,
    unmount() {
      if (root) {
        booted.app.unmount()
        root.remove()
      }
    },
  }
}

/** Console lines of one level, each as the forwarding would join it. */
export function logged(level) {
  return console[level].mock.calls.map((args) => args.map((a) => (a == null ? '' : String(a))).join(','))
}

/**
 * A product server on loopback (port chosen by the OS). `routes` maps "METHOD /path" to a handler
 * (request, body) -> {status, json} | {status, text, type}. Answers cross-origin requests as the real
 * server must for the shell's page origin.
 */
export async function startServer(routes) {
  const requests = []
  const server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', async () => {
      res.setHeader('Access-Control-Allow-Origin', '*')
      res.setHeader('Access-Control-Allow-Methods', 'GET, PUT, POST, OPTIONS')
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization')
      if (req.method === 'OPTIONS') {
        res.writeHead(204)
        res.end()
        return
      }
      const url = new URL(req.url, 'http://127.0.0.1')
      requests.push({ method: req.method, url: req.url, path: url.pathname, query: url.searchParams, headers: req.headers, body })
      const handler = routes[`${req.method} ${url.pathname}`]
      const reply = handler ? await handler({ url, headers: req.headers, body }) : { status: 404, json: { message: 'Not Found' } }
      if (reply.json !== undefined) {
        res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json; charset=utf-8' })
        res.end(JSON.stringify(reply.json))
      } else {
        res.writeHead(reply.status ?? 200, { 'Content-Type': reply.type ?? 'text/plain' })
        res.end(reply.text ?? '')
      }
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    // A request the test leaves unanswered must not hold the close.
    close: () => new Promise((resolve) => {
      server.close(resolve)
      server.closeAllConnections()
    }),
  }
}

const b64url = (text) => Buffer.from(text).toString('base64url')

/** An unsigned JWT carrying `payload`. */
export function makeJwt(payload) {
  return `${b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${b64url(JSON.stringify(payload))}.c2lnbmF0dXJl`
}

/** Waits until `check()` is truthy, letting promises and (real) timers run. */
export async function until(check, what = 'condition') {
  for (let i = 0; i < 400; i++) {
    if (check()) return
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
  throw new Error(`timed out waiting for ${what}`)
}

export { vi }
