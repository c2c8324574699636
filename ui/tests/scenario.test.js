// The scenario store and page over an in-memory scenario root: reading scenario files in their
// encodings, listing by category, selection signals, the arguments of export, import, drop and
// delete, the overwrite question.
import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { bootInterface, logged, testConfig, until } from './helpers.js'
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { mountTree, realFolders, utf16le, utf8 } from './fs-tree.js'
import { createFakeShell } from '../src/bridge/fake.js'
import { EVENTS } from '../src/bridge/commands.js'
import { ORVEX } from '../src/context.js'
import { useScenarioStore, decodeScenarioText } from '../src/stores/scenario.js'
import { useDialogStore, DialogResponse } from '../src/stores/dialog.js'
import { useUserStore } from '../src/stores/user.js'
import ScenarioPage from '../src/pages/ScenarioPage.vue'

const ROOT = '/home/tester/.local/share/Orvex/SaveData/1.X'
const R = DialogResponse
const named = (response) => Object.keys(R).find((k) => R[k] === response)

const scenarioFile = ({ name, category, version = '1.9.3', description = '', ts = 1_700_000_000 }) =>
  JSON.stringify({ ProjectVersion: version, ScenarioName: name, Description: description, Category: category, TimeStamp: ts })
// A scenario folder as the product writes it.
const folder = (id, fields, saves = []) => ({
  [id + '.json']: scenarioFile(fields),
  ScenarioSaveData: Object.fromEntries(saves.map((s) => [s, '{}'])),
})

let ui, page
afterEach(() => {
  page?.unmount()
  page = null
  ui?.unmount()
})

/** The interface on a fake shell whose scenario root holds `tree` (none when `tree` is null). */
async function setup(tree, { commands = {}, loggedIn = true } = {}) {
  localStorage.setItem('send-error-reports', 'false')
  const calls = { zip_directory: [], unzip_directory: [], delete_path_recursive: [] }
  const record = (cmd) => (args, shell) => {
    calls[cmd].push(args)
    return commands[cmd] ? commands[cmd](args, shell) : null
  }
  const shell = createFakeShell({
    commands: Object.fromEntries(Object.keys(calls).map((cmd) => [cmd, record(cmd)])),
  })
  const fs = mountTree(shell, tree === null ? '/elsewhere' : ROOT, tree ?? {})
  ui = await bootInterface({ shell, path: '/nowhere' })
  useUserStore(ui.pinia).isAuthenticated = loggedIn
  const store = useScenarioStore(ui.pinia)
  await until(() => loads() >= 1 || logged('error').includes('scenario save data path missing'), 'the first load')
  return { shell, fs, store, calls, dialogs: useDialogStore(ui.pinia) }
}
const loads = () => logged('log').filter((l) => l.startsWith('all loaded scenarios:')).length

function mountPage() {
  page = mount(ScenarioPage, { global: { plugins: [ui.pinia], provide: { [ORVEX]: ui.context } } })
  return page
}

/** Waits for the dialog, answers it, answers the request that was shown. */
async function answer(dialogs, response) {
  await until(() => dialogs.currentDialog, 'a dialog')
  const request = { ...dialogs.currentDialog }
  dialogs.setResponseOfCurrentDialog(response)
  return request
}

