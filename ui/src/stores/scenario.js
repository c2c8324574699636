// The user's scenarios: the product's scenario folders listed by category, selected, exported as
// scenario archives, imported from archives (file dialog or files dropped on the window) and deleted.
// The launcher never writes a scenario itself; the native side packs, unpacks and deletes.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { useOrvex } from '../context.js'
import { EVENTS } from '../bridge/index.js'
import { DialogResponse, useDialogStore } from './dialog.js'
import { useEventStore } from './event.js'
import { useUserStore } from './user.js'

export const SCENARIO_EXTENSION = 'orvex'
export const SAVE_DATA_FOLDER = 'ScenarioSaveData'
const BASE_CATEGORY = 'Basis'

/**
 * @typedef {{id: string, version: string, name: string, description: string, category: string,
 *   path: string, timestamp: number, saveData: {name: string}[]}} ScenarioEntry
 * @typedef {{scenario: ScenarioEntry, saveData: string[]}} ScenarioSelection
 */

/**
 * The text of a scenario file: UTF-8 (first byte "{", or behind a UTF-8 byte-order mark) or
 * UTF-16 little-endian behind its byte-order mark. Runs of line breaks become one blank.
 * @param {Uint8Array} bytes
 * @returns {string | null} null for an unknown encoding
 */
export function decodeScenarioText(bytes) {
  let text
  if (bytes[0] === 0x7b) {
    text = new TextDecoder('utf-8').decode(bytes)
  } else if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
    text = new TextDecoder('utf-8').decode(bytes.subarray(3))
  } else if (bytes[0] === 0xff) {
    text = new TextDecoder('utf-16le', { ignoreBOM: true }).decode(bytes.subarray(2))
  } else {
    return null
  }
  return text.replace(/[\r\n]+/g, ' ')
}

