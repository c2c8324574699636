import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { bootInterface, logged } from './helpers.js'
import { useDialogStore, DialogResponse } from '../src/stores/dialog.js'

const R = DialogResponse
let ui

beforeEach(async () => {
  vi.useFakeTimers()
  ui = await bootInterface({ path: '/nowhere', mount: true })
})
afterEach(() => {
  ui.unmount()
  vi.useRealTimers()
})

const modal = () => document.getElementById('myModal')
const buttons = () => [...modal().querySelectorAll('button')]
const button = (label) => buttons().find((b) => b.textContent.trim() === label)
const checkbox = () => modal().querySelector('[role="checkbox"]')
async function click(el) {
  el.click()
  await flushPromises()
}
// The dialog functions poll for their answer every 100 ms.
async function settle(promise) {
  await vi.advanceTimersByTimeAsync(100)
  return promise
}

describe('dialog queue', () => {
  it('shows requests last in, first out and answers each caller', async () => {
    const store = useDialogStore(ui.pinia)
    const first = store.defaultInfoDialog('first', 'One')
    const second = store.defaultInfoDialog('second', 'Two')
    const third = store.defaultInfoDialog('third', 'Three')
    await flushPromises()
    const shown = []
    for (let i = 0; i < 3; i++) {
      shown.push(modal().querySelector('p').textContent)
      await click(button('Ok'))
    }
    expect(shown).toEqual(['first', 'third', 'second'])
    expect(modal()).toBeNull()
    expect(await settle(Promise.all([first, second, third]))).toEqual([R.ACCEPTED, R.ACCEPTED, R.ACCEPTED])
  })

  it('answering with no current request only warns', () => {
    useDialogStore(ui.pinia).setResponseOfCurrentDialog(R.ACCEPTED)
    expect(logged('warn')).toContain('tried to set response of current dialog, but none current dialog found!')
  })
})

describe('dialog answers', () => {
  const cases = [
    { name: 'info Ok', open: (s) => s.defaultInfoDialog('m', 't'), press: 'Ok', answer: R.ACCEPTED },
    { name: 'checkable info ticked', open: (s) => s.checkableInfoDialog('m', 'sure', 't'), tick: true, press: 'Ok', answer: R.ACCEPTED_CHECKED },
    { name: 'ask default labels, confirm', open: (s) => s.defaultAskDialog('m', 't'), press: 'Ok', answer: R.ACCEPTED },
    { name: 'ask default labels, deny', open: (s) => s.defaultAskDialog('m', 't'), press: 'Abbrechen', answer: R.CANCELED },
    { name: 'custom ask, deny', open: (s) => s.customConfirmAskDialog('m', 'Ja', 'Nein', 't'), press: 'Nein', answer: R.CANCELED },
    { name: 'checkable ask ticked, deny', open: (s) => s.checkableAskDialog('m', 'sure', 't', 'Ja', 'Nein'), tick: true, press: 'Nein', answer: R.CANCELED_CHECKED },
    { name: 'option', open: (s) => s.defaultOptionsDialog('m', ['A', 'B'], 't'), press: 'B', answer: { response: R.OPTION, value: 'B' } },
    { name: 'checkable option ticked', open: (s) => s.checkableOptionsDialog('m', 'sure', ['A', 'B'], 't'), tick: true, press: 'A', answer: { response: R.OPTION_CHECKED, value: 'A' } },
    { name: 'close cross of an option dialog', open: (s) => s.defaultOptionsDialog('m', ['A'], 't'), close: true, answer: R.DISMISSED },
    { name: 'check without message: box hidden, autoChecked still counts', open: (s) => s.checkableAskDialog('m', '', 't', 'Ja', 'Nein', true), noBox: true, press: 'Ja', answer: R.ACCEPTED_CHECKED },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const pending = c.open(useDialogStore(ui.pinia))
      await flushPromises()
      if (c.noBox) expect(checkbox()).toBeNull()
      if (c.tick) await click(checkbox())
      await click(c.close ? modal().querySelector('#titlebar-close') : button(c.press))
      expect(await settle(pending)).toEqual(c.answer)
    })
  }

  it('the next dialog starts with its own box state, not the tick of the one before', async () => {
    const store = useDialogStore(ui.pinia)
    const first = store.checkableInfoDialog('first', 'sure', 't')
    const second = store.checkableAskDialog('second', 'sure', 't', 'Ja', 'Nein')
    const third = store.checkableAskDialog('third', 'sure', 't', 'Ja', 'Nein', true)
    await flushPromises()
    await click(button('Ok'))
    // Last in, first out: the third comes next, ticked by its own autoChecked.
    expect(modal().querySelector('p').textContent).toBe('third')
    expect(checkbox().getAttribute('aria-checked')).toBe('true')
    await click(button('Ja'))
    expect(modal().querySelector('p').textContent).toBe('second')
    expect(checkbox().getAttribute('aria-checked')).toBe('false')
    await click(button('Ja'))
    expect(await settle(Promise.all([first, second, third]))).toEqual([R.ACCEPTED, R.ACCEPTED, R.ACCEPTED_CHECKED])
  })

  it('keeps a forced confirm disabled until the box is ticked', async () => {
    const pending = useDialogStore(ui.pinia).checkableAskDialog('m', 'sure', 't', 'Ja', 'Nein', false, true)
    await flushPromises()
    expect(button('Ja').disabled).toBe(true)
    await click(checkbox())
    expect(button('Ja').disabled).toBe(false)
    await click(button('Ja'))
    expect(await settle(pending)).toBe(R.ACCEPTED_CHECKED)
  })
})
