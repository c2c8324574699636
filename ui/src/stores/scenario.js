// The user's scenarios. Listing, import, export and delete come with the scenarios issue.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useScenarioStore = defineStore('scenarioStore', () => {
  const scenarios = ref([])
  const categories = ref([])
  const selectedScenarios = ref([])

  const notYet = async () => undefined

  return {
    scenarios,
    categories,
    selectedScenarios,
    loadScenarioData: notYet,
    selectScenario() {},
    scenarioIsSelected: () => false,
    selectAllScenarios() {},
    selectScenariosFromCategory() {},
    resetSelection() {
      selectedScenarios.value = []
    },
    exportScenarios: notYet,
    importScenarios: notYet,
    importScenariosFromList: notYet,
    deleteScenarios: notYet,
  }
})