describe('scenario files', () => {
  it.each([
    ['UTF-8', utf8('{"a":"Übung"}'), '{"a":"Übung"}'],
    ['UTF-16 little-endian behind its byte-order mark', utf16le('{"a":"Übung"}'), '{"a":"Übung"}'],
    ['UTF-8 behind a byte-order mark', utf8('{"a":1}', { bom: true }), '{"a":1}'],
    ['line breaks, each run one blank', utf8('{\r\n\r\n"a":\n1\r}'), '{ "a": 1 }'],
    ['a leading blank', utf8(' {"a":1}'), null],
    ['an empty file', new Uint8Array(0), null],
  ])('%s', (_name, bytes, text) => {
    expect(decodeScenarioText(bytes)).toBe(text)
  })

  it('lists each readable scenario folder, skips broken ones and hidden categories, finds save data by name', async () => {
    const { shell, store } = await setup({
      Brand: {
        'Brand.json': '{"ProjectVersion":"1.9.3","ScenarioName":"Brand im Keller","Description":"Zeile eins\r\nZeile zwei","Category":"Brand","TimeStamp":1700000000}',
        ScenarioSaveData: { 's1.json': '{}', 's2.json': '{}' },
      },
      // The save-data folder lists first.
      Zug: { ScenarioSaveData: { 'z.json': '{}' }, 'Zug.json': utf16le(scenarioFile({ name: 'Übung Zug', category: 'Technische Hilfe' })) },
      Grund: folder('Grund', { name: 'Grundlage', category: 'Basis' }),
      Partner: folder('Partner', { name: 'Partnerlage', category: testConfig.hiddenPartnerCategories[0] }),
      Drohne: folder('Drohne', { name: 'Drohnenlage', category: testConfig.hiddenPartnerCategories[1] }),
      Kaputt: { 'Kaputt.json': utf8(' ' + scenarioFile({ name: 'x', category: 'Brand' })) },
      KeinJson: { 'KeinJson.json': '{"ScenarioName": ' },
      'notiz.txt': 'keine Lage',
      Leer: {},
      NurOrdner: { Sub: {} },
      Bom: { 'Bom.json': utf8(scenarioFile({ name: 'Mit BOM', category: 'Brand' }), { bom: true }) },
      Ohne: { 'Ohne.json': scenarioFile({ name: 'Ohne Speicher', category: 'Technische Hilfe', ts: 5 }) },
    })
    expect(store.scenarios.map((s) => [s.id, s.name, s.category, s.saveData.map((d) => d.name)])).toEqual([
      ['Brand', 'Brand im Keller', 'Brand', ['s1.json', 's2.json']],
      ['Zug', 'Übung Zug', 'Technische Hilfe', ['z.json']],
      ['Bom', 'Mit BOM', 'Brand', []],
      ['Ohne', 'Ohne Speicher', 'Technische Hilfe', []],
    ])
    expect(store.scenarios[0]).toEqual({
      id: 'Brand',
      version: '1.9.3',
      name: 'Brand im Keller',
      description: 'Zeile eins Zeile zwei',
      category: 'Brand',
      path: ROOT + '/Brand',
      timestamp: 1_700_000_000,
      saveData: [{ name: 's1.json' }, { name: 's2.json' }],
    })
    expect(store.categories).toEqual(['Brand', 'Technische Hilfe'])
    expect(logged('error')).toEqual(['unknown file encoding', 'reading scenario file failed!'])
    expect(logged('warn').filter((l) => l.startsWith('no save data found for:'))).toHaveLength(2)
    expect(logged('log')).toContain('scenarioPath,' + ROOT)
    expect(logged('log').some((l) => new RegExp(`^Execution time for path ${ROOT}/Zug/Zug\\.json: [\\d.]+ ms$`).test(l))).toBe(true)
    // Neither the broken folders nor a missing root leave the drop import or the question unheard.
    expect(shell.listenerCount(EVENTS.fileDrop)).toBe(1)
    expect(shell.listenerCount(EVENTS.fileAlreadyExists)).toBe(1)
  })

  it('without a scenario root: an error line, no scenarios, the page says so', async () => {
    const { store } = await setup(null)
    expect(logged('error')).toEqual(['scenario save data path missing'])
    expect(store.scenarios).toEqual([])
    mountPage()
    expect(page.text()).toContain('Keine Lagen gefunden.')
  })

  it('a link in a real scenario root is skipped as a link, never listed through', async () => {
    const local = mkdtempSync(join(tmpdir(), 'orvex-scenarios-'))
    try {
      const root = join(local, 'Orvex', 'SaveData', '1.X')
      mkdirSync(join(root, 'Brand', 'ScenarioSaveData'), { recursive: true })
      writeFileSync(join(root, 'Brand', 'Brand.json'), scenarioFile({ name: 'Brand im Keller', category: 'Brand' }))
      symlinkSync('/usr', join(root, 'usr'))
      symlinkSync(join(root, 'Brand'), join(root, 'Zweitname'))
      localStorage.setItem('send-error-reports', 'false')
      const shell = await realFolders(createFakeShell())
      shell.path.localDataDir = () => Promise.resolve(local)
      ui = await bootInterface({ shell, path: '/nowhere' })
      const store = useScenarioStore(ui.pinia)
      await until(() => loads() >= 1, 'the first load')
      expect(store.scenarios.map((s) => [s.id, s.path])).toEqual([['Brand', join(root, 'Brand')]])
      expect(shell.fs.readDirCalls.filter((p) => p !== root && p !== join(root, 'Brand'))).toEqual([])
      expect(logged('warn').filter((l) => l.startsWith('scenario skipped:')).sort()).toEqual(
        ['usr', 'Zweitname'].map((name) => `scenario skipped:,${join(root, name)},a link, not followed`).sort(),
      )
    } finally {
      rmSync(local, { recursive: true, force: true })
    }
  })

  it('a root that vanished keeps the list loaded before', async () => {
    const { fs, store } = await setup({ Brand: folder('Brand', { name: 'B', category: 'Brand' }) })
    fs.remove(ROOT)
    await store.loadScenarioData()
    expect(logged('error')).toEqual(['scenario save data path missing'])
    expect(store.scenarios.map((s) => s.id)).toEqual(['Brand'])
  })
})

