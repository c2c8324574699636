// The patch flow: a patch path from the product server, the web helper's patch, and the catalogue moved
// to the new version once it is done.
import { HelperStatusCode, patchPathRequest } from '../../lib/helper-protocol.js'
import { EntryType, Keys, parentPath } from '../../lib/versions.js'

export function patchFlow(ctx) {
  // Held from the click through the patch path's round trip to the web helper's reply.
  const patchVersion = (toVersion, fromVersion) => ctx.exclusively('patch', () => patch(toVersion, fromVersion))

  async function patch(toVersion, fromVersion) {
    if (!fromVersion) {
      console.log('Called patching without fromVersion - Not implemented feature')
      return
    }
    ctx.events().startedDownload()
    let request
    const reply = await ctx.server.patchPath(fromVersion.version, toVersion.version)
    if (reply.ok) {
      if (reply.data && typeof reply.data === 'object') {
        console.log('patch path response:', reply.data)
        request = patchPathRequest({
          PatchPath: reply.data,
          LocalInstallDir: fromVersion.localPath,
          ThreadAmount: ctx.helper().usedThreadAmount,
          Token: ctx.token(),
        })
      } else {
        console.warn('There was an error!', 'the patch path is no JSON')
      }
    }
    console.log('patch path buildInfo:', request)
    if (request && !request.PatchPath.InitialVersion) {
      console.log('patchVersion found path, start patching....')
      const settle = ctx.claimProcess(true)
      const answer = await ctx.helper().callPatchPathRequest(request)
      settle(answer)
      if (!answer) console.log('patch failed -> response is undefined')
      if (answer?.StatusCode === HelperStatusCode.OK) {
        ctx.helper().startUpdateLoop()
        ctx.patchRequest = request
        ctx.patchFromVersion = fromVersion
      }
      return
    }
    console.log('patchVersion did not find path, start patching via reinstall....')
    // The delete claims its place in the web helper client's queue before the download does.
    ctx.deleteVersion(fromVersion, true)
    const downloading = ctx.downloadVersion(toVersion, true)
    if (fromVersion.id === ctx.default_version.value?.id) ctx.default_version.value = toVersion
    await downloading
  }

  async function onPatchFinished() {
    ctx.isDownloading.value = false
    ctx.isPaused.value = false
    ctx.isPatching.value = false
    const request = ctx.patchRequest
    const from = ctx.patchFromVersion
    ctx.patchRequest = {}
    ctx.patchFromVersion = {}
    if (!request.PatchPath || !from.localPath) {
      // A patch this page did not start (a reload came between): read the installations anew.
      await ctx.catchVersions()
      ctx.downloads().getDirectoryFromStorage()
      return
    }
    const { FromVersion, ToVersion } = request.PatchPath
    const fromEntry = ctx.versions.value.find((v) => v.version === FromVersion)
    const toEntry = ctx.versions.value.find((v) => v.version === ToVersion)
    const folder = await ctx.bridge.path.join(parentPath(from.localPath, ctx.bridge.path.sep), ToVersion)
    localStorage.removeItem(Keys.localPath(FromVersion))
    localStorage.setItem(Keys.localPath(ToVersion), folder)
    const def = ctx.default_version.value
    if (def?.type === EntryType.VERSION && def.version === FromVersion) {
      if (toEntry) ctx.default_version.value = toEntry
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
    ctx.setNewestVersion()
    ctx.invoke('get_disk_info')
  }

  return { patchVersion, onPatchFinished }
}
