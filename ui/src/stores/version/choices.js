// What the user is asked before a download: which version a download without one takes, whether to
// patch an older installed copy or download beside it, and the folder of the download.
import { EntryType, compareVersions, isEmptyRecord } from '../../lib/versions.js'
import { DialogResponse } from '../dialog.js'

/** The options of the patch-or-download question, as the options dialog shows and answers them. */
export const UpdateOption = Object.freeze({ PATCH: 'Aktualisieren', DOWNLOAD: 'Herunterladen' })

/** The patch-or-download question: an options dialog with the two options; answers its answer. */
export const patchOrDownloadQuestion = (dialogs) => (message, title) =>
  dialogs().defaultOptionsDialog(message, [UpdateOption.PATCH, UpdateOption.DOWNLOAD], title)

/** `downloadVersion`: a download asked for, with its questions; a silent one asks nothing. */
export function downloadChoice(
  { default_version, newest_version, bridge, dialogs, downloads, exclusively },
  { askPatchOrDownload, startDownload, downloadApplication, patchVersion },
) {
  // A silent download is a step of another flow, which holds the user's action itself.
  function downloadVersion(entry, silent = false) {
    return silent ? download(entry, true) : exclusively('download', () => download(entry, false))
  }

  async function download(entry, silent) {
    if (!entry) {
      const def = default_version.value
      if (def?.type === EntryType.VERSION && !def.isInstalled) {
        console.log("Didn't pass an argument to downloadVersion -> download defaultVersion instead")
        entry = def
      } else if (!isEmptyRecord(newest_version.value) && !newest_version.value.isInstalled) {
        console.log("Didn't pass an argument to downloadVersion -> download newestVersion instead")
        entry = newest_version.value
      } else {
        console.error('Neither passed an argument to downloadVersion nor found a viable alternative version!')
        return
      }
    }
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
