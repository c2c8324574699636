import { describe, it, expect, afterEach } from 'vitest'
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { logged, until } from './helpers.js'
import { realFolders } from './fs-tree.js'
import { catalogue, byVersion, manifest, DIR } from './catalogue-fixture.js'
import { useSystemStore } from '../src/stores/system.js'
import { useDownloadStore } from '../src/stores/download.js'
import { useDialogStore, DialogResponse } from '../src/stores/dialog.js'
import { useEventStore } from '../src/stores/event.js'

const GiB = 1024 ** 3
let env
afterEach(() => env?.close())

async function disks(reports) {
  env = await catalogue()
  const system = useSystemStore(env.ui.pinia)
  for (const [mount_point, available_space, name = 'disk'] of reports) {
    env.shell.emit('diskChannel', { name, mount_point, total_space: 4 * 1024 * GiB, available_space })
  }
  return { system, downloads: useDownloadStore(env.ui.pinia) }
}

async function answerDialog(pinia, response) {
  const dialogs = useDialogStore(pinia)
  await until(() => dialogs.currentDialog, 'a dialog')
  const { title, message } = dialogs.currentDialog
  dialogs.setResponseOfCurrentDialog(response)
  return { title, message }
}

describe('disks', () => {
  it.each([
    { name: 'the used disk and the other one with room', reports: [['/', 100 * GiB], ['/mnt/data', 50 * GiB]], used: '/', free: '100.00 GB', alt: '/mnt/data' },
    { name: 'exactly 40 GiB elsewhere is no alternative', reports: [['/', 100 * GiB], ['/mnt/data', 40 * GiB]], used: '/', free: '100.00 GB', alt: undefined },
    { name: 'the deepest mount point that holds the folder', reports: [['/', 300 * GiB], ['/home', 10 * GiB], ['/home2', 500 * GiB]], used: '/home', free: '10.00 GB', alt: '/home2' },
    { name: 'a later report replaces the first', reports: [['/', 100 * GiB], ['/', 20 * GiB]], used: '/', free: '20.00 GB', alt: undefined },
    { name: 'reports without free space or mount point are never listed', reports: [['/', 0], ['', 90 * GiB]], used: undefined, free: undefined, alt: undefined },
  ])('$name', async ({ reports, used, free, alt }) => {
    const { system } = await disks(reports)
    expect(system.usedDiskMountPoint).toBe(used)
    expect(system.freeSpaceOnUsedDisk).toBe(free)
    expect(system.alternativeDisk?.mountPoint).toBe(alt)
    expect(system.alternativeDiskExists).toBe(alt !== undefined)
    expect(new Set(system.disks.map((d) => d.mountPoint)).size).toBe(system.disks.length)
    expect(logged('log').filter((l) => l.startsWith('diskChannel: '))).toHaveLength(reports.length)
  })

  it('a new download folder changes the used disk at once; a cancelled picker changes nothing', async () => {
    const { system, downloads } = await disks([['/', 100 * GiB], ['/mnt/data', 50 * GiB]])
    env.shell.dialog.open = async () => null
    expect(await downloads.chooseDirectory()).toBe('')
    expect(logged('log')).toContain('null: null')
    env.shell.dialog.open = async (options) => (options.directory && !options.multiple ? '/mnt/data/Orvex' : null)
    expect(await downloads.chooseDirectory()).toBe('/mnt/data/Orvex')
    expect(localStorage.getItem('download-directory')).toBe('/mnt/data/Orvex')
    expect(system.usedDiskMountPoint).toBe('/mnt/data')
    expect(system.freeBytesOnUsedDisk).toBe(50 * GiB)
    expect(system.alternativeDisk.mountPoint).toBe('/')
  })
})

