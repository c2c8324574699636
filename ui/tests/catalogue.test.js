import { describe, it, expect, afterEach } from 'vitest'
import { logged, until } from './helpers.js'
import { catalogue, byVersion, manifest, DIR, TOKEN, USER, VERSIONS, PROJECTS, NIGHTLIES } from './catalogue-fixture.js'
import { compareVersions, distinctPatchVersions, newestPatchOf, sortNewestFirst } from '../src/lib/versions.js'
import { useEventStore } from '../src/stores/event.js'

let env
afterEach(() => env?.close())

const entries = (...texts) => texts.map((version, i) => ({ id: i, version, isLive: true, isBeta: false, isInstalled: false }))
const texts = (list) => list.map((e) => e.version)

describe('version order', () => {
  it.each([
    { given: ['1.9.3', '1.10.0', '1.9.12'], sorted: ['1.10.0', '1.9.12', '1.9.3'] },
    { given: ['1.11.0b', '1.11.1b', '1.9.4'], sorted: ['1.11.1b', '1.11.0b', '1.9.4'] },
    { given: ['1.9.9', '1.9.10'], sorted: ['1.9.10', '1.9.9'] },
    // Parts that are missing or no number are equal to any other: the list keeps its order there.
    { given: ['1.9', '1.9.3', '1.9.x', '2'], sorted: ['2', '1.9', '1.9.3', '1.9.x'] },
    { given: ['b1.2.0', '1.3.0'], sorted: ['1.3.0', 'b1.2.0'] },
  ])('$given sorts as $sorted', ({ given, sorted }) => {
    expect(texts(sortNewestFirst(entries(...given)))).toEqual(sorted)
  })

  it('is antisymmetric on plain texts', () => {
    expect(compareVersions('1.10.0', '1.9.4')).toBeLessThan(0)
    expect(compareVersions('1.9.4', '1.10.0')).toBeGreaterThan(0)
    expect(compareVersions('1.9.4', '1.9.4')).toBe(0)
  })

  it('one entry per major.minor, the installed patch when preferred; newer patches of a version', () => {
    const list = entries('1.9.3', '1.9.4', '1.10.0', '1.10.1', 'nodot', '1.9')
    list[0].isInstalled = true
    expect(texts(distinctPatchVersions(list).result)).toEqual(['1.10.1', '1.9.3'])
    expect(texts(distinctPatchVersions(list, { preferInstalled: false }).result)).toEqual(['1.10.1', '1.9.4'])
    expect(newestPatchOf(list, list[0]).version).toBe('1.9.4')
    expect(newestPatchOf(list, list[3])).toBeUndefined()
    expect(newestPatchOf(list, list[5])).toBeUndefined() // fewer than three parts
    const betas = [{ version: '1.11.0b', isLive: true }, { version: '1.11.1b', isLive: true }, { version: '1.11.2', isLive: true }]
    expect(newestPatchOf(betas, betas[0]).version).toBe('1.11.1b')
  })
})

