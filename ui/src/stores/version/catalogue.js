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
import { reach } from './reach.js'

/** The catalogue's actions over the store's lists and single entries. */
export function versionCatalogue(
  { versions, default_version, running_version, download_version, newest_version, newestInstalledVersion, setTray },
) {
  const { bridge, server, token, invoke, events, nightlies, downloads } = reach()
  async function catchVersions() {
    const reply = await server.versions(await token())
    if (!reply.ok) return false
    versions.value = []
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
        const manifest = await bridge.path.join(stored, MANIFEST_FILE)
        if (await bridge.fs.exists(manifest).catch(() => false)) {
          entry.localPath = stored
          entry.isInstalled = true
          console.log('installation found at:', stored)
          entry.localSize = await downloads().checkApplicationSize(entry)
        } else {
          localStorage.removeItem(key)
          console.log('no manifest found at given path:', stored)
        }
      }
      versions.value.push(entry)
    }
    keepReferencesOnList()
    setNewestVersion()
    invoke('get_disk_info')
    return versions.value
  }

  // The default, running and download versions are entries of the list. A list read anew puts each
  // on its new entry (the running one keeps its process id), so none is left on a record that the
  // list no longer holds.
  function keepReferencesOnList() {
    for (const ref of [default_version, running_version, download_version]) {
      const old = ref.value
      if (old?.type !== EntryType.VERSION) continue
      const entry = versions.value.find((v) => v.version === old.version)
      if (!entry || entry === old) continue
      if (old.pid !== undefined) entry.pid = old.pid
      ref.value = entry
    }
  }

  const getVersionById = (id) => versions.value.find((v) => v.id === id) ?? null

  function getVersionByVersion(text) {
    console.log('version amount: ', versions.value.length)
    const found = versions.value.find((v) => v.version === text)
    if (found) {
      console.log('version found')
      return found
    }
    console.error('version not found:', text)
    return null
  }

  function getVersionByDownloadPath(path) {
    const found = versions.value.find((v) => v.downloadPath === path)
    if (found) {
      console.log('version found:', found)
      return found
    }
    console.error('version not found')
    return undefined
  }

  function setLocalPath(version, path) {
    const entry = versions.value.find((v) => v.version === version)
    if (!entry) return
    entry.localPath = path
    entry.isInstalled = true
    localStorage.setItem(Keys.localPath(version), path)
  }

  function setDefaultVersion(entry) {
    if (entry) {
      let stored = ''
      if (entry.type === EntryType.VERSION) stored = entry.version
      else if (entry.type === EntryType.NIGHTLY) stored = NIGHTLY_PREFIX + (nightlies().getProjectOfNightly(entry)?.branch ?? '')
      localStorage.setItem(Keys.defaultVersion, stored)
      default_version.value = entry
      console.log('set default version: ', entry)
      // The tray offers the quick start exactly while the default is installed.
      setTray(entry.isInstalled === true)
    }
    return default_version.value
  }

  function getVersionWithDistinctPatchVersion(preferInstalled = true, beta = false, live = true) {
    const { sorted, result } = distinctPatchVersions(versions.value, { preferInstalled, beta, live })
    console.log('sortedVersions', sorted)
    console.log('getVersionWithDistinctPatchVersion distinctVersions:', result)
    return result
  }

  const versionHasPatch = (entry, beta = false, live = true) =>
    distinctPatchVersions(versions.value, { preferInstalled: false, beta, live }).result.some(
      (v) => v.version === entry?.version,
    )

  const getNewestPatchFromVersion = (entry) => newestPatchOf(versions.value, entry)

  function setDownloadVersion(entry) {
    download_version.value = entry
  }

  function setNewestVersion() {
    const sorted = sortNewestFirst(versions.value.filter((v) => v.isLive === true && v.isBeta === false))
    console.log('setNewestVersion() : sortedVersion', sorted)
    newest_version.value = sorted[0] ?? {}
    newestInstalledVersion.value = sorted.find((v) => v.isInstalled) ?? {}
    console.log('newestVersion:', newest_version.value)
    console.log('newestInstalledVersion:', newestInstalledVersion.value)
    const newest = newest_version.value
    const installed = newestInstalledVersion.value
    if (!isEmptyRecord(newest) && !isEmptyRecord(installed) && !newest.isInstalled && installed.version) {
      events().updateAvailable(installed, newest)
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
        found = await nightlies().getNightlyByBranchName(branch, true)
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
    if (newest_version.value?.id !== undefined) setDefaultVersion(newest_version.value)
  }

  return { catchVersions, getVersionById, getVersionByVersion, getVersionByDownloadPath, setLocalPath, setDefaultVersion, getVersionWithDistinctPatchVersion, versionHasPatch, getNewestPatchFromVersion, setDownloadVersion, setNewestVersion, inner: { initDefaultVersion } }
}
