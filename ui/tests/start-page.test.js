// The start page's content entries and column, and the news fetch over loopback HTTP.
import { describe, it, expect, afterEach } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { bootInterface, logged, startServer, testConfig, until } from './helpers.js'
import { ORVEX } from '../src/context.js'
import { useNewsStore } from '../src/stores/news.js'
import StartPage from '../src/pages/StartPage.vue'
import NewsPage from '../src/pages/NewsPage.vue'

let ui, page, server
afterEach(async () => {
  page?.unmount()
  ui?.unmount()
  await server?.close()
  page = server = null
})

async function mountPage(component, options = {}) {
  ui = await bootInterface({ path: '/nowhere', ...options })
  page = mount(component, { global: { plugins: [ui.pinia], provide: { [ORVEX]: ui.context } } })
  await flushPromises()
  return page
}
const cards = () => page.findAll('#content-sidebar .content-card')
const frame = () => page.find('#content-main iframe')

describe('start page', () => {
  it('shows the donation video first and lists all seven entries', async () => {
    await mountPage(StartPage)
    expect(frame().attributes()).toMatchObject({
      src: testConfig.videoEmbed.replace('{id}', 'aVq3Xn2LrT8'),
      title: 'YouTube video player',
      allow: 'accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share',
    })
    expect(page.find('#content-main').text()).toContain('Wir haben ein historisches Feuerwehrgerätehaus')
    expect(cards().map((c) => c.find('h3').text())).toEqual([
      'Wir sanieren! Spendenaktion',
      'Orvex 1.9',
      'Was ist Orvex Teil 1v2',
      'Was ist Orvex Teil 2v2',
      'Orvex 1.8',
      'Orvex 1.7',
      'Orvex: Tutorials',
    ])
    // Videos show their preview, web pages their description; every card its date.
    expect(cards().map((c) => (c.find('img').exists() ? 'img' : c.find('p').text()))[1]).toBe(
      'Orvex 1.9 ist endlich da und bringt neben einer neuen Engine viele neue Funktionen!',
    )
    expect(cards().filter((c) => c.find('img').exists())).toHaveLength(4)
    expect(cards().map((c) => c.findAll('p').at(-1).text())).toEqual(['2.5.2023', '14.04.2023', '2.2.2023', '2.2.2023', '11.11.2022', '29.7.2022', '6.7.2022'])
  })

  it('follows the selection: a web page replaces the player, the playlist lists its topics, equal ids stay apart', async () => {
    await mountPage(StartPage)
    await cards()[1].trigger('click')
    expect(page.find('#website-iframe').attributes('src')).toBe(testConfig.docsSite + '/blog-release/orvex-1-9/')
    // The framed page may run and open windows, never navigate the launcher's own window.
    expect(page.find('#website-iframe').attributes('sandbox')?.split(' ').sort()).toEqual(['allow-forms', 'allow-popups', 'allow-same-origin', 'allow-scripts'])
    expect(page.find('iframe[title="YouTube video player"]').exists()).toBe(false)
    expect(logged('log')).toContain('selected content:,[object Object]')

    await cards()[6].trigger('click')
    const main = page.find('#content-main')
    expect(main.text()).toContain('Klicke auf das')
    expect(main.text()).toContain('-Symbol oben rechts im Videoplayer.')
    expect(main.findAll('li').map((li) => li.text())).toEqual([
      'Wie fliegt man mit der Drohne in Orvex?',
      'Remote-Server Funktion in Orvex',
      'Fahrzeuge in Orvex aufstellen',
      'VR-Brille - Anleitung in Orvex',
    ])
    expect(frame().attributes('src')).toBe(testConfig.playlistEmbed.replace('{id}', 'PLo7rVx2TtUq4Wn9KeLm3Zs8'))

    // Entries 1 and 4 both carry id 2.
    await cards()[3].trigger('click')
    expect(frame().attributes('src')).toBe(testConfig.videoEmbed.replace('{id}', 'cH5tYr8NqU6'))
    expect(cards().map((c) => c.classes().includes('border-brand/70'))).toEqual([false, false, false, true, false, false, false])
  })

  it('sandboxes the video, playlist and web-page frames alike: none may navigate the window', async () => {
    await mountPage(StartPage)
    const sandboxes = {}
    for (const [name, card] of [['video', 0], ['web page', 1], ['playlist', 6]]) {
      await cards()[card].trigger('click')
      sandboxes[name] = frame().attributes('sandbox')
    }
    expect(sandboxes['web page']).toBe('allow-scripts allow-same-origin allow-popups allow-forms')
    expect(sandboxes.video).toBe(sandboxes['web page'])
    expect(sandboxes.playlist).toBe(sandboxes['web page'])
  })

  it('collapses the list column to a 40 px strip and opens it again', async () => {
    await mountPage(StartPage)
    const column = () => page.find('aside').element.style
    const button = () => page.find('#sidebar-toggle-button')
    expect([column().width, button().element.style.height]).toEqual(['250px', '40px'])
    expect(page.find('#content-main').classes()).toContain('right-[250px]')
    await button().trigger('click')
    expect([column().width, button().element.style.height]).toEqual(['40px', '78%'])
    expect(page.find('#content-main').classes()).toContain('right-[40px]')
    expect(page.find('#content-sidebar').exists()).toBe(false)
    await button().trigger('click')
    expect(cards()).toHaveLength(7)
  })
})

describe('news', () => {
  const news = [{ id: 1, title: 'Neu' }, { id: 2, title: 'Neuer' }]
  const routes = {
    'GET /api/news': () => ({ json: news }),
    'GET /api/news/latest/50': () => ({ json: news.slice(0, 1) }),
    'GET /api/news/latest/3': () => ({ status: 500, json: { message: 'Kaputt' } }),
  }

  it.each([
    { count: 0, path: '/api/news', answer: news },
    { count: 50, path: '/api/news/latest/50', answer: news.slice(0, 1) },
    { count: 3, path: '/api/news/latest/3', answer: false, error: 'There was an error!,Kaputt' },
  ])('catchNews with $count asks $path', async ({ count, path, answer, error }) => {
    server = await startServer(routes)
    ui = await bootInterface({ path: '/nowhere', serverUrl: server.url })
    expect(await useNewsStore(ui.pinia).catchNews(count)).toEqual(answer)
    expect(server.requests.map((r) => [r.method, r.path, r.headers.authorization])).toEqual([['GET', path, undefined]])
    // (happy-dom's fetch adds a line of its own for a failing status)
    expect(logged('error').filter((l) => l.startsWith('There was an error!'))).toEqual(error ? [error] : [])
  })

  it.each([
    { name: 'the latest 50', reply: () => ({ json: news.slice(0, 1) }), list: news.slice(0, 1) },
    { name: 'nothing after a failed fetch', reply: () => ({ status: 503, json: { message: 'Wartung' } }), list: [] },
    { name: 'nothing from a reply that is no list', reply: () => ({ json: { id: 1 } }), list: [] },
  ])('the news page takes $name into its own list and shows an empty panel', async ({ reply, list }) => {
    server = await startServer({ 'GET /api/news/latest/50': reply })
    await mountPage(NewsPage, { serverUrl: server.url })
    await until(() => page.vm.fetched === 1, 'the news')
    expect(page.vm.news).toEqual(list)
    expect(page.find('#news-page').text()).toBe('')
  })
})