describe('reloads', () => {
  it('only the latest of two overlapping loads is shown', async () => {
    const { shell, fs, store } = await setup({ A: folder('A', { name: 'A', category: 'Brand' }) })
    // The first load's root listing (the folder as it was then) is answered only after a second
    // load has listed the folder with a new scenario in it.
    const readDir = shell.fs.readDir
    const stale = await readDir(ROOT)
    let release
    const held = new Promise((resolve) => (release = resolve))
    shell.fs.readDir = () => {
      shell.fs.readDir = readDir
      return held.then(() => stale)
    }
    const first = store.loadScenarioData()
    await until(() => shell.fs.readDir === readDir, 'the first load at the root listing')
    fs.put(ROOT + '/N', folder('N', { name: 'N', category: 'Wald' }))
    await store.loadScenarioData()
    expect(store.scenarios.map((s) => s.id)).toEqual(['A', 'N'])
    release()
    await first
    expect(store.scenarios.map((s) => s.id)).toEqual(['A', 'N'])
    expect(store.categories).toEqual(['Brand', 'Wald'])
  })

  it('after the reload at the product end the selection holds only listed scenarios', async () => {
    const ids = ['A', 'B', 'C']
    const { store, fs, calls, dialogs } = await setup(
      Object.fromEntries(ids.map((id) => [id, folder(id, { name: id, category: 'Brand' })])),
      { commands: { delete_path_recursive: ({ path }) => fs.remove(path) } },
    )
    mountPage()
    const selectAll = () => page.find('[role="checkbox"][title="Alle Lagen auswählen"]')
    await selectAll().trigger('click')
    expect(store.selectedScenarios).toHaveLength(3)
    // Inside the product: one scenario deleted, one renamed; then the product ends.
    fs.remove(ROOT + '/B')
    fs.put(ROOT + '/C', folder('C', { name: 'C neu', category: 'Brand' }))
    await store.loadScenarioData()
    await flushPromises()
    expect(store.selectedScenarios.map((s) => [s.scenario.id, s.scenario.name])).toEqual([['A', 'A'], ['C', 'C neu']])
    expect(selectAll().attributes('aria-checked')).toBe('true')
    // A scenario the product added is not selected: "all" no longer holds.
    fs.put(ROOT + '/D', folder('D', { name: 'D', category: 'Brand' }))
    await store.loadScenarioData()
    await flushPromises()
    expect(selectAll().attributes('aria-checked')).toBe('false')
    expect(page.find(`[role="checkbox"][title="Alle Lagen der Kategorie 'Brand' auswählen"]`).attributes('aria-checked')).toBe('false')

    const done = store.deleteScenarios()
    const request = await answer(dialogs, R.ACCEPTED)
    await done
    expect(request.message).toBe('Möchtest du 2 Lagen löschen?')
    expect(calls.delete_path_recursive).toEqual([{ path: ROOT + '/A' }, { path: ROOT + '/C' }])
  })

  it('"Alle Lagen auswählen" with no scenarios leaves the box unticked', async () => {
    await setup({})
    mountPage()
    const selectAll = () => page.find('[role="checkbox"][title="Alle Lagen auswählen"]')
    await selectAll().trigger('click')
    expect(selectAll().attributes('aria-checked')).toBe('false')
  })

  it('without a local data folder, loads and imports fail with a warning, never silently', async () => {
    localStorage.setItem('send-error-reports', 'false')
    const shell = createFakeShell()
    const fs = mountTree(shell, ROOT, {})
    fs.put('/drops/a.orvex', 'zip')
    shell.path.localDataDir = () => Promise.reject('no local data folder')
    ui = await bootInterface({ shell, path: '/nowhere' })
    useUserStore(ui.pinia).isAuthenticated = true
    const store = useScenarioStore(ui.pinia)
    const warned = () => logged('warn').filter((l) => l.includes('no local data folder'))
    await until(() => warned().length >= 1, 'the failed first load')
    shell.emit(EVENTS.fileDrop, ['/drops/a.orvex'])
    await until(() => warned().length >= 3, 'the failed drop import and its reload')
    shell.dialog.open = () => Promise.resolve(['/drops/a.orvex'])
    await store.importScenarios()
    expect(warned().length).toBeGreaterThanOrEqual(5)
    // Warnings only: no error line, so no error report goes out for it.
    expect(logged('error')).toEqual([])
    expect(shell.callsOf('unzip_directory')).toEqual([])
  })
})

