// A store that changes the other store's state in each way a store can, and its own.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useRightStore } from './right.js'

export const useLeftStore = defineStore('leftStore', () => {
  const items = ref([{ n: 1 }])
  const right = () => useRightStore()
  const writes = {
    member: () => (right().flag = true),
    nested: () => (right().list[0].n = 2),
    push: () => right().list.push({ n: 3 }),
    patch: () => right().$patch({ flag: true }),
    afterAwait: async () => {
      await Promise.resolve()
      right().flag = true
    },
    // Allowed: through the owner's action, and an object of this store's own that the other holds.
    action: () => right().setFlag(true),
    shared: () => {
      right().choose(items.value[0])
      items.value[0].n = 5
    },
  }
  const write = (how) => writes[how]()
  return { items, write }
})
