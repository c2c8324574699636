// Doors the buttons do not watch: the tray during a patch, a reload during a patch, a server that
// never answers, a web helper that ended while it rested.
import { describe, it, expect, afterEach, vi } from 'vitest'
import { logged } from './helpers.js'
import { byVersion, manifest, DIR, installed, patchRoute } from './catalogue-fixture.js'
import { flows, scripted, progress, completed, drive, driveUntil, tick, rowIn } from './flow-driver.js'
import { ok } from './fake-helper.js'
import { HelperRequestState } from '../src/lib/helper-protocol.js'

const asDefault = (version) => ({ ...installed(version), storage: { ...installed(version).storage, 'default-version': version } })
const SLOW = { timeout: 60_000 }

let env
afterEach(async () => {
  vi.useRealTimers()
  await env?.close()
  env = undefined
})

const q = (selector) => env.ui.root.querySelector(selector)
const rowOf = (title) => rowIn(env.ui.root, title)

describe('doors past the buttons', SLOW, () => {
  it('the tray starts no version while it is being patched', async () => {
    env = await flows({
      ...asDefault('1.9.3'),
      routes: patchRoute,
      helper: {
        reply: scripted({ '[PATCH_PATH]': ok(), '[UPDATE]': progress(0.4) }),
        commands: { start_orvex_instance: () => 4242, check_pid: () => true },
      },
    })
    env.versions.patchVersion(byVersion(env.versions, '1.9.4'), byVersion(env.versions, '1.9.3'))
    await driveUntil(() => env.helper.activeProcessType === HelperRequestState.PATCHING, 'the patch')
    env.shell.emit('start-default', null)
    await drive(50)
    expect(env.shell.callsOf('start_orvex_instance')).toEqual([])
    expect(env.versions.isRunning).toBe(false)
    expect(logged('log')).toContain('start default orvex version via event')
    expect(logged('log')).toContain('stop starting process -> 1.9.3 is being patched')
  })

  it('a reload during a patch follows it to its end and reads the installations from disk', async () => {
    let finish = false
    const reply = scripted({ '[PATCH_PATH]': ok(), '[UPDATE]': () => (finish ? completed(8) : progress(0.4)) })
    env = await flows({ ...asDefault('1.9.3'), routes: patchRoute, mount: true, helper: { reply } })
    env.versions.patchVersion(byVersion(env.versions, '1.9.4'), byVersion(env.versions, '1.9.3'))
    await driveUntil(() => env.requests('[UPDATE]').length > 1, 'the patch')
    // The page loads again inside the running launcher; the helper finishes meanwhile and leaves
    // only 1.9.4 on disk.
    vi.useRealTimers()
    await env.close()
    finish = true
    env = await flows({
      files: { [`${DIR}/1.9.4/orvex_manifest.json`]: manifest('1.9.4') },
      routes: patchRoute,
      mount: true,
      helper: { reply, startupValue: true },
    })
    await driveUntil(() => !env.versions.isDownloading && !env.versions.isPatching, 'the end of the patch')
    await driveUntil(() => byVersion(env.versions, '1.9.4').isInstalled, 'the installation read from disk')
    await tick()
    expect(byVersion(env.versions, '1.9.3').isInstalled).toBe(false)
    expect(env.helper.activeProcessType).toBe(HelperRequestState.NONE)
    expect(q('#main-button').disabled).toBe(false)
    expect(q('#progress-area')).toBeNull()
  })

  it('a patch path that never answers fails after 30 s, and holds only its own versions meanwhile', async () => {
    env = await flows({
      ...asDefault('1.9.3'),
      path: '/download',
      mount: true,
      routes: { 'GET /api/patch/path': () => new Promise(() => {}) },
      helper: { reply: scripted({ '[DELETE]': ok(), '[DOWNLOAD]': progress(0), '[UPDATE]': progress(0.1) }) },
    })
    await tick()
    rowOf('1.9.3').querySelector('.row-update').click()
    await driveUntil(() => env.server.requests.some((r) => r.path === '/api/patch/path'), 'the patch path request')
    await drive(20_000)
    await tick()
    expect(rowOf('1.9.3').querySelector('.combo-main').disabled).toBe(true)
    expect(rowOf('1.10.0').querySelector('.combo-main').disabled).toBe(false)
    expect(rowOf('1.8.2').querySelector('.combo-main').disabled).toBe(false)
    expect(env.sent).toEqual([])
    // The time-out is a failed request: the patch falls back to reinstalling.
    await driveUntil(() => env.requests('[DOWNLOAD]').length === 1, 'the reinstall', 15_000)
    expect(logged('warn').filter((l) => l.startsWith('There was an error!'))).toHaveLength(1)
    expect(env.requests('[DELETE]')).toHaveLength(1)
  })

  it('a download accepted after the resting helper ended starts it again and is sent', async () => {
    let dead = false
    env = await flows({
      helper: {
        reply: scripted({
          '[DOWNLOAD]': (message) => {
            if (!dead) return progress(0)
            // The relay finds the pipe closed before it writes: "not written", then its report
            // of the end.
            dead = false
            setTimeout(() => env.shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]'), 2)
            return [{ text: '[REQUEST_NOT_WRITTEN]', after: 1 }]
          },
          '[CANCEL]': ok(),
          '[UPDATE]': progress(0.2),
        }),
      },
    })
    env.versions.downloadApplication(byVersion(env.versions, '1.9.4'))
    await driveUntil(() => env.requests('[UPDATE]').length > 0, 'the download')
    let cancelled = false
    env.versions.cancelOperation().then(() => (cancelled = true))
    await driveUntil(() => cancelled, 'the cancel')
    expect(env.helper.helperIsRunning).toBe(true)
    dead = true
    const done = env.versions.downloadApplication(byVersion(env.versions, '1.10.0'))
    let sent = false
    done.then(() => (sent = true))
    await driveUntil(() => sent, 'the download sent again')
    expect(env.requests('[DOWNLOAD]')).toHaveLength(3)
    expect(env.shell.helper.starts).toHaveLength(2)
    expect(env.helper.activeProcessType).toBe(HelperRequestState.DOWNLOADING)
    expect(env.versions.isDownloading).toBe(true)
    expect(logged('error')).not.toContain('Download request failed')
  })

  it('after a reload the nightlies are fetched once the user is back, with its id', async () => {
    env = await flows()
    vi.useRealTimers()
    await env.close()
    const lines = ['warn', 'error'].flatMap(logged).length
    env = await flows({ user: false, helper: { startupValue: true } })
    await driveUntil(() => env.server.requests.some((r) => r.path.startsWith('/api/project/nightly/')), 'the nightlies fetched')
    await drive(100)
    expect(env.server.requests.filter((r) => r.path.startsWith('/api/project/')).map((r) => r.path)).toEqual([
      '/api/project/user/7',
      '/api/project/nightly/user/7',
    ])
    expect(['warn', 'error'].flatMap(logged).slice(lines).filter((l) => l.startsWith('There was an error!'))).toEqual([])
  })
})