describe('scenario page', () => {
  const boxTitled = (title) => page.find(`[role="checkbox"][title="${title}"]`)
  const ticked = (el) => el.attributes('aria-checked') === 'true'
  const elementBoxes = () => page.findAll('.scenario-element [role="checkbox"]')

  it('ticks a category, clears the category and select-all boxes through the signals when one is unticked', async () => {
    await setup({
      A: folder('A', { name: 'Alpha', category: 'Brand' }),
      B: folder('B', { name: 'Beta', category: 'Brand' }),
      C: folder('C', { name: 'Gamma', category: 'Wald' }),
    })
    mountPage()
    await boxTitled("Alle Lagen der Kategorie 'Brand' auswählen").trigger('click')
    expect(elementBoxes().map(ticked)).toEqual([true, true, false])
    expect(ticked(boxTitled("Alle Lagen der Kategorie 'Brand' auswählen"))).toBe(true)
    expect(ticked(boxTitled('Alle Lagen auswählen'))).toBe(false)

    await boxTitled('Alle Lagen auswählen').trigger('click')
    expect(elementBoxes().map(ticked)).toEqual([true, true, true])
    expect(ticked(boxTitled("Alle Lagen der Kategorie 'Wald' auswählen"))).toBe(true)

    await elementBoxes()[0].trigger('click')
    expect(ticked(boxTitled("Alle Lagen der Kategorie 'Brand' auswählen"))).toBe(false)
    expect(ticked(boxTitled('Alle Lagen auswählen'))).toBe(false)
    expect(ticked(boxTitled("Alle Lagen der Kategorie 'Wald' auswählen"))).toBe(true)
    expect(useScenarioStore(ui.pinia).selectedScenarios.map((s) => s.scenario.id)).toEqual(['B', 'C'])
    expect(logged('log')).toContain('Event: selectedAllScenariosFromCategory | category:,Brand, | state:,false')

    // A reset (as after an import or a deletion) clears every box.
    await boxTitled('Alle Lagen auswählen').trigger('click')
    useScenarioStore(ui.pinia).resetSelection()
    await flushPromises()
    expect(page.findAll('[role="checkbox"]').map(ticked)).toEqual([false, false, false, false, false, false])
  })

  it('sorts categories and names by code units, cuts long titles, shows details and save data', async () => {
    const long = 'K'.repeat(80)
    await setup({
      a: folder('a', { name: 'zweite', category: 'brand' }),
      b: folder('b', { name: 'Erste', category: 'brand', description: 'Rauch im Treppenhaus', ts: 1_700_000_000 }, ['Stand 1.json', 'Stand 2.json']),
      c: folder('c', { name: 'x', category: 'Äste' }),
      d: folder('d', { name: 'y', category: 'Zug' }),
      e: folder('e', { name: 'z', category: long }),
    })
    mountPage()
    const titles = page.findAll('.category-title')
    expect(titles.map((t) => t.text())).toEqual([long.slice(0, 75) + '...', 'Zug', 'brand', 'Äste'])
    expect(titles[0].attributes('title')).toBe(long)
    const brand = page.findAll('.scenario-category')[2]
    expect(brand.findAll('.scenario-name').map((n) => n.text())).toEqual(['Erste', 'zweite'])
    expect(brand.find('.scenario-version').attributes('title')).toBe(
      'Diese Lage ist in der Orvex-Version 1.9.3 erstellt. In neueren Versionen kann es zu Problemen kommen.',
    )

    const details = brand.find('.scenario-details-button')
    expect(details.attributes('title')).toBe('Lagen Details anzeigen')
    await details.trigger('click')
    expect(details.attributes('title')).toBe('Lagen Details ausblenden')
    const text = brand.find('.scenario-details').text()
    expect(text).toContain('Beschreibung: Rauch im Treppenhaus')
    expect(text).toContain('Letzte Aktualisierung: ' + new Date(1_700_000_000_000).toLocaleString('de-DE'))
    expect(text).toContain('Speicherstände:')
    expect(brand.find('.scenario-details').findAll('span.text-gray-300').map((s) => s.text())).toEqual(['Stand 1', 'Stand 2'])

    const toggle = brand.find('.category-toggle')
    await toggle.trigger('click')
    expect(toggle.attributes('title')).toBe('Kategorie anzeigen')
    expect(brand.findAll('.scenario-element')).toHaveLength(0)
  })
})