describe('download folder', () => {
  it('takes the stored folder and finds the installations in it', async () => {
    env = await catalogue({
      storage: { 'download-directory': '/srv/orvex' },
      files: { '/srv/orvex/1.9.4/orvex_manifest.json': manifest('1.9.4'), [`${DIR}/1.9.3/orvex_manifest.json`]: manifest('1.9.3') },
    })
    const downloads = useDownloadStore(env.ui.pinia)
    await until(() => byVersion(env.versions, '1.9.4').isInstalled, 'the search')
    expect(downloads.downloadDirectory).toBe('/srv/orvex')
    expect(byVersion(env.versions, '1.9.3').isInstalled).toBe(false)
    expect(logged('log')).toContain('stored: /srv/orvex')
  })

  it('reads an installed size once from the manifest and answers the stored one afterwards', async () => {
    env = await catalogue({ files: { '/opt/o/1.9.3/orvex_manifest.json': manifest('1.9.3', 123456) } })
    const downloads = useDownloadStore(env.ui.pinia)
    const entry = { type: 'Version', version: '1.9.3', isInstalled: true, localPath: '/opt/o/1.9.3' }
    expect(await downloads.checkApplicationSize(entry)).toBe(123456)
    expect(entry.localSize).toBe(123456)
    env.shell.fs.files['/opt/o/1.9.3/orvex_manifest.json'] = manifest('1.9.3', 999)
    expect(await downloads.checkApplicationSize(entry)).toBe(123456)
    expect(await downloads.checkApplicationSize({ type: 'Version', version: '1.9.3', isInstalled: false })).toBeUndefined()
    expect(logged('log')).toContain('checkVersionSize: app is not installed -> cant check size on disk')
    expect(await downloads.checkApplicationSize({ type: 'Version', version: '1.9.9', isInstalled: true, localPath: '/nowhere' })).toBeUndefined()
    expect(logged('error').some((l) => l.startsWith('Failed checking versions size:'))).toBe(true)
  })

  it('locating an installation anywhere records it; a folder without one says so', async () => {
    env = await catalogue({ files: { '/media/usb/orvex/orvex_manifest.json': manifest('1.10.0') } })
    const downloads = useDownloadStore(env.ui.pinia)
    const picked = ['/media/usb/orvex', '/media/usb/empty']
    env.shell.dialog.open = async () => picked.shift()

    let done = downloads.locateLocalVersions()
    expect((await answerDialog(env.ui.pinia, DialogResponse.ACCEPTED)).title).toBe('Verzeichnis auswählen')
    await done
    expect(byVersion(env.versions, '1.10.0')).toMatchObject({ isInstalled: true, localPath: '/media/usb/orvex' })
    expect(localStorage.getItem('local-path-1.10.0')).toBe('/media/usb/orvex')
    expect(downloads.downloadDirectory).toBe(DIR)

    done = downloads.locateLocalVersions()
    await answerDialog(env.ui.pinia, DialogResponse.ACCEPTED)
    expect(await answerDialog(env.ui.pinia, DialogResponse.ACCEPTED)).toEqual({
      title: 'Orvex-Installation nicht gefunden',
      message:
        'In dem angegebenen Verzeichnis wurde keine Orvex-Installation gefunden. Bitte gehe sicher, dass sich an dem angegebenen Pfad eine gültige Orvex-Installation befindet und versuche es erneut.',
    })
    await done
    expect(logged('warn')).toContain('No orvex_manifest at path:,/media/usb/empty')
  })

  it('a found unfinished download with progress tells the side bar', async () => {
    const seen = []
    env = await catalogue({ files: { [`${DIR}/1.9.4/download_info.json`]: '{"Progress":0.5}' } })
    useEventStore(env.ui.pinia).$onAction(({ name }) => seen.push(name))
    const downloads = useDownloadStore(env.ui.pinia)
    expect(await downloads.checkDownloadInfo(`${DIR}/1.9.4`)).toEqual({ Progress: 0.5 })
    expect(downloads.lastCheckedDownloadInfo).toEqual({ Progress: 0.5 })
    expect(env.versions.download_version.version).toBe('1.9.4')
    expect(seen).toContain('loadDownloadInfo')
  })
})

describe('installation search in a real folder', () => {
  let top
  afterEach(() => rmSync(top, { recursive: true, force: true }))

  it('does not descend into links (a loop, a link to the root), takes no dot-folder and stops at a bounded depth', async () => {
    top = mkdtempSync(join(tmpdir(), 'orvex-search-'))
    const put = (rel, text) => {
      mkdirSync(join(top, rel, '..'), { recursive: true })
      writeFileSync(join(top, rel), text)
    }
    put('1.9.3/orvex_manifest.json', manifest('1.9.3'))
    put('old/kept/1.10.0/orvex_manifest.json', manifest('1.10.0'))
    // A Wine prefix's drive link and a loop back to the download folder.
    mkdirSync(join(top, 'prefix', 'dosdevices'), { recursive: true })
    symlinkSync('/', join(top, 'prefix', 'dosdevices', 'z:'))
    symlinkSync('.', join(top, 'a'))
    // The web helper's staged patch and an old version renamed aside, left by a killed helper.
    put('.1.9.4.patching/orvex_manifest.json', manifest('1.9.4'))
    put('.1.8.2.deleting-4242-0/orvex_manifest.json', manifest('1.8.2'))
    // Far deeper than any installation sits.
    put('d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/1.8.2/orvex_manifest.json', manifest('1.8.2'))
    env = await catalogue()
    await realFolders(env.shell)
    const search = useDownloadStore(env.ui.pinia).searchInstallations(top)
    const outcome = await Promise.race([search.then(() => 'ended'), new Promise((r) => setTimeout(() => r('still running'), 3000))])
    expect(outcome).toBe('ended')
    const { versions } = env
    expect(versions.versions.filter((e) => e.isInstalled).map((e) => [e.version, e.localPath])).toEqual([
      ['1.9.3', join(top, '1.9.3')],
      ['1.10.0', join(top, 'old/kept/1.10.0')],
    ])
    const listed = env.shell.fs.readDirCalls
    expect(listed.filter((p) => p.includes('/a/') || p.endsWith('/a') || p.includes('z:'))).toEqual([])
    expect(listed.length).toBeLessThan(20)
  })
})
