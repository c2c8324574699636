// Product versions of the product server with their installed copies, the default, newest and
// running version, and the flows that change installations and processes: download, patch, delete,
// pause, continue, cancel, the product start and its running check.
import { defineStore, getActivePinia } from 'pinia'
import { computed, ref } from 'vue'
import { useOrvex } from '../context.js'
import { sleep } from '../lib/time.js'
import {
  HelperStatusCode,
  continueRequest,
  deleteRequest,
  downloadRequest,
  patchPathRequest,
} from '../lib/helper-protocol.js'
import {
  EntryType,
  Keys,
  MANIFEST_FILE,
  NIGHTLY_PREFIX,
  PRODUCT_EXECUTABLE,
  compareVersions,
  distinctPatchVersions,
  isEmptyRecord,
  newestPatchOf,
  parentPath,
  sortNewestFirst,
} from '../lib/versions.js'
import { DialogResponse, useDialogStore } from './dialog.js'
import { useEventStore } from './event.js'
import { useHelperStore } from './helper.js'
import { useUserStore } from './user.js'
import { useNightlyStore } from './nightly.js'
import { useDownloadStore } from './download.js'
import { SPACE_ALARM_BYTES, useSystemStore } from './system.js'
import { useScenarioStore } from './scenario.js'

export const RUNNING_CHECK_MS = 1000

const ignore = () => {}