describe('export', () => {
  const tree = () => ({
    Brand: folder('Brand', { name: 'Brand im Keller', category: 'Brand' }),
    Zug: folder('Zug', { name: 'Übung Zug', category: 'Brand' }),
  })

  it.each([
    { pick: ['Brand', 'Zug'], option: 'Mit Speicherständen', withSaveData: true },
    { pick: ['Zug'], option: 'Nur Lage', withSaveData: false },
  ])('$pick with "$option" packs each selection', async ({ pick, option, withSaveData }) => {
    const { shell, store, calls, dialogs } = await setup(tree())
    for (const id of pick) store.selectScenario(store.scenarios.find((s) => s.id === id), true)
    const folders = []
    shell.dialog.open = (options) => (folders.push(options), Promise.resolve('/home/tester/Exporte'))
    const done = store.exportScenarios()
    const one = pick.length === 1
    const request = await answer(dialogs, { response: R.OPTION, value: option })
    await done
    expect(request.message).toBe(
      one
        ? 'Möchtest du die ausgewählte Lage  inklusiver der erstellten Speicherstände exportieren? Oder möchtest du nur die Lage exportieren?'
        : 'Möchtest du die ausgewählten Lagen  inklusiver der erstellten Speicherstände exportieren? Oder möchtest du nur die Lagen exportieren?',
    )
    expect(request.options).toEqual(['Mit Speicherständen', one ? 'Nur Lage' : 'Nur Lagen'])
    expect(request.title).toBe(one ? 'Lage exportieren' : 'Lagen exportieren')
    expect(folders).toEqual([{ directory: true, multiple: false }])
    expect(calls.zip_directory).toEqual(
      pick.map((id) => {
        const s = store.scenarios.find((e) => e.id === id)
        return { filePath: ROOT + '/' + id, scenarioFileName: id + '.json', target: '/home/tester/Exporte', withSaveData, scenarioName: s.name }
      }),
    )
    // An export keeps the selection and reloads nothing.
    expect(store.selectedScenarios).toHaveLength(pick.length)
    expect(loads()).toBe(1)
  })

  it.each([
    { what: 'the question dismissed', response: R.DISMISSED, folder: '/x', asked: false },
    { what: 'the folder choice cancelled', response: { response: R.OPTION, value: 'Nur Lagen' }, folder: null, asked: true },
  ])('exports nothing with $what', async ({ response, folder: chosen, asked }) => {
    const { shell, store, calls, dialogs } = await setup(tree())
    store.selectAllScenarios()
    let opened = false
    shell.dialog.open = () => ((opened = true), Promise.resolve(chosen))
    const done = store.exportScenarios()
    await answer(dialogs, response)
    await done
    expect(opened).toBe(asked)
    expect(calls.zip_directory).toEqual([])
  })
})

