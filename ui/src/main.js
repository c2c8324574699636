import './style.css'
import { createOrvexApp } from './app.js'
import { buildConfig, buildMode } from './config.js'

const { app } = createOrvexApp({ shell: window.__ORVEX__, config: buildConfig, mode: buildMode })
app.mount('#app')
