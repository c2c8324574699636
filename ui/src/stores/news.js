// News from the product server. Only the news page (which nothing links to) asks for them.
import { defineStore } from 'pinia'
import { useOrvex } from '../context.js'

export const useNewsStore = defineStore('newsStore', () => {
  const { server } = useOrvex()

  /**
   * The latest `count` news, or all news for 0. Answers the server's JSON, or false after a failure
   * (logged by the server client).
   */
  async function catchNews(count) {
    const reply = await server.news(count)
    return reply.ok ? reply.data : false
  }

  return { catchNews }
})