describe('import', () => {
  it('unpacks every chosen archive into the root, reloads once all have answered', async () => {
    let release
    const held = new Promise((resolve) => (release = resolve))
    const { shell, store, calls, fs } = await setup(
      { Brand: folder('Brand', { name: 'B', category: 'Brand' }) },
      {
        commands: {
          // The first archive lands at once, the second one's answer is held.
          unzip_directory: ({ source }) => {
            if (source.endsWith('neu.orvex')) return fs.put(ROOT + '/Neu', folder('Neu', { name: 'Neu', category: 'Wald' }))
            return held
          },
        },
      },
    )
    store.selectAllScenarios()
    let options
    shell.dialog.open = (o) => ((options = o), Promise.resolve(['/dl/neu.orvex', '/dl/zweite.orvex']))
    const done = store.importScenarios()
    await until(() => calls.unzip_directory.length === 2, 'both unpack calls')
    expect(options).toEqual({ multiple: true, filters: [{ name: 'orvex-file', extensions: ['orvex'] }] })
    expect(calls.unzip_directory).toEqual([
      { source: '/dl/neu.orvex', target: ROOT, replace: false },
      { source: '/dl/zweite.orvex', target: ROOT, replace: false },
    ])
    await flushPromises()
    expect(loads()).toBe(1)
    release(null)
    await done
    expect(loads()).toBe(2)
    expect(store.scenarios.map((s) => s.id)).toEqual(['Brand', 'Neu'])
    expect(store.selectedScenarios).toEqual([])
  })

  it('a cancelled file dialog imports nothing and says so', async () => {
    const { store, calls } = await setup({})
    await store.importScenarios()
    expect(calls.unzip_directory).toEqual([])
    expect(logged('error')).toContain('Import Scenario: Non valid Selection')
  })
})

describe('dropped files', () => {
  const drops = { 'a.orvex': 'zip', 'B.ORVEX': 'zip', 'c.txt': 'text', noext: 'x', 'd.orvex': 'zip' }
  it.each([
    { what: 'logged out', loggedIn: false, payload: ['/drops/a.orvex'], unzipped: [], reload: false, line: ['warn', 'Failed during scenario import via drag and drop -> Not logged in!'] },
    { what: 'no list', payload: '/drops/a.orvex', unzipped: [], reload: false, line: ['log', "isn't an array"] },
    { what: 'other extensions', payload: ['/drops/a.orvex', '/drops/B.ORVEX', '/drops/c.txt'], unzipped: ['/drops/a.orvex'], reload: true, line: ['warn', 'not a valid file format for path:,/drops/B.ORVEX,, is:,ORVEX'] },
    { what: 'a missing path', payload: ['/drops/a.orvex', '/drops/fehlt.orvex', '/drops/d.orvex'], unzipped: ['/drops/a.orvex'], reload: false, line: ['error', 'path not found:,/drops/fehlt.orvex'] },
    { what: 'a path without extension', payload: ['/drops/noext', '/drops/a.orvex'], unzipped: [], reload: false, line: null },
  ])('$what', async ({ loggedIn = true, payload, unzipped, reload, line }) => {
    const { shell, calls, fs } = await setup({}, { loggedIn })
    for (const [name, content] of Object.entries(drops)) fs.put('/drops/' + name, content)
    shell.emit(EVENTS.fileDrop, payload)
    await until(() => calls.unzip_directory.length === unzipped.length && (!reload || loads() === 2), 'the drop import')
    await flushPromises()
    expect(calls.unzip_directory.map((c) => c.source)).toEqual(unzipped)
    expect(loads()).toBe(reload ? 2 : 1)
    if (line) expect(logged(line[0])).toContain(line[1])
  })

  it('works while the start page is shown', async () => {
    localStorage.setItem('send-error-reports', 'false')
    const shell = createFakeShell()
    const fs = mountTree(shell, ROOT, {})
    fs.put('/drops/a.orvex', 'zip')
    ui = await bootInterface({ shell, path: '/', mount: true })
    useUserStore(ui.pinia).isAuthenticated = true
    shell.emit(EVENTS.fileDrop, ['/drops/a.orvex'])
    await until(() => shell.callsOf('unzip_directory').length === 1, 'the unpack call')
    expect(shell.callsOf('unzip_directory')).toEqual([{ source: '/drops/a.orvex', target: ROOT, replace: false }])
  })
})