describe('version catalogue', () => {
  it('loads the versions with the token and matches installed copies by their manifest', async () => {
    env = await catalogue({
      files: { [`${DIR}/1.9.3/orvex_manifest.json`]: manifest('1.9.3', 5 * 1024 ** 3) },
      storage: { 'local-path-1.9.3': `${DIR}/1.9.3`, 'local-path-1.9.4': '/gone/1.9.4' },
    })
    const { versions, server } = env
    const request = server.requests.find((r) => r.path === '/api/version/orvex')
    expect(request.headers.authorization).toBe('Bearer ' + TOKEN)
    expect(request.headers['content-type']).toBe('application/json')
    expect(texts(versions.versions)).toEqual(VERSIONS.map((v) => v.version))
    expect(byVersion(versions, '1.9.3')).toMatchObject({ type: 'Version', isInstalled: true, localPath: `${DIR}/1.9.3`, localSize: 5 * 1024 ** 3 })
    expect(byVersion(versions, '1.9.4')).toMatchObject({ isInstalled: false })
    expect(byVersion(versions, '1.9.4')).not.toHaveProperty('localPath')
    expect(localStorage.getItem('local-path-1.9.4')).toBeNull()
    expect(localStorage.getItem('local-size-1.9.3')).toBe(String(5 * 1024 ** 3))
    expect(logged('log')).toContain('no manifest found at given path:,/gone/1.9.4')
    expect(versions.newest_version.version).toBe('1.10.0')
    expect(versions.newestInstalledVersion.version).toBe('1.9.3')
    // No default stored: the newest version, not installed, so the tray offers no quick start.
    expect(versions.default_version.version).toBe('1.10.0')
    expect(localStorage.getItem('default-version')).toBe('1.10.0')
    expect(env.shell.callsOf('setup_tray_with_quick_start')).toEqual([{ quick: false }])
    expect(env.shell.callsOf('get_disk_info').length).toBeGreaterThan(0)
  })

  it('keeps the list of a failed request and forgets a stored product default it cannot find', async () => {
    env = await catalogue({ routes: { 'GET /api/version/orvex': () => ({ status: 401, json: { message: 'Token abgelaufen' } }) }, storage: { 'default-version': '1.9.3' } })
    expect(env.versions.versions).toEqual([])
    expect(logged('warn')).toContain('There was an error!,Token abgelaufen')
    expect(localStorage.getItem('default-version')).toBeNull()
    expect(env.versions.default_version).toEqual({})
  })

  it('announces an update only when an older release is installed and the newest is not', async () => {
    const seen = []
    env = await catalogue({
      files: { [`${DIR}/1.9.3/orvex_manifest.json`]: manifest('1.9.3') },
      storage: { 'local-path-1.9.3': `${DIR}/1.9.3` },
    })
    useEventStore(env.ui.pinia).$onAction(({ name, args }) => name === 'updateAvailable' && seen.push(args.map((a) => a.version)))
    env.versions.setNewestVersion()
    expect(seen).toEqual([['1.9.3', '1.10.0']])
    delete byVersion(env.versions, '1.9.3').localPath
    byVersion(env.versions, '1.9.3').isInstalled = false
    env.versions.setNewestVersion()
    expect(seen).toHaveLength(1)
    expect(env.versions.newestInstalledVersion).toEqual({})
  })

  it.each([
    { stored: '1.9.3', installed: true, expected: '1.9.3', kept: '1.9.3' },
    { stored: '1.9.4', installed: false, expected: '1.10.0', kept: '1.10.0' },
    { stored: 'Nightly_develop', installed: false, expected: 12, kept: 'Nightly_develop' },
    { stored: 'Nightly_gone', installed: false, expected: '1.10.0', kept: '1.10.0' },
  ])('a stored default $stored resolves to $expected', async ({ stored, installed, expected, kept }) => {
    const files = installed ? { [`${DIR}/1.9.3/orvex_manifest.json`]: manifest('1.9.3') } : {}
    env = await catalogue({ files, storage: { 'default-version': stored, 'local-path-1.9.3': `${DIR}/1.9.3` } })
    const def = env.versions.default_version
    expect(typeof expected === 'number' ? def.id : def.version).toBe(expected)
    expect(localStorage.getItem('default-version')).toBe(kept)
  })
})

describe('nightlies', () => {
  it('loads projects and nightlies, and the installed one is the one whose date is stored', async () => {
    env = await catalogue({
      storage: {
        'local-path-Nightly_develop': `${DIR}/Nightly_develop`,
        'nightly-pub-date-Nightly_develop': '2026-12-14T02:00:00Z',
      },
    })
    const { nightlies } = env
    expect(nightlies.projects).toEqual([
      { id: 1, name: 'Orvex Hauptentwicklung', branch: 'develop' },
      { id: 2, name: 'Fahrzeugpaket', branch: 'vehicles' },
    ])
    expect(nightlies.nightlys.map((n) => [n.id, n.type, n.isInstalled])).toEqual([
      [11, 'Nightly', true],
      [12, 'Nightly', false],
      [21, 'Nightly', false],
    ])
    expect(nightlies.nightlys[0].localPath).toBe(`${DIR}/Nightly_develop`)
    expect(nightlies.getSetOfNewestNightlys().map((n) => n.id)).toEqual([12, 21])
    expect(nightlies.getSetOfNewestNightlys(true).map((n) => n.id)).toEqual([11, 21])
    expect(nightlies.nightlyIsNewestForProject(nightlies.nightlys[0])).toBe(false)
    expect(nightlies.nightlyIsNewestForProject(nightlies.nightlys[1])).toBe(true)
    expect(nightlies.getLocalStoredDate(nightlies.nightlys[1])).toBe('2026-12-14T02:00:00Z')
    expect(nightlies.getLocalStoredDate(nightlies.projects[1])).toBeUndefined()
    expect((await nightlies.getNightlyByBranchName('develop', true)).id).toBe(11)
    expect(await nightlies.getNightlyByBranchName('nope')).toBeUndefined()
    const request = env.server.requests.find((r) => r.path === '/api/project/nightly/user/7')
    expect(request.headers.authorization).toBe('Bearer ' + TOKEN)
  })

  it('a failed nightly request leaves the list empty and the store initialised', async () => {
    env = await catalogue({ routes: { 'GET /api/project/nightly/user/7': () => ({ status: 500, text: 'boom' }) } })
    expect(env.nightlies.nightlys).toEqual([])
    expect(env.nightlies.isInitialized).toBe(true)
    expect(logged('warn')).toContain('There was an error!,500')
  })
})

