// Where installations go: the download folder (the parent of every installation), the search for
// installations in it or in a folder the user points to, installed sizes, and the download that was
// left unfinished.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { useOrvex } from '../context.js'
import { sleep } from '../lib/time.js'
import { HelperProcessStatus, HelperRequestState } from '../lib/helper-protocol.js'
import {
  DOWNLOAD_INFO_FILE,
  EntryType,
  Keys,
  MANIFEST_FILE,
  branchOfNightlyFolder,
  lastPathElement,
} from '../lib/versions.js'
import { DialogResponse, useDialogStore } from './dialog.js'
import { useEventStore } from './event.js'
import { useHelperStore } from './helper.js'
import { useNightlyStore } from './nightly.js'
import { useVersionStore } from './version.js'

const NIGHTLY_WAIT_MS = 1000
// Folder levels below the download folder that the installation search looks into.
export const SEARCH_DEPTH = 8

export const useDownloadStore = defineStore('downloadStore', () => {
  const { bridge } = useOrvex()
  const pinia = getActivePinia()
  const versions = () => useVersionStore(pinia)
  const nightlies = () => useNightlyStore(pinia)
  const dialogs = () => useDialogStore(pinia)

  const downloadDirectory = ref('')
  const lastCheckedDownloadInfo = ref({})

  // The default folder of installations: the user's local data folder + "Velmora/Orvex".
  async function defaultDirectory() {
    return bridge.path.join(await bridge.path.localDataDir(), 'Velmora', 'Orvex')
  }

  /** The download folder, loaded from storage (without a search) when the start-up has not yet. */
  async function currentDirectory() {
    if (downloadDirectory.value) return downloadDirectory.value
    return localStorage.getItem(Keys.downloadDirectory) || defaultDirectory()
  }

  async function getDirectoryFromStorage() {
    const stored = localStorage.getItem(Keys.downloadDirectory)
    if (stored) {
      downloadDirectory.value = stored
      console.log('stored: ' + stored)
    } else {
      downloadDirectory.value = await defaultDirectory()
      console.log('not stored')
    }
    searchInstallations(downloadDirectory.value)
  }

  function saveDirectoryInStorage(folder) {
    localStorage.setItem(Keys.downloadDirectory, folder)
  }

  async function pickFolder() {
    const folder = await bridge.dialog.open({ directory: true, multiple: false }).catch(() => null)
    if (typeof folder !== 'string' || folder === '') {
      console.log('null: null')
      return null
    }
    console.log('dir selected: ' + folder)
    return folder
  }

  async function chooseDirectory() {
    const folder = await pickFolder()
    if (folder === null) return ''
    downloadDirectory.value = folder
    saveDirectoryInStorage(folder)
    return folder
  }

  // Depth first in listing order; a folder with a manifest is not searched deeper. Each level is
  // listed when it is reached, so the files inside installations are never listed. A link is looked
  // at for a manifest but never searched through (a link loop, or a Wine prefix's drive link to the
  // root, would make the search endless), and the depth is bounded for loops that are no links.
  async function searchInstallations(folder) {
    let entries
    try {
      entries = await bridge.fs.readDir(folder)
    } catch {
      return
    }
    console.log('entries of path', folder, entries)
    // A dot-folder is never an installation: the web helper stages patches and removes old
    // versions in such folders (".1.9.4.patching", ".1.9.3.deleting-…") beside the real ones.
    const visit = async (list, depth) => {
      for (const entry of list) {
        if (!entry.children || entry.name.startsWith('.')) continue
        if ((await checkPathForManifest(entry.path)) !== undefined) continue
        if (entry.isSymlink || depth >= SEARCH_DEPTH) continue
        let inner
        try {
          inner = await bridge.fs.readDir(entry.path)
        } catch {
          continue
        }
        await visit(inner, depth + 1)
      }
    }
    await visit(entries, 1)
  }

  async function readJson(folder, name) {
    return JSON.parse(await bridge.fs.readTextFile(await bridge.path.join(folder, name)))
  }

  async function checkPathForManifest(folder) {
    let manifest
    try {
      manifest = await readJson(folder, MANIFEST_FILE)
    } catch {
      return undefined
    }
    if (!manifest || typeof manifest !== 'object') return undefined
    // A download in progress is no installation yet.
    if (folder === localStorage.getItem(Keys.currentDownloadDir)) return manifest
    // A nightly lives in a folder named "Nightly_" + branch; the branch is the rest of that name.
    const branch = branchOfNightlyFolder(lastPathElement(folder, bridge.path.sep))
    if (branch !== null) {
      const store = nightlies()
      while (!(store.isInitialized && store.localIsInitialized)) {
        console.log('waiting for nightly store')
        await sleep(NIGHTLY_WAIT_MS)
      }
      const nightly = await store.getNightlyByBranchName(branch, true)
      if (nightly) {
        console.log('checkPathForManifest() for found Nightly with nightly + path:', nightly, folder)
        store.setLocalNightlyPath(nightly, folder)
      } else {
        console.log('Nightly not found for given path:', folder)
      }
    } else {
      versions().setLocalPath(manifest.Version, folder)
    }
    return manifest
  }

  async function locateLocalVersions() {
    const answer = await dialogs().defaultInfoDialog(
      'Bitte wähle im folgenden Fenster das Verzeichnis aus, in dem sich eine Orvex Installation (Orvex.exe) befindet. Diese Installation kann dann anschließend über den Launcher verwaltet werden.',
      'Verzeichnis auswählen',
    )
    if (answer === DialogResponse.DISMISSED) return
    const folder = await pickFolder()
    if (folder === null) return
    console.log('used path:' + (await bridge.path.join(folder, MANIFEST_FILE)))
    const manifest = await checkPathForManifest(folder)
    if (manifest === undefined) {
      console.warn('No orvex_manifest at path:', folder)
      await dialogs().defaultInfoDialog(
        'In dem angegebenen Verzeichnis wurde keine Orvex-Installation gefunden. Bitte gehe sicher, dass sich an dem angegebenen Pfad eine gültige Orvex-Installation befindet und versuche es erneut.',
        'Orvex-Installation nicht gefunden',
      )
    }
  }

  async function checkApplicationSize(entry) {
    if (!entry?.isInstalled || !entry.localPath || (entry.type === EntryType.VERSION && !entry.version)) {
      console.log('checkVersionSize: app is not installed -> cant check size on disk')
      return undefined
    }
    let name
    if (entry.type === EntryType.VERSION) name = entry.version
    else if (entry.type === EntryType.NIGHTLY) name = nightlies().getNightlyLocalDirName(entry)
    if (!name) {
      console.error('checkApplicationSize: invalid argument')
      return undefined
    }
    const stored = localStorage.getItem(Keys.localSize(name))
    if (stored !== null && stored !== '' && Number.isFinite(Number(stored))) return Number(stored)
    try {
      const size = (await readJson(entry.localPath, MANIFEST_FILE)).UncompressedSize
      if (typeof size !== 'number' || !Number.isFinite(size)) throw new Error('no UncompressedSize in the manifest')
      localStorage.setItem(Keys.localSize(name), String(size))
      entry.localSize = size
      return size
    } catch (error) {
      console.error('Failed checking versions size:', error)
      return undefined
    }
  }

  async function checkDownloadInfo(folder) {
    const current = localStorage.getItem(Keys.currentDownloadDir)
    if (!folder) {
      if (!current) {
        console.log('Neither passed an path as parameter or found download dir in localStorage')
        return null
      }
      folder = current
    }
    console.log('look up for download info file at path:', folder)
    const file = await bridge.path.join(folder, DOWNLOAD_INFO_FILE)
    let info
    try {
      info = JSON.parse(await bridge.fs.readTextFile(file))
      if (!info || typeof info !== 'object') throw new Error('not a download info record')
    } catch (error) {
      console.error(error)
      console.error('DownloadInfo not found at: ' + file)
      if (folder === current) localStorage.removeItem(Keys.currentDownloadDir)
      return null
    }
    const helper = useHelperStore(pinia)
    if (helper.activeProcessType !== HelperRequestState.DOWNLOADING) {
      console.log('set paused to true')
      versions().markDownloadPaused()
      helper.markDownloadPaused()
    }
    // A product version's folder is named after its version text; a nightly's names none.
    const name = lastPathElement(folder, bridge.path.sep)
    if (branchOfNightlyFolder(name) === null) {
      const version = versions().getVersionByVersion(name)
      if (version) versions().setDownloadVersion(version)
    }
    lastCheckedDownloadInfo.value = info
    if (info[HelperProcessStatus.Progress] > 0) useEventStore(pinia).loadDownloadInfo()
    return info
  }

  return {
    downloadDirectory,
    lastCheckedDownloadInfo,
    currentDirectory,
    getDirectoryFromStorage,
    saveDirectoryInStorage,
    chooseDirectory,
    searchInstallations,
    checkDownloadInfo,
    locateLocalVersions,
    checkPathForManifest,
    checkApplicationSize,
  }
})
