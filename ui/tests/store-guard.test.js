// The guard behind every test (setup.js): a write to a store's state from another store's module or
// from a component is reported with the writer and the member, one through the owner's action is not.
import { describe, it, expect } from 'vitest'
import { createApp } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { storeWriteFaults, storeWriteGuard } from '../src/lib/store-guard.js'
import { useLeftStore } from './store-guard/src/stores/left.js'
import { useRightStore } from './store-guard/src/stores/right.js'
import Panel from './store-guard/src/components/Panel.vue'

function guardedPinia() {
  const pinia = createPinia()
  pinia.use(storeWriteGuard())
  createApp({}).use(pinia)
  setActivePinia(pinia)
  return pinia
}

// Taken out, so that the check after each test sees only faults nobody expected.
async function faults() {
  await flushPromises()
  return storeWriteFaults.splice(0).map((f) => f.fault)
}

describe('store write guard', () => {
  it.each([
    { how: 'member', fault: ['stores/left.js writes rightStore.flag'] },
    { how: 'nested', fault: ['stores/left.js writes rightStore.…n'] },
    { how: 'push', fault: ['stores/left.js writes rightStore.…1'] },
    { how: 'patch', fault: ['stores/left.js writes rightStore.flag'] },
    { how: 'afterAwait', fault: ['stores/left.js writes rightStore.flag'] },
    { how: 'action', fault: [] },
    { how: 'shared', fault: [] },
  ])('a store writing the other one by $how: $fault.0', async ({ how, fault }) => {
    guardedPinia()
    useRightStore()
    await useLeftStore().write(how)
    expect(await faults()).toEqual(fault)
  })

  it('reports a component that writes a store, not one that asks its action', async () => {
    const pinia = guardedPinia()
    const panel = mount(Panel, { global: { plugins: [pinia] } })
    await panel.get('#ask').trigger('click')
    expect(await faults()).toEqual([])
    expect(useRightStore().flag).toBe(true)
    await panel.get('#flip').trigger('click')
    expect(await faults()).toEqual(['components/Panel.vue writes rightStore.flag'])
    panel.unmount()
  })
})