describe('after a page reload', () => {
  it('every request that carries the token waits for the user the snapshot brings back', async () => {
    // The reload answer comes late, as it does while the page mounts its layout.
    let answer
    const late = new Promise((resolve) => (answer = resolve))
    setTimeout(() => answer(true), 200)
    sessionStorage.setItem('userStore', JSON.stringify({ isAuthenticated: true, user: USER }))
    // The server refuses a request without the user's token, as the product server does.
    const guarded = (json) => ({ headers }) =>
      headers.authorization === 'Bearer ' + TOKEN ? { json } : { status: 401, json: { message: 'Unauthorized' } }
    env = await catalogue({
      user: false,
      mount: true,
      path: '/download',
      routes: {
        'GET /api/version/orvex': guarded(VERSIONS),
        'GET /api/project/user/7': guarded(PROJECTS),
        'GET /api/project/nightly/user/7': guarded(NIGHTLIES),
      },
      helper: { commands: { get_startup_value: () => late } },
    })
    await until(() => env.server.requests.length >= 3, 'the catalogue requests')
    const withToken = env.server.requests.filter((r) => r.path.startsWith('/api/version') || r.path.startsWith('/api/project'))
    expect(withToken.map((r) => [r.path, r.headers.authorization]).sort()).toEqual([
      ['/api/project/nightly/user/7', 'Bearer ' + TOKEN],
      ['/api/project/user/7', 'Bearer ' + TOKEN],
      ['/api/version/orvex', 'Bearer ' + TOKEN],
    ])
    expect([...logged('warn'), ...logged('error')].filter((line) => line.includes('Unauthorized'))).toEqual([])
    expect(env.versions.versions).toHaveLength(VERSIONS.length)
  })
})

describe('installation search', () => {
  it('finds installations nested in the download folder, not inside an installation, not the download in progress', async () => {
    env = await catalogue({
      files: {
        [`${DIR}/1.9.3/orvex_manifest.json`]: manifest('1.9.3'),
        [`${DIR}/1.9.3/inner/orvex_manifest.json`]: manifest('1.9.4'),
        [`${DIR}/old/kept/1.10.0/orvex_manifest.json`]: manifest('1.10.0'),
        [`${DIR}/1.11.0b/orvex_manifest.json`]: manifest('1.11.0b'),
        [`${DIR}/1.11.0b/download_info.json`]: '{"Progress":0.25}',
        [`${DIR}/9.9.9/orvex_manifest.json`]: manifest('9.9.9'),
        [`${DIR}/Nightly_develop/orvex_manifest.json`]: manifest('n'),
        [`${DIR}/nightly-tests/1.8.2/orvex_manifest.json`]: manifest('1.8.2'),
        [`${DIR}/readme.txt`]: 'x',
      },
      storage: { 'current-download-dir': `${DIR}/1.11.0b` },
    })
    const { versions, nightlies } = env
    await until(() => byVersion(versions, '1.10.0').isInstalled && byVersion(versions, '1.8.2').isInstalled, 'the search')
    await until(() => nightlies.nightlys.some((n) => n.isInstalled), 'the nightly folder')
    expect(versions.versions.filter((e) => e.isInstalled).map((e) => [e.version, e.localPath])).toEqual([
      ['1.8.2', `${DIR}/nightly-tests/1.8.2`],
      ['1.9.3', `${DIR}/1.9.3`],
      ['1.10.0', `${DIR}/old/kept/1.10.0`],
    ])
    expect(localStorage.getItem('local-path-1.10.0')).toBe(`${DIR}/old/kept/1.10.0`)
    expect(localStorage.getItem('local-path-9.9.9')).toBeNull()
    // No date stored: the newest nightly of the branch gets the folder.
    expect(nightlies.nightlys.filter((n) => n.isInstalled).map((n) => n.id)).toEqual([12])
    expect(localStorage.getItem('local-path-Nightly_develop')).toBe(`${DIR}/Nightly_develop`)
  })
})
