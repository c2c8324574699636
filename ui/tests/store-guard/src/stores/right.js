// A store whose state the other fixture store and the panel reach into.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useRightStore = defineStore('rightStore', () => {
  const flag = ref(false)
  const list = ref([{ n: 1 }])
  const chosen = ref(null)
  function setFlag(value) {
    flag.value = value
  }
  function choose(item) {
    chosen.value = item
  }
  return { flag, list, chosen, setFlag, choose }
})
