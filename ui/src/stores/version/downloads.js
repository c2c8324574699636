// The download flow: from the choice of a version through the web helper's download to the installed
// copy, its notice, and a failure's dialog.
import { HelperRequestState, HelperStatusCode, downloadRequest } from '../../lib/helper-protocol.js'
import { EntryType, Keys, SPACE_ALARM_BYTES, compareVersions, isEmptyRecord, sortNewestFirst } from '../../lib/versions.js'
import { DialogResponse } from '../dialog.js'

const HELPER_ENDED_TEXT = 'Der Web Helper wurde unerwartet beendet.'

export function downloadFlow(ctx) {
  function newestInstalledCopy(entry) {
    if (entry.isLive !== true) return undefined
    const beta = String(entry.version ?? '').includes('b')
    const copy = sortNewestFirst(
      ctx.versions.value.filter((v) => v.isInstalled && v.isLive === true && v.isBeta === beta),
    )[0]
    console.log(beta ? 'found newest installed beta versions:' : 'found newest installed shipping versions:', copy)
    return copy
  }

  // A silent download is a step of another flow, which holds the user's action itself.
  function downloadVersion(entry, silent = false) {
    return silent ? download(entry, true) : ctx.exclusively('download', () => download(entry, false))
  }

  async function download(entry, silent) {
    if (!entry) {
      const def = ctx.default_version.value
      if (def?.type === EntryType.VERSION && !def.isInstalled) {
        console.log("Didn't pass an argument to downloadVersion -> download defaultVersion instead")
        entry = def
      } else if (!isEmptyRecord(ctx.newest_version.value) && !ctx.newest_version.value.isInstalled) {
        console.log("Didn't pass an argument to downloadVersion -> download newestVersion instead")
        entry = ctx.newest_version.value
      } else {
        console.error('Neither passed an argument to downloadVersion nor found a viable alternative version!')
        return
      }
    }
    ctx.events().startedDownload()
    const copy = newestInstalledCopy(entry)
    if (!silent && copy?.version && compareVersions(entry.version, copy.version) < 0) {
      console.log('possible patch detected, from', copy.version, ', to:', entry.version)
      const answer = await ctx.dialogs().defaultOptionsDialog(
        'Du hast bereits die Version ' +
          copy.version +
          ' heruntergeladen. Möchtest du diese Version aktualisieren (ersetzen), oder die neue Version zusätzlich herunterladen, um beide Versionen zu behalten?',
        ['Aktualisieren', 'Herunterladen'],
        'Version herunterladen',
      )
      if (answer === undefined || answer === null || answer === DialogResponse.DISMISSED) return
      if (answer.value === 'Aktualisieren') {
        await ctx.patchVersion(entry, copy)
        return
      }
      if (answer.value === 'Herunterladen') console.info('Not implemented yet: Download version via copy of older version + patch')
      else console.error('Failed to read dialog response for download request')
    }
    if (!silent) {
      const target = await ctx.bridge.path.join(await ctx.downloads().currentDirectory(), entry.version)
      const answer = await ctx.dialogs().defaultAskDialog(
        'Möchtest du die Version ' + entry.version + ' an dem Pfad ' + target + ' herunterladen?',
        'Version herunterladen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    await downloadApplication(entry)
  }

  async function downloadApplication(entry) {
    const folder = await ctx.bridge.path.join(await ctx.downloads().currentDirectory(), ctx.folderNameOf(entry) ?? '')
    const request = downloadRequest({
      WebUrl: entry.downloadPath,
      Token: ctx.token(),
      ThreadAmount: ctx.helper().usedThreadAmount,
      FreeDiskSpace: ctx.system().freeBytesOnUsedDisk,
      Version: entry.type === EntryType.VERSION ? entry.version : undefined,
      LocalInstallDir: folder,
    })
    const settle = ctx.claimProcess(false)
    console.log('download with buildInfo: ', request)
    const reply = await ctx.helper().callDownloadRequest(request)
    settle(reply)
    if (!reply) console.log('download failed -> response is undefined')
    console.log('download response: ', reply)
    if (reply?.StatusCode === HelperStatusCode.OK) {
      ctx.download_version.value = entry
      localStorage.setItem(Keys.currentDownloadDir, request.LocalInstallDir)
      ctx.helper().startUpdateLoop()
    }
  }

  async function notifyDownloadFinished() {
    const note = ctx.bridge.notification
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
    ctx.isDownloading.value = false
    ctx.isPaused.value = false
    console.log('set paused to false')
    console.log('download finished successfully')
    const entry = ctx.download_version.value
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    if (folder && !isEmptyRecord(entry)) {
      entry.localPath = folder
      entry.isInstalled = true
    }
    if (entry.type === EntryType.VERSION && entry.version && entry.localPath) {
      console.log('write downloaded path to local storage: ', entry.localPath)
      localStorage.setItem(Keys.localPath(entry.version), entry.localPath)
      ctx.setLocalPath(entry.version, entry.localPath)
      localStorage.removeItem(Keys.currentDownloadDir)
    } else if (entry.type === EntryType.NIGHTLY) {
      const name = ctx.folderNameOf(entry)
      if (name && entry.localPath) {
        localStorage.setItem(Keys.localPath(name), entry.localPath)
        localStorage.setItem(Keys.nightlyPubDate(name), entry.pubDate)
        ctx.nightlies().setLocalNightlyPath(entry, entry.localPath)
        localStorage.removeItem(Keys.currentDownloadDir)
      }
    }
    if (ctx.sameInstallation(entry, ctx.default_version.value)) {
      console.log('invoke... SETUP_TRAY_WITH_QUICK_START')
      ctx.setTray(true)
    }
    await notifyDownloadFinished()
    ctx.setNewestVersion()
    ctx.invoke('get_disk_info')
  }

  async function deleteCurrentDownloadDir() {
    const patching = ctx.isPatching.value
    ctx.isDownloading.value = false
    ctx.isPaused.value = false
    ctx.isPatching.value = false
    console.log('set paused to false')
    ctx.helper().stopUpdateLoop()
    // The web helper has removed what its failed download wrote; the folder may also hold files
    // of the user's (a download into a folder that was not empty), so nothing is deleted here.
    if (!patching) localStorage.removeItem(Keys.currentDownloadDir)
  }

  // The helper ended under a running process: a download whose folder keeps its info file rests
  // as paused (a continue takes it up with a fresh helper); anything else failed.
  async function onProcessInterrupted(kind) {
    if (kind === HelperRequestState.DOWNLOADING && (await ctx.downloads().checkDownloadInfo())) return
    await onProcessFailed(HELPER_ENDED_TEXT)
  }

  async function onProcessFailed(message) {
    if (ctx.isDownloading.value) deleteCurrentDownloadDir()
    const disks = ctx.system()
    const free = disks.freeBytesOnUsedDisk
    let text
    // The lack of space is named only when the used disk is short of it (or unknown); any other
    // failure says what the web helper reported.
    if (free === undefined || free < SPACE_ALARM_BYTES) {
      // Without a used disk there is no mount point to name (and no blank for it).
      const mountPoint = disks.usedDiskMountPoint ? disks.usedDiskMountPoint + ' ' : ''
      text = 'Du hast auf der ausgewählten Festplatte ' + mountPoint + 'nicht ausreichend verbleibenden Speicherplatz.'
      if (disks.alternativeDiskExists) {
        text +=
          'Du hast noch Speicherplatz auf der Festplatte ' +
          disks.alternativeDisk.mountPoint +
          ' zur Verfügung. Du kannst den Installationspfad in den Einstellungen anpassen.'
      }
    } else {
      text = 'Der Vorgang ist fehlgeschlagen: ' + (message ?? '')
    }
    ctx.patchRequest = {}
    ctx.patchFromVersion = {}
    await ctx.dialogs().defaultInfoDialog(text, 'Download fehlgeschlagen')
  }

  return { downloadVersion, downloadApplication, onDownloadFinished, onProcessFailed, onProcessInterrupted }
}
