import './style.css'
import { buildConfig, buildMode } from './config.js'
import { SPLASH_PATH, createSplashApp } from './splash.js'

const options = { shell: window.__ORVEX__, config: buildConfig, mode: buildMode }
if (window.location.pathname === SPLASH_PATH) {
  createSplashApp(options).app.mount('#app')
} else {
  // The whole interface, loaded by the pages that show it: the splash page never parses it.
  import('./app.js').then(
    ({ createOrvexApp }) => createOrvexApp(options).app.mount('#app'),
    (error) => console.error('the interface did not load:', error),
  )
}
