// The delete flow: an installation removed by the web helper and forgotten by the catalogue.
import { HelperReply, HelperStatusCode, deleteRequest } from '../../lib/helper-protocol.js'
import { EntryType, Keys, MANIFEST_FILE } from '../../lib/versions.js'
import { DialogResponse } from '../dialog.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

export function deleteFlow(
  { default_version, folderNameOf, sameInstallation, admit, begin, hold, setTray },
  { setNewestVersion },
) {
  const { bridge, dialogs, helper, downloads, nightlies, invoke } = reach()
  // Asked: held from the click to the web helper's reply. Silent (a step of another flow): nothing
  // awaits before the delete request is queued (see patchVersion).
  function deleteVersion(entry, silent = false) {
    if (silent) return remove(entry, true)
    if (!admit(VersionAction.DELETE, [entry])) return Promise.resolve(undefined)
    return hold(VersionAction.DELETE, [entry], () => remove(entry, false))
  }

  async function remove(entry, silent) {
    if (!silent) {
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du die Version ' + entry.version + ' von diesem Gerät wirklich entfernen?',
        'Version löschen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    const folder =
      entry.localPath ?? (await bridge.path.join(await downloads().currentDirectory(), folderNameOf(entry) ?? ''))
    await deleteApplication(entry, deleteRequest({ LocalInstallDir: folder }))
  }

  async function deleteApplication(entry, request) {
    const settle = begin(VersionAction.DELETE, [entry], { folder: request.LocalInstallDir })
    if (!settle) return
    const ends = helper().endsSeen()
    const reply = await helper().callDeleteRequest(request).finally(settle)
    if (!reply) {
      // The helper ended after it was given the request: it may have deleted the folder.
      if (helper().endsSeen() !== ends) await deleteByDisk(entry, request.LocalInstallDir)
      return
    }
    console.log('delete response:', reply)
    // The installation is forgotten only when the web helper removed it; otherwise its files are
    // still there and the launcher keeps managing them.
    if (reply[HelperReply.StatusCode] !== HelperStatusCode.OK) {
      console.warn('delete failed:', reply[HelperReply.Msg])
      dialogs().defaultInfoDialog(String(reply[HelperReply.Msg] ?? ''), 'Löschen fehlgeschlagen')
      return
    }
    forget(entry)
  }

  /** A delete whose reply never came: the installation is forgotten when its manifest is gone. */
  async function deleteByDisk(entry, folder) {
    const manifest = await bridge.path.join(folder, MANIFEST_FILE)
    if (await bridge.fs.exists(manifest).catch(() => true)) {
      console.log('the installation is still there after the lost delete:', folder)
      return
    }
    console.log('the lost delete removed the installation:', folder)
    forget(entry)
  }

  // The installation of `entry` is gone: the catalogue, its keys and the tray forget it.
  function forget(entry) {
    // A nightly is the nightly store's to change.
    if (entry.type === EntryType.NIGHTLY) {
      nightlies().markNotInstalled(entry)
    } else {
      delete entry.localPath
      entry.isInstalled = false
    }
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

  return { deleteVersion, deleteApplication, inner: { deleteByDisk } }
}