export const useScenarioStore = defineStore('scenarioStore', () => {
  const { bridge, config } = useOrvex()
  const pinia = getActivePinia()
  const dialogs = () => useDialogStore(pinia)
  const events = () => useEventStore(pinia)

  /** @type {import('vue').Ref<ScenarioEntry[]>} */
  const scenarios = ref([])
  /** @type {import('vue').Ref<string[]>} */
  const categories = ref([])
  /** @type {import('vue').Ref<ScenarioSelection[]>} */
  const selectedScenarios = ref([])

  const hiddenCategories = new Set([BASE_CATEGORY, ...(config.hiddenPartnerCategories ?? [])])
  // Worked out once; kept out of the state so it stays out of the store snapshot. Without it every
  // load and import fails; each says so at warn (an error line would send a report mail).
  const scenarioRoot = bridge.path
    .localDataDir()
    .then((dir) => bridge.path.join(dir, 'Orvex', 'SaveData', '1.X'))
  scenarioRoot.catch((error) => console.warn('scenario save data path not resolved:', error))
  // Loads may overlap (an import's reload, the product's end); only the latest one started is shown.
  let loadGeneration = 0

  async function readScenarioFile(path) {
    const started = performance.now()
    const bytes = await bridge.fs.readBinaryFile(path)
    const text = decodeScenarioText(bytes)
    console.log('Execution time for path ' + path + ': ' + (performance.now() - started) + ' ms')
    if (text === null) console.error('unknown file encoding')
    return text
  }

  // One scenario folder. The product names its items after the folder ("<id>.json") and
  // "ScenarioSaveData"; the listing comes in the file system's order, which on this platform says
  // nothing about which of the two comes first, so they are picked by name, and by position only when
  // a folder lacks the usual names. Answers the entry with its listing, or a reason to skip it.
  async function readScenario(item) {
    let listing
    try {
      listing = await bridge.fs.readDir(item.path, { recursive: true })
    } catch (error) {
      return { skip: 'not a readable folder: ' + error }
    }
    const file = listing.find((e) => e.name === item.name + '.json' && !e.children) ?? listing[0]
    if (!file) return { skip: 'empty folder' }
    if (file.children) return { skip: 'no scenario file' }
    let text
    try {
      text = await readScenarioFile(file.path)
    } catch (error) {
      return { skip: 'scenario file not readable: ' + error }
    }
    if (text === null) {
      console.error('reading scenario file failed!')
      return { skip: 'unknown file encoding' }
    }
    let data
    try {
      data = JSON.parse(text)
    } catch (error) {
      return { skip: 'scenario file is no JSON: ' + error.message }
    }
    if (!data || typeof data !== 'object') return { skip: 'scenario file holds no record' }
    const saveFolder =
      listing.find((e) => e.name === SAVE_DATA_FOLDER && e.children) ??
      (listing[1] !== file && listing[1]?.children ? listing[1] : undefined)
    return {
      listing,
      saveFolder,
      entry: {
        id: item.name,
        version: data.ProjectVersion,
        name: data.ScenarioName,
        description: data.Description,
        category: data.Category,
        path: item.path,
        timestamp: data.TimeStamp,
        saveData: [],
      },
    }
  }

  async function loadScenarioData() {
    try {
      await loadScenarios()
    } catch (error) {
      console.warn('scenarios not loaded:', error)
    }
  }

  async function loadScenarios() {
    const generation = ++loadGeneration
    const root = await scenarioRoot
    console.log('scenarioPath', root)
    if (!(await bridge.fs.exists(root))) {
      console.error('scenario save data path missing')
      return
    }
    let items
    try {
      items = await bridge.fs.readDir(root)
    } catch (error) {
      console.warn('scenario save data path not readable:', error)
      return
    }
    const found = []
    const seenCategories = []
    for (const item of items) {
      // A link is no scenario folder of the product's; listing through it could list a whole tree.
      if (item.isSymlink) {
        console.warn('scenario skipped:', item.path, 'a link, not followed')
        continue
      }
      const read = await readScenario(item)
      // One broken scenario is left out; the others are still listed.
      if (read.skip) {
        console.warn('scenario skipped:', item.path, read.skip)
        continue
      }
      const { entry, listing, saveFolder } = read
      if (hiddenCategories.has(entry.category)) continue
      if (!seenCategories.includes(entry.category)) seenCategories.push(entry.category)
      if (!saveFolder) console.warn('no save data found for:', item, ',dir:', listing)
      else entry.saveData = saveFolder.children.map((child) => ({ name: child.name }))
      found.push(entry)
    }
    if (generation !== loadGeneration) return
    scenarios.value = found
    categories.value = seenCategories
    console.log('all loaded scenarios:', scenarios.value)
    console.log('all detected categories:', categories.value)
    keepListedSelection()
  }

  // After a load the selection holds only what is listed (the product may have deleted or changed
  // scenarios meanwhile), each with its new entry, and the boxes hear how it stands now.
  function keepListedSelection() {
    if (selectedScenarios.value.length === 0) return
    const byId = new Map(scenarios.value.map((s) => [s.id, s]))
    selectedScenarios.value = selectedScenarios.value
      .filter((s) => byId.has(s.scenario.id))
      .map((s) => ({ ...s, scenario: byId.get(s.scenario.id) }))
    if (selectedScenarios.value.length === 0) return
    events().selectedAllScenarios(allSelected())
    for (const category of categories.value) events().selectedAllScenariosFromCategory(category, categorySelected(category))
  }

  const countOf = (list, category) => list.filter((s) => s.category === category).length
  const allSelected = () => scenarios.value.length > 0 && scenarios.value.length === selectedScenarios.value.length
  function categorySelected(category) {
    const overall = countOf(scenarios.value, category)
    const selected = countOf(
      selectedScenarios.value.map((s) => s.scenario),
      category,
    )
    console.log('overall', overall, ' | selected:', selected)
    return overall === selected
  }

  function selectScenario(scenario, select) {
    if (select) {
      if (!scenarioIsSelected(scenario)) selectedScenarios.value.push({ scenario, saveData: [] })
    } else {
      selectedScenarios.value = selectedScenarios.value.filter((s) => s.scenario.id !== scenario.id)
    }
    events().selectedAllScenarios(allSelected())
    console.log('selected array:', selectedScenarios.value)
    events().selectedAllScenariosFromCategory(scenario.category, categorySelected(scenario.category))
  }

  function scenarioIsSelected(scenario) {
    return selectedScenarios.value.some((s) => s.scenario.id === scenario.id)
  }

  function selectAllScenarios(select = true) {
    console.log('select all scenarios:', select)
    for (const scenario of [...scenarios.value]) selectScenario(scenario, select)
  }

  function selectScenariosFromCategory(category, select = true) {
    console.log('select all scenarios from category:', category, select)
    for (const scenario of scenarios.value.filter((s) => s.category === category)) selectScenario(scenario, select)
  }

  function resetSelection() {
    selectedScenarios.value = []
    console.log('reset scenario selection:', selectedScenarios.value)
  }

  async function exportScenarios() {
    console.log('export scenarios')
    const selection = [...selectedScenarios.value]
    const n = selection.length
    if (n === 0) return
    const one = n === 1
    const answer = await dialogs().defaultOptionsDialog(
      'Möchtest du die ' +
        (one ? 'ausgewählte Lage' : 'ausgewählten Lagen') +
        '  inklusiver der erstellten Speicherstände exportieren? Oder möchtest du nur die ' +
        (one ? 'Lage' : 'Lagen') +
        ' exportieren?',
      ['Mit Speicherständen', one ? 'Nur Lage' : 'Nur Lagen'],
      (one ? 'Lage' : 'Lagen') + ' exportieren',
    )
    let withSaveData
    if (answer?.value === 'Mit Speicherständen') {
      console.log('Export scenarios with save data')
      withSaveData = true
    } else if (answer?.value === 'Nur Lage' || answer?.value === 'Nur Lagen') {
      console.log('Export scenarios without save data')
      withSaveData = false
    } else {
      return
    }
    const target = await bridge.dialog.open({ directory: true, multiple: false })
    console.log('selected directory for exporting scenario files:', target)
    if (typeof target !== 'string' || target === '') return
    for (const selected of selection) {
      console.log('export scenario:', selected)
      bridge
        .invoke('zip_directory', {
          filePath: selected.scenario.path,
          scenarioFileName: selected.scenario.id + '.json',
          target,
          withSaveData,
          scenarioName: selected.scenario.name,
        })
        .catch(() => {})
    }
  }

  // Unpacks one archive into the scenario root; an existing scenario is asked about through
  // "file-already-exists".
  async function unpack(source) {
    console.log('import scenario with path:', source)
    return bridge.invoke('unzip_directory', { source, target: await scenarioRoot, replace: false })
  }

  async function reloadAfter(calls) {
    for (const result of await Promise.allSettled(calls)) {
      if (result.status === 'rejected') console.warn('scenario operation failed:', result.reason)
    }
    resetSelection()
    await loadScenarioData()
  }

  async function importScenarios() {
    const answer = await bridge.dialog.open({
      multiple: true,
      filters: [{ name: 'orvex-file', extensions: [SCENARIO_EXTENSION] }],
    })
    if (!Array.isArray(answer)) {
      console.error('Import Scenario: Non valid Selection')
      return
    }
    await reloadAfter(answer.map((path) => unpack(path)))
  }

  async function importScenariosFromList(paths) {
    console.log('import scenarios from paths:', paths)
    const calls = []
    for (const path of paths) {
      if (!(await bridge.fs.exists(path))) {
        console.error('path not found:', path)
        return
      }
      let extension
      try {
        extension = await bridge.path.extname(await bridge.path.join(path))
      } catch {
        // A path without an extension ends the import here.
        return
      }
      if (extension !== SCENARIO_EXTENSION) {
        console.warn('not a valid file format for path:', path, ', is:', extension)
        continue
      }
      console.log('valid file type')
      calls.push(unpack(path))
    }
    await reloadAfter(calls)
  }

  async function deleteScenarios() {
    console.log('delete scenarios called', selectedScenarios.value)
    const selection = [...selectedScenarios.value]
    const n = selection.length
    if (n === 0) return
    const many = n > 1
    const answer = await dialogs().customConfirmAskDialog(
      'Möchtest du ' + (many ? n + ' Lagen' : 'diese Lage') + ' löschen?',
      'Löschen',
      'Abbrechen',
      (many ? n + ' Lagen' : 'Lage') + ' löschen',
    )
    if (answer !== DialogResponse.ACCEPTED) return
    await reloadAfter(selection.map((s) => bridge.invoke('delete_path_recursive', { path: s.scenario.path })))
  }

  function onFileDrop(payload) {
    if (!useUserStore(pinia).isAuthenticated) {
      console.warn('Failed during scenario import via drag and drop -> Not logged in!')
      return
    }
    if (Array.isArray(payload)) {
      console.log('is array')
      importScenariosFromList(payload).catch((error) => console.warn('scenario import via drag and drop failed:', error))
    } else {
      console.log("isn't an array")
    }
  }

  async function onFileAlreadyExists(payload) {
    console.log('received event file-already-exists: ', payload)
    const answer = await dialogs().defaultAskDialog(
      'Diese Lage ist bereits vorhanden, möchtest du sie durch die Datei ' + payload?.source + ' ersetzen?',
      'Lage überschreiben',
    )
    console.log('confirmation response:', answer)
    if (answer === DialogResponse.CANCELED || answer === DialogResponse.DISMISSED) return
    bridge.invoke('unzip_directory', { source: payload?.source, target: payload?.target, replace: true }).catch(() => {})
  }

  // The listeners stand before the first load, so that a scenario folder that cannot be read leaves
  // the drop import and the overwrite question working.
  bridge.listen(EVENTS.fileAlreadyExists, onFileAlreadyExists)
  bridge.listen(EVENTS.fileDrop, onFileDrop)
  loadScenarioData()

  return {
    scenarios,
    categories,
    selectedScenarios,
    loadScenarioData,
    selectScenario,
    scenarioIsSelected,
    selectAllScenarios,
    selectScenariosFromCategory,
    resetSelection,
    exportScenarios,
    importScenarios,
    importScenariosFromList,
    deleteScenarios,
  }
})
