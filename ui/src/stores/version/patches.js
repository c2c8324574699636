// The patch flow: a patch path from the product server, the web helper's patch, and the catalogue moved
// to the new version once it is done.
import { HelperReply, HelperStatusCode, patchPathRequest } from '../../lib/helper-protocol.js'
import { EntryType, Keys, MANIFEST_FILE, compareVersions, parentPath } from '../../lib/versions.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

// The running patch, from the web helper's acceptance to its end: plain fields, so that it never
// enters the snapshot. The download flow forgets it when a process fails.
export function createRunningPatch() {
  let request = {}
  let from = {}
  return {
    hold(patchRequest, fromVersion) {
      request = patchRequest
      from = fromVersion
    },
    /** The patch's request and from-version, kept. */
    peek: () => ({ request, from }),
    /** The patch's request and from-version, forgotten as they are taken. */
    take() {
      const held = { request, from }
      request = {}
      from = {}
      return held
    },
    forget() {
      request = {}
      from = {}
    },
  }
}

export function patchFlow(
  { versions, default_version, isDownloading, isPaused, isPatching, admit, begin, hold, runningPatch },
  { deleteVersion, downloadSilently, catchVersions, setNewestVersion },
) {
  const { bridge, server, token, events, helper, downloads, invoke } = reach()
  // Held from the click through the patch path's round trip to the web helper's reply.
  function patchVersion(toVersion, fromVersion) {
    const versions = [fromVersion, toVersion].filter(Boolean)
    if (fromVersion && !admit(VersionAction.PATCH, versions)) return Promise.resolve(undefined)
    return hold(VersionAction.PATCH, versions, () => patch(toVersion, fromVersion))
  }

  async function patch(toVersion, fromVersion) {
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
          Token: await token(),
        })
      } else {
        console.warn('There was an error!', 'the patch path is no JSON')
      }
    }
    console.log('patch path buildInfo:', request)
    if (request && !request.PatchPath.InitialVersion) {
      console.log('patchVersion found path, start patching....')
      const settle = begin(VersionAction.PATCH, [fromVersion, toVersion])
      if (!settle) return
      const ends = helper().endsSeen()
      const answer = await helper().callPatchPathRequest(request)
      settle(answer)
      if (!answer && helper().endsSeen() !== ends) {
        // The helper ended after it was given the request: what it did is on the disk.
        console.log('patch failed -> the web helper ended, reading the installations anew')
        await readInstallationsAnew()
        return
      }
      if (!answer) console.log('patch failed -> response is undefined')
      if (answer?.[HelperReply.StatusCode] === HelperStatusCode.OK) {
        helper().startUpdateLoop()
        runningPatch.hold(request, fromVersion)
      }
      return
    }
    console.log('patchVersion did not find path, start patching via reinstall....')
    // The delete claims its place in the web helper client's queue before the download does.
    deleteVersion(fromVersion, true)
    const downloading = downloadSilently(toVersion)
    if (fromVersion.id === default_version.value?.id) default_version.value = toVersion
    await downloading
  }

  async function onPatchFinished() {
    isDownloading.value = false
    isPaused.value = false
    isPatching.value = false
    const { request, from } = runningPatch.take()
    if (!request.PatchPath || !from.localPath) {
      // A patch this page did not start (a reload came between): read the installations anew.
      await readInstallationsAnew()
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

  // The installations as the disk has them, for a patch whose end or reply this page did not see.
  // The default goes along as after a patch it saw: from an installation that is gone to the newest
  // installed patch of its major.minor version.
  async function readInstallationsAnew() {
    await catchVersions()
    const store = downloads()
    await store.searchInstallations(await store.currentDirectory())
    const def = default_version.value
    if (def?.type !== EntryType.VERSION || def.isInstalled) return
    const group = (text) => String(text ?? '').split('.').slice(0, 2).join('.')
    const successor = versions.value
      .filter((v) => v.isInstalled && group(v.version) === group(def.version) && compareVersions(v.version, def.version) < 0)
      .sort((a, b) => compareVersions(a.version, b.version))[0]
    if (successor) default_version.value = successor
  }

  /** True when the running patch's new installation is complete on the disk. */
  async function patchHasFinished() {
    const { request, from } = runningPatch.peek()
    if (!request.PatchPath || !from.localPath) return false
    const folder = await bridge.path.join(parentPath(from.localPath, bridge.path.sep), request.PatchPath.ToVersion)
    return bridge.fs.exists(await bridge.path.join(folder, MANIFEST_FILE)).catch(() => false)
  }

  return { patchVersion, inner: { onPatchFinished, readInstallationsAnew, patchHasFinished } }
}
