// @vitest-environment node
// The production build as the launcher embeds it: eight files, content-hashed names, no secrets.
import { describe, it, expect, beforeAll, afterAll } from 'vitest'
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

const ui = fileURLToPath(new URL('..', import.meta.url))
// The testbed's settings, but with a development server of its own: the testbed gives both product
// servers one address, which could not tell a production bundle from a development one.
const testbed = JSON.parse(readFileSync(join(ui, '..', 'settings', 'testbed.json'), 'utf8'))
const DEVELOPMENT = 'http://127.0.0.1:18799'
let out, settingsDir, settingsFile

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name)
    return statSync(full).isDirectory() ? listFiles(full) : [full]
  })
}

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'orvex-ui-build-'))
  settingsDir = mkdtempSync(join(tmpdir(), 'orvex-ui-settings-'))
  settingsFile = join(settingsDir, 'settings.json')
  writeFileSync(settingsFile, JSON.stringify({ ...testbed, servers: { ...testbed.servers, product_development: DEVELOPMENT } }))
  await new Promise((resolve, reject) =>
    execFile(
      process.execPath,
      [join(ui, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'error'],
      { cwd: ui, env: { ...process.env, ORVEX_UI_OUT: out, ORVEX_SETTINGS: settingsFile, ORVEX_UI_MODE: '' } },
      (error, _stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve()),
    ),
  )
}, 60_000)
afterAll(() => {
  rmSync(out, { recursive: true, force: true })
  rmSync(settingsDir, { recursive: true, force: true })
})

describe('production build', () => {
  it('writes the eight files of the asset table, each hashed name carrying its own SHA-256', () => {
    const files = listFiles(out).map((f) => '/' + relative(out, f)).sort()
    const patterns = [
      /^\/assets\/index\.([0-9a-f]{8})\.css$/,
      /^\/assets\/index\.([0-9a-f]{8})\.js$/,
      /^\/assets\/splash\.([0-9a-f]{8})\.js$/,
      /^\/assets\/app\.([0-9a-f]{8})\.js$/,
      /^\/assets\/orvex\.([0-9a-f]{8})\.png$/,
      /^\/assets\/orvex_logo_text\.([0-9a-f]{8})\.svg$/,
      /^\/favicon\.svg$/,
      /^\/index\.html$/,
    ]
    expect(files).toHaveLength(8)
    // Matched by pattern, not by sorted position: the hashes decide how the names sort.
    const matched = patterns.map((pattern) => {
      const file = files.find((f) => pattern.test(f))
      expect(file, String(pattern)).toBeDefined()
      const m = pattern.exec(file)
      if (m[1]) {
        const digest = createHash('sha256').update(readFileSync(join(out, file))).digest('hex')
        expect(digest.slice(0, 8)).toBe(m[1])
      }
      return file
    })
    const [css, js, splash, rest, png, wordMark] = matched
    const html = readFileSync(join(out, 'index.html'), 'utf8')
    expect(html).toContain('<div id="app"></div>')
    expect(html).toMatch(new RegExp(`<script type="module"[^>]*src="${js}"`))
    expect(html).toContain(`href="${css}"`)
    expect(html).toContain('href="/favicon.svg"')
    // The entry imports what the splash page needs, and the rest of the interface only by import():
    // the splash page never loads it.
    const script = (file) => readFileSync(join(out, file), 'utf8')
    const base = (file) => file.slice(file.lastIndexOf('/') + 1)
    expect(script(js)).toMatch(new RegExp(`^import[^;]*from"\\./${base(splash)}"`))
    expect(script(js)).toContain(`import("./${base(rest)}")`)
    expect(script(splash)).not.toContain(base(rest))
    expect(script(splash)).toContain(`"${wordMark}"`)
    expect(script(rest)).toContain(`"${png}"`)
    // The logo: PNG, 1024 x 1024, 8-bit RGBA.
    const head = readFileSync(join(out, png)).subarray(0, 26)
    expect([head.readUInt32BE(16), head.readUInt32BE(20), head[24], head[25]]).toEqual([1024, 1024, 8, 6])
  })

  it('carries the production server address (not the development one), both partner titles and none of the native secrets', () => {
    const settings = JSON.parse(readFileSync(settingsFile, 'utf8'))
    const bundle = listFiles(out)
      .filter((f) => f.endsWith('.js'))
      .map((f) => readFileSync(f, 'utf8'))
      .join('')
    expect(bundle).toContain(JSON.stringify(settings.servers.product_production))
    expect(bundle).not.toContain(DEVELOPMENT)
    for (const title of settings.scenarios.hidden_partner_categories) expect(bundle).toContain(JSON.stringify(title))
    for (const secret of [settings.cipher_key, settings.smtp.password, settings.servers.dev_server]) {
      expect(bundle.includes(secret), secret).toBe(false)
    }
  })
})
