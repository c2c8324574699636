// Pause, continue and cancel of the web helper's running process.
import { HelperReply, HelperStatusCode, continueRequest } from '../../lib/helper-protocol.js'
import { Keys, isEmptyRecord } from '../../lib/versions.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

export function processControl({ download_version, isDownloading, isPaused, isPatching, admit }) {
  const { helper, token } = reach()
  // Paused only once the helper has paused: a pause it refuses (a patch cannot pause) or that the
  // client never sends leaves the process going on, and the side bar showing it.
  async function pauseOperation() {
    if (!admit(VersionAction.PAUSE, [])) return
    const reply = await helper().callPauseRequest()
    if (reply?.[HelperReply.StatusCode] === HelperStatusCode.OK) isPaused.value = true
  }

  function continueDownload() {
    const folder = localStorage.getItem(Keys.currentDownloadDir)
    if (!folder) {
      console.error('Continue Process local Stored Path does not exists')
      return
    }
    if (!admit(VersionAction.CONTINUE, [])) return
    console.log('set paused false')
    isDownloading.value = true
    isPaused.value = false
    token().then((userToken) =>
      helper().callContinueRequest(
        continueRequest({ Token: userToken, LocalInstallDir: folder, ThreadAmount: helper().usedThreadAmount }),
      ),
    )
  }

  async function cancelOperation() {
    if (!admit(VersionAction.CANCEL, [])) return
    const patching = isPatching.value
    await helper().callCancelRequest()
    // Refused (finished before the cancel came, or a patch being completed): the end of the
    // process is taken up by the update loop, as for any other end.
    if (helper().processIsActive) return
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

  return { pauseOperation, continueDownload, cancelOperation }
}
