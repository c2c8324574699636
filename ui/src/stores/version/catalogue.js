// The catalogue: the product server's versions with their installed copies (found by manifest), the
// newest version and the default one.
import {
  EntryType,
  Keys,
  MANIFEST_FILE,
  NIGHTLY_PREFIX,
  distinctPatchVersions,
  isEmptyRecord,
  newestPatchOf,
  sortNewestFirst,
} from '../../lib/versions.js'

export function versionCatalogue(ctx) {
  async function catchVersions() {
    const reply = await ctx.server.versions(ctx.token())
    if (!reply.ok) return false
    ctx.versions.value = []
    if (!Array.isArray(reply.data)) {
      console.warn('There was an error!', 'the version list is no list')
      return false
    }
    for (const item of reply.data) {
      const entry = {
        type: EntryType.VERSION,
        id: item.id,
        version: item.version,
        downloadPath: item.downloadPath,
        isLive: item.isLive,
        isBeta: item.isBeta,
        isInstalled: false,
      }
      const key = Keys.localPath(item.version)
      const stored = localStorage.getItem(key)
      if (stored) {
        const manifest = await ctx.bridge.path.join(stored, MANIFEST_FILE)
        if (await ctx.bridge.fs.exists(manifest).catch(() => false)) {
          entry.localPath = stored
          entry.isInstalled = true
          console.log('installation found at:', stored)
          entry.localSize = await ctx.downloads().checkApplicationSize(entry)
        } else {
          localStorage.removeItem(key)
          console.log('no manifest found at given path:', stored)
        }
      }
      ctx.versions.value.push(entry)
    }
    keepReferencesOnList()
    setNewestVersion()
    ctx.invoke('get_disk_info')
    return ctx.versions.value
  }

  // The default, running and download versions are entries of the list. A list read anew puts each
  // on its new entry (the running one keeps its process id), so none is left on a record that the
  // list no longer holds.
  function keepReferencesOnList() {
    for (const ref of [ctx.default_version, ctx.running_version, ctx.download_version]) {
      const old = ref.value
      if (old?.type !== EntryType.VERSION) continue
      const entry = ctx.versions.value.find((v) => v.version === old.version)
      if (!entry || entry === old) continue
      if (old.pid !== undefined) entry.pid = old.pid
      ref.value = entry
    }
  }

  const getVersionById = (id) => ctx.versions.value.find((v) => v.id === id) ?? null

  function getVersionByVersion(text) {
    console.log('version amount: ', ctx.versions.value.length)
    const found = ctx.versions.value.find((v) => v.version === text)
    if (found) {
      console.log('version found')
      return found
    }
    console.error('version not found:', text)
    return null
  }

  function getVersionByDownloadPath(path) {
    const found = ctx.versions.value.find((v) => v.downloadPath === path)
    if (found) {
      console.log('version found:', found)
      return found
    }
    console.error('version not found')
    return undefined
  }

  function setLocalPath(version, path) {
    const entry = ctx.versions.value.find((v) => v.version === version)
    if (!entry) return
    entry.localPath = path
    entry.isInstalled = true
    localStorage.setItem(Keys.localPath(version), path)
  }

  function setDefaultVersion(entry) {
    if (entry) {
      let stored = ''
      if (entry.type === EntryType.VERSION) stored = entry.version
      else if (entry.type === EntryType.NIGHTLY) stored = NIGHTLY_PREFIX + (ctx.nightlies().getProjectOfNightly(entry)?.branch ?? '')
      localStorage.setItem(Keys.defaultVersion, stored)
      ctx.default_version.value = entry
      console.log('set default version: ', entry)
      // The tray offers the quick start exactly while the default is installed.
      ctx.setTray(entry.isInstalled === true)
    }
    return ctx.default_version.value
  }

  function getVersionWithDistinctPatchVersion(preferInstalled = true, beta = false, live = true) {
    const { sorted, result } = distinctPatchVersions(ctx.versions.value, { preferInstalled, beta, live })
    console.log('sortedVersions', sorted)
    console.log('getVersionWithDistinctPatchVersion distinctVersions:', result)
    return result
  }

  const versionHasPatch = (entry, beta = false, live = true) =>
    distinctPatchVersions(ctx.versions.value, { preferInstalled: false, beta, live }).result.some(
      (v) => v.version === entry?.version,
    )

  const getNewestPatchFromVersion = (entry) => newestPatchOf(ctx.versions.value, entry)

  function setDownloadVersion(entry) {
    ctx.download_version.value = entry
  }

  function setNewestVersion() {
    const sorted = sortNewestFirst(ctx.versions.value.filter((v) => v.isLive === true && v.isBeta === false))
    console.log('setNewestVersion() : sortedVersion', sorted)
    ctx.newest_version.value = sorted[0] ?? {}
    ctx.newestInstalledVersion.value = sorted.find((v) => v.isInstalled) ?? {}
    console.log('newestVersion:', ctx.newest_version.value)
    console.log('newestInstalledVersion:', ctx.newestInstalledVersion.value)
    const newest = ctx.newest_version.value
    const installed = ctx.newestInstalledVersion.value
    if (!isEmptyRecord(newest) && !isEmptyRecord(installed) && !newest.isInstalled && installed.version) {
      ctx.events().updateAvailable(installed, newest)
    }
  }

  async function initDefaultVersion() {
    console.log('init default version')
    const stored = localStorage.getItem(Keys.defaultVersion)
    if (stored) {
      let found
      if (stored.includes('Nightly')) {
        // "Nightly_" + branch; the branch is the whole rest, "_" included.
        const branch = stored.startsWith(NIGHTLY_PREFIX) ? stored.slice(NIGHTLY_PREFIX.length) : stored
        found = await ctx.nightlies().getNightlyByBranchName(branch, true)
      } else {
        found = getVersionByVersion(stored)
      }
      if (found && (found.isInstalled || found.type === EntryType.NIGHTLY)) {
        setDefaultVersion(found)
        console.log('load default version: ', stored)
        return
      }
      localStorage.removeItem(Keys.defaultVersion)
    }
    if (ctx.newest_version.value?.id !== undefined) setDefaultVersion(ctx.newest_version.value)
  }

  return { catchVersions, getVersionById, getVersionByVersion, getVersionByDownloadPath, setLocalPath, setDefaultVersion, getVersionWithDistinctPatchVersion, versionHasPatch, getNewestPatchFromVersion, setDownloadVersion, setNewestVersion, initDefaultVersion }
}