export const useVersionStore = defineStore('versionStore', () => {
  const { bridge, server } = useOrvex()
  const pinia = getActivePinia()
  const events = () => useEventStore(pinia)
  const helper = () => useHelperStore(pinia)
  const users = () => useUserStore(pinia)
  const nightlies = () => useNightlyStore(pinia)
  const downloads = () => useDownloadStore(pinia)
  const system = () => useSystemStore(pinia)
  const dialogs = () => useDialogStore(pinia)

  const versions = ref([])
  const default_version = ref({})
  const download_version = ref({})
  const newest_version = ref({})
  const newestInstalledVersion = ref({})
  const isRunning = ref(false)
  const isPaused = ref(false)
  const isPatching = ref(false)
  const isDownloading = ref(false)
  const isInitialized = ref(false)
  const running_version = ref({})

  // The running patch; kept out of the state so that it never enters the snapshot.
  let patchRequest = {}
  let patchFromVersion = {}
  // A start whose command has not answered yet: a second click must not start a second product.
  let starting = false

  const invoke = (cmd, args) => bridge.invoke(cmd, args).catch(ignore)
  // The tray menu this page set last. Setting a menu replaces it whole and closes it if it is open,
  // so the running check sets the ending menu only when the tray does not show it already.
  let trayMenu = null
  function setTray(quick) {
    if (quick === null) {
      if (trayMenu === 'termination') return
      trayMenu = 'termination'
      invoke('setup_tray_with_termination')
      return
    }
    trayMenu = 'quick'
    invoke('setup_tray_with_quick_start', { quick })
  }
  const token = () => users().user?.token

  // The folder name of an installation: the version text, or "Nightly_" + the project's branch.
  function folderNameOf(entry) {
    if (entry?.type === EntryType.VERSION) return entry.version || undefined
    if (entry?.type === EntryType.NIGHTLY) return nightlies().getNightlyLocalDirName(entry)
    return undefined
  }

  // Two entries stand for the same installation: equal version texts, or nightlies of one branch.
  function sameInstallation(a, b) {
    if (!a || !b || a.type !== b.type) return false
    if (a.type === EntryType.VERSION) return Boolean(a.version) && a.version === b.version
    if (a.type === EntryType.NIGHTLY) {
      const pa = nightlies().getProjectOfNightly(a)
      const pb = nightlies().getProjectOfNightly(b)
      return Boolean(pa && pb) && pa.branch === pb.branch
    }
    return false
  }

  const getCurrentDownloadDirectory = computed(() => {
    const name = folderNameOf(download_version.value)
    if (!name) return Promise.resolve(undefined)
    return downloads()
      .currentDirectory()
      .then((folder) => bridge.path.join(folder, name))
  })

  // ---- catalogue ----

  async function catchVersions() {
    const reply = await server.versions(token())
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
    setNewestVersion()
    invoke('get_disk_info')
    return versions.value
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

  // ---- downloads ----

  function newestInstalledCopy(entry) {
    if (entry.isLive !== true) return undefined
    const beta = String(entry.version ?? '').includes('b')
    const copy = sortNewestFirst(
      versions.value.filter((v) => v.isInstalled && v.isLive === true && v.isBeta === beta),
    )[0]
    console.log(beta ? 'found newest installed beta versions:' : 'found newest installed shipping versions:', copy)
    return copy
  }

  async function downloadVersion(entry, silent = false) {
    if (!entry) {
      const def = default_version.value
      if (def?.type === EntryType.VERSION && !def.isInstalled) {
        console.log("Didn't pass an argument to downloadVersion -> download defaultVersion instead")
        entry = def
      } else if (!isEmptyRecord(newest_version.value) && !newest_version.value.isInstalled) {
        console.log("Didn't pass an argument to downloadVersion -> download newestVersion instead")
        entry = newest_version.value
      } else {
        console.error('Neither passed an argument to downloadVersion nor found a viable alternative version!')
        return
      }
    }
    events().startedDownload()
    const copy = newestInstalledCopy(entry)
    if (!silent && copy?.version && compareVersions(entry.version, copy.version) < 0) {
      console.log('possible patch detected, from', copy.version, ', to:', entry.version)
      const answer = await dialogs().defaultOptionsDialog(
        'Du hast bereits die Version ' +
          copy.version +
          ' heruntergeladen. Möchtest du diese Version aktualisieren (ersetzen), oder die neue Version zusätzlich herunterladen, um beide Versionen zu behalten?',
        ['Aktualisieren', 'Herunterladen'],
        'Version herunterladen',
      )
      if (answer === undefined || answer === null || answer === DialogResponse.DISMISSED) return
      if (answer.value === 'Aktualisieren') {
        await patchVersion(entry, copy)
        return
      }
      if (answer.value === 'Herunterladen') console.info('Not implemented yet: Download version via copy of older version + patch')
      else console.error('Failed to read dialog response for download request')
    }
    if (!silent) {
      const target = await bridge.path.join(await downloads().currentDirectory(), entry.version)
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du die Version ' + entry.version + ' an dem Pfad ' + target + ' herunterladen?',
        'Version herunterladen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    await downloadApplication(entry)
  }

  async function downloadApplication(entry) {
    const folder = await bridge.path.join(await downloads().currentDirectory(), folderNameOf(entry) ?? '')
    const request = downloadRequest({
      WebUrl: entry.downloadPath,
      Token: token(),
      ThreadAmount: helper().usedThreadAmount,
      FreeDiskSpace: system().freeBytesOnUsedDisk,
      Version: entry.type === EntryType.VERSION ? entry.version : undefined,
      LocalInstallDir: folder,
    })
    isDownloading.value = true
    console.log('download with buildInfo: ', request)
    const reply = await helper().callDownloadRequest(request)
    if (!reply) console.log('download failed -> response is undefined')
    console.log('download response: ', reply)
    if (reply?.StatusCode === HelperStatusCode.OK) {
      download_version.value = entry
      localStorage.setItem(Keys.currentDownloadDir, request.LocalInstallDir)
      helper().startUpdateLoop()
    } else {
      isDownloading.value = false
    }
  }

  async function notifyDownloadFinished() {
    const note = bridge.notification
    let granted = await note.isPermissionGranted().catch(() => false)
    if (!granted) granted = (await note.requestPermission().catch(() => 'denied')) === 'granted'
    if (granted) {
      try {
        note.send({ title: 'Orvex Launcher', body: 'Der Download ist abgeschlossen!' })
      } catch {
        // A missing notification service only costs the notice.
      }
    }
  }

  async function onDownloadFinished() {
    isDownloading.value = false
    isPaused.value = false
    console.log('set paused to false')
    console.log('download finished successfully')
    const entry = download_version.value
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    if (folder && !isEmptyRecord(entry)) {
      entry.localPath = folder
      entry.isInstalled = true
    }
    if (entry.type === EntryType.VERSION && entry.version && entry.localPath) {
      console.log('write downloaded path to local storage: ', entry.localPath)
      localStorage.setItem(Keys.localPath(entry.version), entry.localPath)
      setLocalPath(entry.version, entry.localPath)
      localStorage.removeItem(Keys.currentDownloadDir)
    } else if (entry.type === EntryType.NIGHTLY) {
      const name = folderNameOf(entry)
      if (name && entry.localPath) {
        localStorage.setItem(Keys.localPath(name), entry.localPath)
        localStorage.setItem(Keys.nightlyPubDate(name), entry.pubDate)
        nightlies().setLocalNightlyPath(entry, entry.localPath)
        localStorage.removeItem(Keys.currentDownloadDir)
      }
    }
    if (sameInstallation(entry, default_version.value)) {
      console.log('invoke... SETUP_TRAY_WITH_QUICK_START')
      setTray(true)
    }
    await notifyDownloadFinished()
    setNewestVersion()
    invoke('get_disk_info')
  }

  async function deleteCurrentDownloadDir() {
    const patching = isPatching.value
    isDownloading.value = false
    isPaused.value = false
    isPatching.value = false
    console.log('set paused to false')
    helper().stopUpdateLoop()
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    // A failed patch leaves its installation alone; only a download's own folder goes.
    if (folder && !patching) {
      const answer = await bridge.invoke('delete_path_recursive', { path: folder }).catch((error) => error)
      console.log('delete dir response: ', answer)
      localStorage.removeItem(Keys.currentDownloadDir)
    }
  }

  async function onProcessFailed(message) {
    if (isDownloading.value) deleteCurrentDownloadDir()
    const disks = system()
    const free = disks.freeBytesOnUsedDisk
    let text
    // The lack of space is named only when the used disk is short of it (or unknown); any other
    // failure says what the web helper reported.
    if (free === undefined || free < SPACE_ALARM_BYTES) {
      text =
        'Du hast auf der ausgewählten Festplatte ' +
        (disks.usedDiskMountPoint ?? '') +
        ' nicht ausreichend verbleibenden Speicherplatz.'
      if (disks.alternativeDiskExists) {
        text +=
          'Du hast noch Speicherplatz auf der Festplatte ' +
          disks.alternativeDisk.mountPoint +
          ' zur Verfügung. Du kannst den Installationspfad in den Einstellungen anpassen.'
      }
    } else {
      text = 'Der Vorgang ist fehlgeschlagen: ' + (message ?? '')
    }
    patchRequest = {}
    patchFromVersion = {}
    await dialogs().defaultInfoDialog(text, 'Download fehlgeschlagen')
  }

  // ---- patches ----

  async function patchVersion(toVersion, fromVersion) {
    if (!fromVersion) {
      console.log('Called patching without fromVersion - Not implemented feature')
      return
    }
    events().startedDownload()
    let request
    const reply = await server.patchPath(fromVersion.version, toVersion.version)
    if (reply.ok) {
      if (reply.data && typeof reply.data === 'object') {
        console.log('patch path response:', reply.data)
        request = patchPathRequest({
          PatchPath: reply.data,
          LocalInstallDir: fromVersion.localPath,
          ThreadAmount: helper().usedThreadAmount,
          Token: token(),
        })
      } else {
        console.warn('There was an error!', 'the patch path is no JSON')
      }
    }
    console.log('patch path buildInfo:', request)
    if (request && !request.PatchPath.InitialVersion) {
      console.log('patchVersion found path, start patching....')
      isDownloading.value = true
      isPatching.value = true
      const answer = await helper().callPatchPathRequest(request)
      if (!answer) console.log('patch failed -> response is undefined')
      if (answer?.StatusCode === HelperStatusCode.OK) {
        helper().startUpdateLoop()
        patchRequest = request
        patchFromVersion = fromVersion
      } else {
        isDownloading.value = false
        isPatching.value = false
      }
      return
    }
    console.log('patchVersion did not find path, start patching via reinstall....')
    // The delete claims its place in the web helper client's queue before the download does.
    deleteVersion(fromVersion, true)
    downloadVersion(toVersion, true)
    if (fromVersion.id === default_version.value?.id) default_version.value = toVersion
  }

  async function onPatchFinished() {
    isDownloading.value = false
    isPaused.value = false
    isPatching.value = false
    const request = patchRequest
    const from = patchFromVersion
    patchRequest = {}
    patchFromVersion = {}
    if (!request.PatchPath || !from.localPath) {
      // A patch this page did not start (a reload came between): read the installations anew.
      await catchVersions()
      downloads().getDirectoryFromStorage()
      return
    }
    const { FromVersion, ToVersion } = request.PatchPath
    const fromEntry = versions.value.find((v) => v.version === FromVersion)
    const toEntry = versions.value.find((v) => v.version === ToVersion)
    const folder = await bridge.path.join(parentPath(from.localPath, bridge.path.sep), ToVersion)
    localStorage.removeItem(Keys.localPath(FromVersion))
    localStorage.setItem(Keys.localPath(ToVersion), folder)
    const def = default_version.value
    if (def?.type === EntryType.VERSION && def.version === FromVersion) {
      if (toEntry) default_version.value = toEntry
      else console.warn('toVersion not found after patch success call')
    }
    if (fromEntry) {
      delete fromEntry.localPath
      fromEntry.isInstalled = false
    } else {
      console.warn('fromVersion not found after patch success call')
    }
    if (toEntry) {
      toEntry.localPath = folder
      toEntry.isInstalled = true
    } else {
      console.warn('toVersion not found after patch success call')
    }
    setNewestVersion()
    invoke('get_disk_info')
  }

  // ---- deletes ----

  // Silent: nothing awaits before the delete request is queued (see patchVersion).
  async function deleteVersion(entry, silent = false) {
    if (!silent) {
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du die Version ' + entry.version + ' von diesem Gerät wirklich entfernen?',
        'Version löschen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    const folder =
      entry.localPath ?? (await bridge.path.join(await downloads().currentDirectory(), folderNameOf(entry) ?? ''))
    deleteApplication(entry, deleteRequest({ LocalInstallDir: folder }))
  }

  async function deleteApplication(entry, request) {
    const reply = await helper().callDeleteRequest(request)
    if (!reply) return
    console.log('delete response:', reply)
    // The installation is forgotten only when the web helper removed it; otherwise its files are
    // still there and the launcher keeps managing them.
    if (reply.StatusCode !== HelperStatusCode.OK) {
      console.warn('delete failed:', reply.Msg)
      dialogs().defaultInfoDialog(String(reply.Msg ?? ''), 'Löschen fehlgeschlagen')
      return
    }
    delete entry.localPath
    entry.isInstalled = false
    if (entry.type === EntryType.VERSION) {
      localStorage.removeItem(Keys.localPath(entry.version))
    } else if (entry.type === EntryType.NIGHTLY) {
      const name = folderNameOf(entry)
      if (name) {
        localStorage.removeItem(Keys.localPath(name))
        localStorage.removeItem(Keys.nightlyPubDate(name))
      }
    }
    console.log('update system tray after delete request')
    if (sameInstallation(entry, default_version.value)) {
      console.log('invoke... SETUP_TRAY_WITH_QUICK_START')
      setTray(false)
    }
    setNewestVersion()
    invoke('get_disk_info')
  }

  // ---- pause, continue, cancel ----

  function pauseOperation() {
    helper().callPauseRequest()
    isPaused.value = true
  }

  function continueDownload() {
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    if (!folder) {
      console.error('Continue Process local Stored Path does not exists')
      return
    }
    console.log('set paused false')
    isDownloading.value = true
    isPaused.value = false
    helper().callContinueRequest(
      continueRequest({ Token: token(), LocalInstallDir: folder, ThreadAmount: helper().usedThreadAmount }),
    )
  }

  async function cancelOperation() {
    const patching = isPatching.value
    await helper().callCancelRequest()
    // A cancelled patch leaves its installation; only a cancelled download has nothing installed.
    if (!patching && !isEmptyRecord(download_version.value)) {
      delete download_version.value.localPath
      download_version.value.isInstalled = false
    }
    isDownloading.value = false
    isPaused.value = false
    isPatching.value = false
    localStorage.removeItem(Keys.currentDownloadDir)
  }

  // ---- the product ----

  async function startVersion(entry) {
    console.log('start version')
    if (isRunning.value || starting) {
      console.log('stop starting process -> app is already running')
      return
    }
    const target = entry ?? default_version.value
    const userStore = users()
    const userToken = userStore.user?.token
    // Only a logged-in user's token starts the product (the tray can ask after a logout).
    if (!target?.localPath || !target.isInstalled || !userStore.isAuthenticated || !userToken) return
    starting = true
    try {
      const path = await bridge.path.join(target.localPath, PRODUCT_EXECUTABLE)
      console.log('start instance: ', path)
      const pid = await bridge.invoke('start_orvex_instance', { path, args: ['-userToken', userToken] }).catch(() => 0)
      if (!pid) {
        console.log('execution failed')
        return
      }
      running_version.value = target
      console.log('running version value: ', running_version.value)
      running_version.value.pid = pid
      isRunning.value = true
    } finally {
      starting = false
    }
    checkApplicationStatus()
  }

  async function checkApplicationStatus() {
    console.log('start loop')
    while (isRunning.value) {
      await sleep(RUNNING_CHECK_MS)
      console.log('application is running')
      const alive = await bridge
        .invoke('check_pid', { requestPid: running_version.value?.pid })
        .then((answer) => answer === true, () => false)
      if (!alive) {
        isRunning.value = false
        useScenarioStore(pinia).loadScenarioData()
      }
      if (isRunning.value) {
        setTray(null)
      } else {
        setTray(default_version.value?.isInstalled === true)
        break
      }
    }
  }

  function terminateVersion() {
    console.log('terminate app if isRunning')
    if (!isRunning.value) return
    console.log('terminate app')
    invoke('terminate_pid', { requestPid: running_version.value?.pid })
  }

  const checkIfVersionIsRunning = (entry) =>
    isRunning.value && !isEmptyRecord(running_version.value) && sameInstallation(entry, running_version.value)

  const checkIfVersionIsDownloading = (entry) =>
    isDownloading.value && !isEmptyRecord(download_version.value) && sameInstallation(entry, download_version.value)

  // ---- start-up ----

  function watchHelperSignals() {
    events().$onAction(({ name, args, after }) => {
      after(() => {
        if (name === 'downloadProcessFinished') onDownloadFinished()
        else if (name === 'patchProcessFinished' || name === 'updateProcessFinished') onPatchFinished()
        else if (name === 'processFailed') onProcessFailed(args[0])
      })
    }, true)
  }

  async function init() {
    console.log('Initialize Version Store...')
    await catchVersions()
    await initDefaultVersion()
    downloads().checkDownloadInfo()
    isInitialized.value = true
    downloads().getDirectoryFromStorage()
    watchHelperSignals()
  }

  init()

  return {
    versions,
    default_version,
    download_version,
    newest_version,
    newestInstalledVersion,
    isRunning,
    isPaused,
    isPatching,
    isDownloading,
    isInitialized,
    running_version,
    getCurrentDownloadDirectory,
    init,
    catchVersions,
    getVersionById,
    getVersionByVersion,
    getVersionByDownloadPath,
    setLocalPath,
    setDefaultVersion,
    getVersionWithDistinctPatchVersion,
    versionHasPatch,
    getNewestPatchFromVersion,
    setDownloadVersion,
    setNewestVersion,
    downloadVersion,
    downloadApplication,
    patchVersion,
    deleteVersion,
    deleteApplication,
    pauseOperation,
    continueDownload,
    cancelOperation,
    startVersion,
    checkApplicationStatus,
    terminateVersion,
    checkIfVersionIsRunning,
    checkIfVersionIsDownloading,
  }
})
