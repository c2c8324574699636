// The download through the web helper: where every download begins, its request, the installed copy
// it leaves, its notice, and a failure's dialog. What the user is asked before a download is in
// choices.js.
import { HelperReply, HelperStatusCode, downloadRequest } from '../../lib/helper-protocol.js'
import { EntryType, Keys, MANIFEST_FILE, SPACE_ALARM_BYTES, isEmptyRecord, sortNewestFirst } from '../../lib/versions.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

const HELPER_ENDED_TEXT = 'Der Web Helper wurde unerwartet beendet.'

export function downloadFlow(
  {
    versions, default_version, download_version, isDownloading, isPaused, isPatching, folderNameOf, sameInstallation,
    begin, runningPatch, setTray,
  },
  { setLocalPath, setNewestVersion },
) {
  const { bridge, token, events, helper, system, downloads, nightlies, dialogs, invoke } = reach()
  function newestInstalledCopy(entry) {
    if (entry.isLive !== true) return undefined
    const beta = String(entry.version ?? '').includes('b')
    const copy = sortNewestFirst(
      versions.value.filter((v) => v.isInstalled && v.isLive === true && v.isBeta === beta),
    )[0]
    console.log(beta ? 'found newest installed beta versions:' : 'found newest installed shipping versions:', copy)
    return copy
  }

  /** Where every download begins: the signal, then the newest installed copy of the entry's kind. */
  function startDownload(entry) {
    events().startedDownload()
    return newestInstalledCopy(entry)
  }

  // A download that is a step of another flow: nothing is asked, and that flow holds the user's action.
  async function downloadSilently(entry) {
    startDownload(entry)
    await downloadApplication(entry)
  }

  async function downloadApplication(entry) {
    const folder = await bridge.path.join(await downloads().currentDirectory(), folderNameOf(entry) ?? '')
    const request = downloadRequest({
      WebUrl: entry.downloadPath,
      Token: await token(),
      ThreadAmount: helper().usedThreadAmount,
      FreeDiskSpace: system().freeBytesOnUsedDisk,
      Version: entry.type === EntryType.VERSION ? entry.version : undefined,
      LocalInstallDir: folder,
    })
    const settle = begin(VersionAction.DOWNLOAD, [entry], { folder })
    if (!settle) return
    console.log('download with buildInfo: ', request)
    const ends = helper().endsSeen()
    const reply = await helper().callDownloadRequest(request)
    settle(reply)
    if (!reply && helper().endsSeen() !== ends) {
      // The helper ended after it was given the request: what it did is on the disk.
      console.log('download failed -> the web helper ended, looking at', folder)
      if (!(await downloadByDisk(entry, folder))) await failedByHelperEnd()
      return
    }
    if (!reply) console.log('download failed -> response is undefined')
    console.log('download response: ', reply)
    if (reply?.[HelperReply.StatusCode] === HelperStatusCode.OK) {
      download_version.value = entry
      localStorage.setItem(Keys.currentDownloadDir, request.LocalInstallDir)
      helper().startUpdateLoop()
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
    // The web helper has removed what its failed download wrote; the folder may also hold files
    // of the user's (a download into a folder that was not empty), so nothing is deleted here.
    if (!patching) localStorage.removeItem(Keys.currentDownloadDir)
  }

  /**
   * What a download into `folder` left there, taken up as the download of `entry`: an installation
   * (it finished), its info file (it rests paused; a continue takes it up), or nothing (false).
   */
  async function downloadByDisk(entry, folder) {
    const live = versions.value.find((v) => sameInstallation(v, entry)) ??
      nightlies().nightlys.find((n) => sameInstallation(n, entry)) ?? entry
    download_version.value = live
    localStorage.setItem(Keys.currentDownloadDir, folder)
    if (await bridge.fs.exists(await bridge.path.join(folder, MANIFEST_FILE)).catch(() => false)) {
      console.log('the download had finished:', folder)
      await onDownloadFinished()
      return true
    }
    // Marks the download paused when its info file is there, and forgets the folder otherwise.
    return Boolean(await downloads().checkDownloadInfo(folder))
  }

  const failedByHelperEnd = () => onProcessFailed(HELPER_ENDED_TEXT)


  async function onProcessFailed(message) {
    if (isDownloading.value) deleteCurrentDownloadDir()
    const disks = system()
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
    runningPatch.forget()
    await dialogs().defaultInfoDialog(text, 'Download fehlgeschlagen')
  }

  return {
    downloadApplication,
    inner: { startDownload, downloadSilently, downloadByDisk, onDownloadFinished, onProcessFailed, failedByHelperEnd },
  }
}
