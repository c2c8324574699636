// The user's nightly builds grouped by project: loaded from the product server at creation, matched
// against the installed nightly of each project (one folder "Nightly_" + branch per project), and
// their download, update and removal.
import { defineStore, getActivePinia } from 'pinia'
import { ref, watch } from 'vue'
import { useOrvex } from '../context.js'
import { sleep } from '../lib/time.js'
import { deleteRequest } from '../lib/helper-protocol.js'
import { EntryType, Keys, NIGHTLY_PREFIX } from '../lib/versions.js'
import { DialogResponse, useDialogStore } from './dialog.js'
import { useEventStore } from './event.js'
import { useUserStore } from './user.js'
import { useVersionStore } from './version.js'
import { useDownloadStore } from './download.js'
import { VersionAction } from './version/states.js'

const WAIT_MS = 100

const asList = (data) => (Array.isArray(data) ? data : [])
const pubTime = (nightly) => {
  const t = Date.parse(nightly.pubDate)
  return Number.isNaN(t) ? -Infinity : t
}
// The one with the latest publication date; the first of equals.
const newestOf = (nightlies) => nightlies.reduce((best, n) => (best === undefined || pubTime(n) > pubTime(best) ? n : best), undefined)

export const useNightlyStore = defineStore('nightlyStore', () => {
  const { bridge, server } = useOrvex()
  const pinia = getActivePinia()
  const users = () => useUserStore(pinia)
  const versions = () => useVersionStore(pinia)
  const dialogs = () => useDialogStore(pinia)

  const projects = ref([])
  const nightlys = ref([])
  const isInitialized = ref(false)
  const localIsInitialized = ref(false)

  async function fetchProjects() {
    const { user } = users()
    console.log('fetch user projects with url:', server.urls.projectUser(user.id))
    const reply = await server.projectUser(user.token, user.id)
    if (!reply.ok) return
    projects.value = asList(reply.data).map((p) => ({ id: p.id, name: p.name, branch: p.branch }))
  }

  async function fetchNightlys() {
    const { user } = users()
    const reply = await server.projectNightlyUser(user.token, user.id)
    if (!reply.ok) {
      console.warn('There was an error!', reply.reason)
      return
    }
    // After a page reload the list restored from the snapshot is already here: a nightly listed
    // again keeps its entry (and what is known of its installation) instead of being added twice.
    const known = new Map(nightlys.value.map((n) => [n.id, n]))
    nightlys.value = asList(reply.data).map((n) => {
      const fields = {
        type: EntryType.NIGHTLY,
        id: n.id,
        projectId: n.projectId,
        pubDate: n.pubDate,
        compressedSize: n.compressedSize,
        downloadPath: n.downloadPath,
      }
      const entry = known.get(n.id)
      return entry ? Object.assign(entry, fields) : { ...fields, isInstalled: false }
    })
  }

  const getProjectOfNightly = (nightly) => projects.value.find((p) => p.id === nightly?.projectId)
  const getProjectLocalDirName = (project) => (project ? NIGHTLY_PREFIX + project.branch : undefined)
  const getNightlyLocalDirName = (nightly) => getProjectLocalDirName(getProjectOfNightly(nightly))
  const nightliesOf = (project) => nightlys.value.filter((n) => n.projectId === project.id)

  function getLocalStoredDate(item) {
    let folder
    if (item && 'projectId' in item) folder = getNightlyLocalDirName(item)
    else if (item && 'branch' in item) folder = getProjectLocalDirName(item)
    if (!folder) return undefined
    return localStorage.getItem(Keys.nightlyPubDate(folder)) ?? undefined
  }

  function checkLocalNightlys() {
    for (const project of projects.value) {
      const folder = getProjectLocalDirName(project)
      const path = localStorage.getItem(Keys.localPath(folder))
      const date = localStorage.getItem(Keys.nightlyPubDate(folder))
      for (const nightly of nightliesOf(project)) {
        if (path && date !== null && nightly.pubDate === date) {
          nightly.localPath = path
          nightly.isInstalled = true
        } else {
          nightly.isInstalled = false
          delete nightly.localPath
        }
      }
    }
  }

  function getSetOfNewestNightlys(preferInstalled = false) {
    const result = []
    for (const project of projects.value) {
      const own = nightliesOf(project)
      if (own.length === 0) continue
      let chosen
      const date = getLocalStoredDate(project)
      if (preferInstalled && own.some((n) => n.isInstalled) && date !== undefined) {
        const wanted = date.replace(/[\r\n]/g, '')
        chosen = own.find((n) => n.pubDate === wanted)
        if (chosen) console.log('getSetOfNewestNightlys found nightly with pubdate')
        else console.log('getSetOfNewestNightlys nightly with pubdate not found')
      }
      result.push(chosen ?? newestOf(own))
    }
    return result
  }

  function nightlyIsNewestForProject(nightly) {
    const project = getProjectOfNightly(nightly)
    const own = project ? nightliesOf(project) : nightlys.value.filter((n) => n.projectId === nightly?.projectId)
    return newestOf(own)?.id === nightly?.id
  }

  async function getNightlyByBranchName(branch, preferInstalled = false) {
    while (!isInitialized.value) {
      console.log('waiting for nightly store')
      await sleep(WAIT_MS)
    }
    const project = projects.value.find((p) => p.branch === branch)
    if (!project) return undefined
    return getSetOfNewestNightlys(preferInstalled).find((n) => n.projectId === project.id)
  }

  function setLocalNightlyPath(nightly, path) {
    const entry = nightlys.value.find((n) => n.id === nightly?.id)
    if (!entry) return
    entry.localPath = path
    entry.isInstalled = true
    const folder = getNightlyLocalDirName(entry)
    if (folder) localStorage.setItem(Keys.localPath(folder), path)
  }

  // Its installation is gone (the version store's delete flow removed it).
  function markNotInstalled(nightly) {
    delete nightly.localPath
    nightly.isInstalled = false
  }

  const setDefaultVersion = (nightly) => versions().setDefaultVersion(nightly)
  const startNightly = (nightly) => versions().startVersion(nightly)

  // Asked, each of these is held as the user's action until its reply (see versionStore); silent,
  // it is a step of another flow.
  // Each goes through the version store's gate as a product version's action does.
  const gated = (action, nightly, run) =>
    versions().admit(action, [nightly]) ? versions().hold(action, [nightly], run) : Promise.resolve(undefined)
  const downloadNightly = (nightly, silent = false) =>
    silent ? download(nightly, true) : gated(VersionAction.DOWNLOAD, nightly, () => download(nightly, false))

  async function download(nightly, silent) {
    const folder = await bridge.path.join(await useDownloadStore(pinia).currentDirectory(), getNightlyLocalDirName(nightly) ?? '')
    console.log('downloadNightly():', folder)
    useEventStore(pinia).startedDownload()
    if (!silent) {
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du den Nightly ' + getProjectOfNightly(nightly)?.name + ' an dem Pfad ' + folder + ' herunterladen?',
        'Nightly herunterladen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    await versions().downloadApplication(nightly)
  }

  // Without a dialog nothing here awaits before the delete request claims its place in the web
  // helper client's queue, so a download started right after is sent after it.
  const removeNightly = (nightly, silent = false) =>
    silent ? remove(nightly, true) : gated(VersionAction.DELETE, nightly, () => remove(nightly, false))

  async function remove(nightly, silent) {
    console.log('removeNightly request:', nightly)
    if (!silent) {
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du den Nightly ' + getProjectOfNightly(nightly)?.name + ' löschen?',
        'Nightly löschen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    const folder =
      nightly.localPath ??
      (await bridge.path.join(await useDownloadStore(pinia).currentDirectory(), getNightlyLocalDirName(nightly) ?? ''))
    const request = deleteRequest({ LocalInstallDir: folder })
    console.log('removeNightly:', request)
    await versions().deleteApplication(nightly, request)
  }

  const updateNightly = (nightly) => gated(VersionAction.UPDATE, nightly, () => update(nightly))

  async function update(nightly) {
    useEventStore(pinia).startedDownload()
    console.log('updateNightly request')
    const answer = await dialogs().defaultAskDialog(
      'Möchtest du den Nightly ' +
        getProjectOfNightly(nightly)?.name +
        ' updaten? Dafür wird die alte Version gelöscht und die neue Version heruntergeladen.',
      'Nightly updaten',
    )
    if (answer !== DialogResponse.ACCEPTED) return
    // The download goes into the folder being deleted: it begins once the delete has its reply.
    await removeNightly(nightly, true)
    console.log('updateNightly request -> after remove')
    const newest = getSetOfNewestNightlys(false).find((n) => n.projectId === nightly.projectId)
    if (newest) await downloadNightly(newest, true)
  }

  // The user's token, once there is one. After a page reload the user comes back from its snapshot
  // a moment after this store is made; without a user nothing is asked at all.
  function userWithToken() {
    return new Promise((resolve) => {
      const stop = watch(
        () => users().user?.token,
        (token) => {
          if (!token) return
          queueMicrotask(() => stop())
          resolve()
        },
        { immediate: true },
      )
    })
  }

  async function init() {
    console.log('before nightly store init')
    // Taken at creation: a reload's snapshot may mark the lists loaded before the user is back.
    if (!isInitialized.value) {
      await userWithToken()
      await fetchProjects()
      console.log('after fetch projects : nightly store init')
      await fetchNightlys()
      console.log('after fetch nightlys : nightly store init')
    }
    isInitialized.value = true
    if (!localIsInitialized.value) {
      console.log('before checkLocalNightlys')
      checkLocalNightlys()
      console.log('after checkLocalNightlys')
    }
    localIsInitialized.value = true
    console.log('after nightly store init', projects.value, nightlys.value)
  }

  init()

  return {
    projects,
    nightlys,
    isInitialized,
    localIsInitialized,
    getProjectOfNightly,
    getNightlyLocalDirName,
    getProjectLocalDirName,
    getLocalStoredDate,
    checkLocalNightlys,
    getSetOfNewestNightlys,
    nightlyIsNewestForProject,
    getNightlyByBranchName,
    setLocalNightlyPath,
    markNotInstalled,
    setDefaultVersion,
    startNightly,
    downloadNightly,
    removeNightly,
    updateNightly,
  }
})
