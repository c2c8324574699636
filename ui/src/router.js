// Routes by path (browser history, base "/"). No guards, no redirects, no catch-all: a path that
// matches no route shows nothing.
import { createRouter, createWebHistory } from 'vue-router'
import Main from './components/Main.vue'
import StartPage from './pages/StartPage.vue'
import NewsPage from './pages/NewsPage.vue'
import DownloadPage from './pages/DownloadPage.vue'
import SpecialSolutionsPage from './pages/SpecialSolutionsPage.vue'
import ScenarioPage from './pages/ScenarioPage.vue'
import Login from './pages/Login.vue'
import Settings from './pages/Settings.vue'
import Splashscreen from './pages/Splashscreen.vue'

export const routes = [
  {
    path: '/',
    name: 'Main',
    component: Main,
    children: [
      { path: '/', name: 'Start', component: StartPage },
      { path: '/news', name: 'News', component: NewsPage },
      { path: '/download', name: 'Download', component: DownloadPage },
      { path: '/special-solutions', name: 'SpecialSolutions', component: SpecialSolutionsPage },
      { path: '/scenarios', name: 'Scenarios', component: ScenarioPage },
    ],
  },
  { path: '/login', name: 'Login', component: Login },
  { path: '/settings', name: 'Settings', component: Settings },
  { path: '/splashscreen', name: 'Splashscreen', component: Splashscreen },
]

export function createAppRouter(history = createWebHistory('/')) {
  return createRouter({ history, routes })
}