describe('existing scenario question', () => {
  it.each([
    { response: R.ACCEPTED, replaced: true },
    { response: R.CANCELED, replaced: false },
    { response: R.DISMISSED, replaced: false },
  ].map((c) => ({ ...c, name: named(c.response) })))('answered $name: replaced $replaced, no reload', async ({ response, replaced }) => {
    const { shell, calls, dialogs } = await setup({})
    shell.emit(EVENTS.fileAlreadyExists, { source: '/dl/Brand.orvex', target: ROOT })
    const request = await answer(dialogs, response)
    expect(request.title).toBe('Lage überschreiben')
    expect(request.message).toBe('Diese Lage ist bereits vorhanden, möchtest du sie durch die Datei /dl/Brand.orvex ersetzen?')
    await until(() => logged('log').some((l) => l.startsWith('confirmation response:')), 'the answer')
    await flushPromises()
    expect(calls.unzip_directory).toEqual(replaced ? [{ source: '/dl/Brand.orvex', target: ROOT, replace: true }] : [])
    expect(loads()).toBe(1)
  })
})

describe('delete', () => {
  it.each([
    { pick: ['A', 'B', 'C'], response: R.ACCEPTED, message: 'Möchtest du 3 Lagen löschen?', title: '3 Lagen löschen', left: ['D'] },
    { pick: ['B'], response: R.ACCEPTED, message: 'Möchtest du diese Lage löschen?', title: 'Lage löschen', left: ['A', 'C', 'D'] },
    { pick: ['B'], response: R.CANCELED, message: 'Möchtest du diese Lage löschen?', title: 'Lage löschen', left: ['A', 'B', 'C', 'D'] },
    { pick: ['A', 'C'], response: R.DISMISSED, message: 'Möchtest du 2 Lagen löschen?', title: '2 Lagen löschen', left: ['A', 'B', 'C', 'D'] },
  ].map((c) => ({ ...c, name: named(c.response) })))('$pick answered $name', async ({ pick, response, message, title, left }) => {
    const { store, calls, dialogs, fs } = await setup(
      Object.fromEntries(['A', 'B', 'C', 'D'].map((id) => [id, folder(id, { name: id, category: 'Brand' })])),
      { commands: { delete_path_recursive: ({ path }) => fs.remove(path) } },
    )
    for (const id of pick) store.selectScenario(store.scenarios.find((s) => s.id === id), true)
    const done = store.deleteScenarios()
    const request = await answer(dialogs, response)
    await done
    expect([request.message, request.title, request.confirmText, request.denyText]).toEqual([message, title, 'Löschen', 'Abbrechen'])
    const deleted = response === R.ACCEPTED ? pick : []
    expect(calls.delete_path_recursive).toEqual(deleted.map((id) => ({ path: ROOT + '/' + id })))
    expect(store.scenarios.map((s) => s.id)).toEqual(left)
    expect(store.selectedScenarios).toHaveLength(deleted.length ? 0 : pick.length)
  })
})
