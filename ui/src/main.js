import { createApp, h, ref, onMounted } from 'vue'
import './style.css'

// Placeholder page: proves the bridge answers from both start routes.
const App = {
  setup() {
    const status = ref('…')
    onMounted(async () => {
      try {
        const started = await window.__ORVEX__.invoke('get_startup_value', {})
        status.value = `bridge ok (${location.pathname}, startup ${started})`
      } catch (e) {
        status.value = `bridge error: ${e}`
      }
    })
    return () =>
      h('div', { class: 'flex h-screen items-center justify-center rounded-xl bg-teal-900 text-teal-50', 'data-orvex-drag-region': '' }, [
        h('p', { id: 'bridge-status', class: 'text-lg' }, status.value),
      ])
  },
}
createApp(App).mount('#app')
