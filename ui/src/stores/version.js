// Product versions of the product server with their installed copies, the default, newest and
// running version, and the flows that change installations and processes. Each flow has a file of
// its own in version/ (catalogue, downloads, patches, deletes, the questions before a download or
// an update, process control, the product): a function that takes of this store what it uses,
// reaches the bridge and the other stores itself (version/reach.js), and answers its actions. This
// store holds the state they share and makes them in the order they use each other.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { EntryType, isEmptyRecord } from '../lib/versions.js'
import { Signal, onSignal } from './event.js'
import { versionCatalogue } from './version/catalogue.js'
import { downloadFlow } from './version/downloads.js'
import { createRunningPatch, patchFlow } from './version/patches.js'
import { deleteFlow } from './version/deletes.js'
import { downloadChoice, patchOrDownloadQuestion, updateChoice } from './version/choices.js'
import { processControl } from './version/process.js'
import { productRun } from './version/product.js'
import { versionStates } from './version/states.js'
import { unseenWork } from './version/unseen.js'
import { reach } from './version/reach.js'
import { restartAfterReload } from '../lib/persistence.js'

export { RUNNING_CHECK_MS } from './version/product.js'

const STORE_ID = 'versionStore'

export const useVersionStore = defineStore(STORE_ID, () => {
  const { pinia, bridge, invoke, helper, nightlies, downloads, dialogs } = reach()

  // The state every flow shares; it is what the snapshot keeps.
  const state = {
    versions: ref([]),
    default_version: ref({}),
    download_version: ref({}),
    newest_version: ref({}),
    newestInstalledVersion: ref({}),
    isRunning: ref(false),
    isPaused: ref(false),
    isPatching: ref(false),
    isDownloading: ref(false),
    isInitialized: ref(false),
    running_version: ref({}),
    // The requests on their way (the gate's claims): after a reload, what may have happened.
    pendingActions: ref([]),
  }
  const {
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
  } = state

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

  // Each version's state and the gate of every action on it.
  const { stateOf, admit, begin, settle, same, hold, isHeld } = versionStates({ ...state, helper, dialogs, nameOf: folderNameOf })

  // What the flows take of this store: its state, the gate and the helpers above. Made once, before
  // any flow, and never changed; each flow names in its signature what it takes of it, and reaches
  // the bridge and the other stores itself.
  const shared = Object.freeze({
    ...state,
    setTray,
    folderNameOf,
    sameInstallation,
    admit,
    begin,
    settle,
    same,
    hold,
    runningPatch: createRunningPatch(),
  })

  // A flow gets the actions of the flows it calls by name, so they are made in the order they use
  // each other: a patch without a path turns into a delete and a download, and the patch-or-download
  // question sits above both, where it may start either. What a flow answers at its top level is an
  // action of this store; what it answers under `inner` only the other flows and this store use.
  const made = {}
  const actions = {}
  function add({ inner = {}, ...storeActions }) {
    Object.assign(actions, storeActions)
    Object.assign(made, storeActions, inner)
  }
  add(versionCatalogue(shared))
  add(deleteFlow(shared, made))
  add(downloadFlow(shared, made))
  add(patchFlow(shared, made))
  const askPatchOrDownload = patchOrDownloadQuestion(dialogs)
  add(downloadChoice(shared, { ...made, askPatchOrDownload }))
  // The update notice acts as the side bar's button did, through this store's own actions, so that
  // their subscribers see each step.
  const own = () => useVersionStore(pinia)
  add(
    updateChoice(shared, {
      askPatchOrDownload,
      setDefaultVersion: (entry) => own().setDefaultVersion(entry),
      patchVersion: (toVersion, fromVersion) => own().patchVersion(toVersion, fromVersion),
      downloadVersion: (entry, silent) => own().downloadVersion(entry, silent),
    }),
  )
  add(processControl(shared))
  add(productRun(shared))
  add(unseenWork(shared, made))

  const checkIfVersionIsRunning = (entry) =>
    isRunning.value && !isEmptyRecord(running_version.value) && sameInstallation(entry, running_version.value)

  const checkIfVersionIsDownloading = (entry) =>
    isDownloading.value && !isEmptyRecord(download_version.value) && sameInstallation(entry, download_version.value)

  // ---- start-up ----

  // Subscribed before the catalogue loads: after a page reload the update loop can see a process
  // end before then, and an end nobody hears would leave the flags set for good. Each end is taken
  // up once the catalogue has loaded.
  function watchHelperSignals(loaded) {
    const on = (name, handler) => onSignal(name, (...args) => loaded.then(() => handler(...args)), { pinia, detached: true })
    on(Signal.downloadProcessFinished, () => made.onDownloadFinished())
    on(Signal.patchProcessFinished, () => made.onPatchFinished())
    on(Signal.updateProcessFinished, () => made.onPatchFinished())
    on(Signal.processFailed, (message) => made.onProcessFailed(message))
    on(Signal.processInterrupted, (kind) => made.onProcessInterrupted(kind))
  }

  async function init() {
    console.log('Initialize Version Store...')
    await made.catchVersions()
    await made.initDefaultVersion()
    downloads().checkDownloadInfo()
    isInitialized.value = true
    downloads().getDirectoryFromStorage()
  }

  const loaded = init()
  watchHelperSignals(loaded)

  // A product that ran before a reload is watched again; requests that were on their way are
  // taken up once the catalogue is there.
  restartAfterReload(pinia, STORE_ID, (store, snapshot) => {
    if (snapshot.isRunning === true) store.checkApplicationStatus()
    if (Array.isArray(snapshot.pendingActions) && snapshot.pendingActions.length > 0) {
      loaded.then(() => made.takeUpPendingActions())
    }
  })

  // A download that rests paused in its folder, found after a reload or a new start.
  function markDownloadPaused() {
    isDownloading.value = true
    isPaused.value = true
  }

  return {
    ...state,
    markDownloadPaused,
    getCurrentDownloadDirectory,
    stateOf,
    admit,
    hold,
    isHeld,
    init,
    ...actions,
    checkIfVersionIsRunning,
    checkIfVersionIsDownloading,
  }
})
