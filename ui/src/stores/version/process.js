// Pause, continue and cancel of the web helper's running process.
import { HelperStatusCode, continueRequest } from '../../lib/helper-protocol.js'
import { Keys, isEmptyRecord } from '../../lib/versions.js'

export function processControl(ctx) {
  async function pauseOperation() {
    const pending = ctx.helper().callPauseRequest()
    ctx.isPaused.value = true
    const reply = await pending
    // A refused pause: the helper goes on, and the side bar follows it.
    if (reply && reply.StatusCode !== HelperStatusCode.OK) ctx.isPaused.value = false
  }

  function continueDownload() {
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    if (!folder) {
      console.error('Continue Process local Stored Path does not exists')
      return
    }
    console.log('set paused false')
    ctx.isDownloading.value = true
    ctx.isPaused.value = false
    ctx.helper().callContinueRequest(
      continueRequest({ Token: ctx.token(), LocalInstallDir: folder, ThreadAmount: ctx.helper().usedThreadAmount }),
    )
  }

  async function cancelOperation() {
    const patching = ctx.isPatching.value
    await ctx.helper().callCancelRequest()
    // Refused (finished before the cancel came, or a patch being completed): the end of the
    // process is taken up by the update loop, as for any other end.
    if (ctx.helper().processIsActive) return
    // A cancelled patch leaves its installation; only a cancelled download has nothing installed.
    if (!patching && !isEmptyRecord(ctx.download_version.value)) {
      delete ctx.download_version.value.localPath
      ctx.download_version.value.isInstalled = false
    }
    ctx.isDownloading.value = false
    ctx.isPaused.value = false
    ctx.isPatching.value = false
    localStorage.removeItem(Keys.currentDownloadDir)
  }

  return { pauseOperation, continueDownload, cancelOperation }
}
