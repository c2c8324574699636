// What the user is asked before a download or an update: which version a download without one takes,
// whether to patch an older installed copy or download beside it (asked by a download that finds
// such a copy, and by the side bar's update notice), and the folder of a download.
import { EntryType, compareVersions, isEmptyRecord } from '../../lib/versions.js'
import { DialogResponse } from '../dialog.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

/** The options of the patch-or-download question, as the options dialog shows and answers them. */
export const UpdateOption = Object.freeze({ PATCH: 'Aktualisieren', DOWNLOAD: 'Herunterladen' })

const firstTwo = (text) => String(text ?? '').split('.').slice(0, 2).join('.')

/** The patch-or-download question: an options dialog with the two options; answers its answer. */
export const patchOrDownloadQuestion = (dialogs) => (message, title) =>
  dialogs().defaultOptionsDialog(message, [UpdateOption.PATCH, UpdateOption.DOWNLOAD], title)

/** `downloadVersion`: a download asked for, with its questions; a silent one asks nothing. */
export function downloadChoice(
  { default_version, newest_version, admit, hold },
  { askPatchOrDownload, startDownload, downloadApplication, patchVersion },
) {
  const { bridge, dialogs, downloads } = reach()
  // A silent download is a step of another flow, which holds the user's action itself.
  async function downloadVersion(entry, silent = false) {
    const target = entry ?? chosenByDefault()
    if (!target) return
    if (silent) return download(target, true)
    if (!admit(VersionAction.DOWNLOAD, [target])) return
    await hold(VersionAction.DOWNLOAD, [target], () => download(target, false))
  }

  function chosenByDefault() {
    const def = default_version.value
    if (def?.type === EntryType.VERSION && !def.isInstalled) {
      console.log("Didn't pass an argument to downloadVersion -> download defaultVersion instead")
      return def
    }
    if (!isEmptyRecord(newest_version.value) && !newest_version.value.isInstalled) {
      console.log("Didn't pass an argument to downloadVersion -> download newestVersion instead")
      return newest_version.value
    }
    console.error('Neither passed an argument to downloadVersion nor found a viable alternative version!')
    return undefined
  }

  async function download(entry, silent) {
    const copy = startDownload(entry)
    if (!silent && copy?.version && compareVersions(entry.version, copy.version) < 0) {
      console.log('possible patch detected, from', copy.version, ', to:', entry.version)
      const answer = await askPatchOrDownload(
        'Du hast bereits die Version ' +
          copy.version +
          ' heruntergeladen. Möchtest du diese Version aktualisieren (ersetzen), oder die neue Version zusätzlich herunterladen, um beide Versionen zu behalten?',
        'Version herunterladen',
      )
      if (answer === undefined || answer === null || answer === DialogResponse.DISMISSED) return
      if (answer.value === UpdateOption.PATCH) {
        await patchVersion(entry, copy)
        return
      }
      if (answer.value === UpdateOption.DOWNLOAD) console.info('Not implemented yet: Download version via copy of older version + patch')
      else console.error('Failed to read dialog response for download request')
    }
    if (!silent) {
      const target = await bridge.path.join(await downloads().currentDirectory(), entry.version)
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du die Version ' + entry.version + ' an dem Pfad ' + target + ' herunterladen?',
        'Version herunterladen',
      )
      if (answer !== DialogResponse.ACCEPTED) return
    }
    await downloadApplication(entry)
  }

  return { downloadVersion }
}

/** `updateToNewest`: the update of the side bar's notice. */
export function updateChoice(
  { newest_version, newestInstalledVersion, admit, hold },
  { askPatchOrDownload, setDefaultVersion, patchVersion, downloadVersion },
) {
  const { dialogs } = reach()
  /**
   * The side bar's update: the newest installed version replaced by the newest one, or the newest
   * downloaded beside it. Held as the user's action until the web helper's reply, so a double click
   * asks once. `onChosen` runs once the user has chosen, before anything starts.
   */
  function updateToNewest(onChosen = () => {}) {
    const versions = [newestInstalledVersion.value, newest_version.value]
    if (!admit(VersionAction.UPDATE, versions)) return Promise.resolve(undefined)
    return hold(VersionAction.UPDATE, versions, () => update(onChosen))
  }

  async function update(onChosen) {
    const installed = newestInstalledVersion.value
    const newest = newest_version.value
    let choice
    // A new patch only replaces; a new minor version may also go beside the old one.
    if (firstTwo(installed.version) === firstTwo(newest.version)) {
      const answer = await dialogs().defaultAskDialog(
        'Möchtest du die Version ' + installed.version + ' durch die neue Version ' + newest.version + ' ersetzen?',
        'Version updaten',
      )
      if (answer === DialogResponse.ACCEPTED) choice = UpdateOption.PATCH
      else {
        console.warn('Wrong response from checkableOptionsDialog():', answer)
        return
      }
    } else {
      const answer = await askPatchOrDownload(
        'Möchtest du die Version ' + installed.version + ' durch die neue Version ' + newest.version + ' ersetzen oder beide behalten?',
        'Version updaten',
      )
      if (!answer || answer === DialogResponse.DISMISSED || !Object.values(UpdateOption).includes(answer.value)) {
        console.warn('Wrong response from checkableOptionsDialog():', answer)
        return
      }
      choice = answer.value
    }
    onChosen()
    setDefaultVersion(newest)
    if (choice === UpdateOption.PATCH) {
      console.log('Replace old version with newest version')
      await patchVersion(newest, installed)
    } else {
      console.log('Keep old version and download newest version')
      await downloadVersion(newest, true)
    }
  }

  return { updateToNewest }
}
