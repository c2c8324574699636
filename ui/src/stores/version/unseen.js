// What happened to work whose end this page did not see: a request whose reply went with a page
// reload, and a process whose helper ended under it. The web helper's status tells what it still
// runs; the disk tells what it did.
import { HelperActivityKind, HelperProcessStatus, HelperReply, HelperRequestState } from '../../lib/helper-protocol.js'
import { EntryType, Keys } from '../../lib/versions.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

export function unseenWork(
  { versions, download_version, isDownloading, isPatching, pendingActions, settle, same, runningPatch },
  { downloadByDisk, deleteByDisk, readInstallationsAnew, onPatchFinished, failedByHelperEnd, patchHasFinished },
) {
  const { helper, nightlies } = reach()

  // The catalogue's own entry for a record of the snapshot.
  const live = (entry) =>
    (entry?.type === EntryType.NIGHTLY ? nightlies().nightlys : versions.value).find((e) => same(e, entry)) ?? entry

  // The process the running helper has not finished, asked once; nothing when no helper runs (a
  // question would start one).
  async function unfinishedProcess() {
    if (!helper().helperIsRunning) return undefined
    const status = (await helper().callUpdateRequest())?.[HelperReply.HelperProcessStatus]
    if (!status || status[HelperProcessStatus.ProcessCompleted] === true) return undefined
    return status[HelperProcessStatus.ActiveProcessStatus]
  }

  /**
   * After a reload: each request that was on its way when the page went. The helper client's own
   * state came back with it: a process it knew of is followed already, and one it would have
   * refused was never sent.
   */
  async function takeUpPendingActions() {
    const knewProcess = helper().activeProcessType !== HelperRequestState.NONE
    // A request that waited for the helper's start: that start may have connected meanwhile.
    const helperBound = pendingActions.value.some((c) => c.action !== VersionAction.START)
    if (helperBound && !knewProcess) await helper().probeRelay()
    // Each claim holds its versions until what happened is known, so no button is free meanwhile.
    for (const claim of [...pendingActions.value]) {
      await takeUp(claim, knewProcess).finally(() => settle(claim, undefined))
    }
  }

  async function takeUp(claim, knewProcess) {
    const { action, folder } = claim
    const entries = claim.entries.map(live)
    if (action === VersionAction.START) {
      // The process id went with the page: the product may run, unknown to this page.
      console.warn('the answer to a product start went with the page reload')
    } else if (action === VersionAction.DELETE) {
      if (folder) await deleteByDisk(entries[0], folder)
    } else if (knewProcess) {
      console.log('a request the web helper client refused went with the page reload:', action)
    } else if (action === VersionAction.DOWNLOAD) {
      await takeUpDownload(entries[0], folder)
    } else if (action === VersionAction.PATCH) {
      await takeUpPatch(entries[0], entries[1])
    }
  }

  async function takeUpDownload(entry, folder) {
    if (!folder) return
    if ((await unfinishedProcess()) === HelperActivityKind.DOWNLOAD) {
      console.log('the web helper runs the download whose reply went with the page reload')
      download_version.value = entry
      localStorage.setItem(Keys.currentDownloadDir, folder)
      isDownloading.value = true
      helper().followProcess(HelperRequestState.DOWNLOADING)
      return
    }
    await downloadByDisk(entry, folder)
  }

  async function takeUpPatch(fromVersion, toVersion) {
    if ((await unfinishedProcess()) === HelperActivityKind.PATCH && fromVersion?.localPath) {
      console.log('the web helper runs the patch whose reply went with the page reload')
      runningPatch.hold({ PatchPath: { FromVersion: fromVersion.version, ToVersion: toVersion.version } }, fromVersion)
      isDownloading.value = true
      isPatching.value = true
      helper().followProcess(HelperRequestState.PATCHING)
      return
    }
    await readInstallationsAnew()
  }

  // The helper ended under a running process: a download that finished is taken up as finished,
  // one whose folder keeps its info file rests as paused (a continue takes it up with a fresh
  // helper), a patch whose new installation is complete as finished; anything else failed.
  async function onProcessInterrupted(kind) {
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    if (kind === HelperRequestState.DOWNLOADING && folder && download_version.value?.type) {
      if (await downloadByDisk(download_version.value, folder)) return
    }
    if (kind === HelperRequestState.PATCHING && (await patchHasFinished())) {
      await onPatchFinished()
      return
    }
    await failedByHelperEnd()
  }

  return { inner: { takeUpPendingActions, onProcessInterrupted } }
}
