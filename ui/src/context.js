// What stores and components get by injection: the bridge, the product-server client, the interface
// settings and, once it is installed, the router.
import { inject } from 'vue'

export const ORVEX = Symbol('orvex')

/**
 * @typedef {object} OrvexContext
 * @property {ReturnType<import('./bridge/index.js').createBridge>} bridge
 * @property {ReturnType<import('./lib/server.js').createServerClient>} server
 * @property {import('./config.js').InterfaceConfig} config
 * @property {import('vue-router').Router | null} router
 */

/** @returns {OrvexContext} */
export function useOrvex() {
  const context = inject(ORVEX, null)
  if (!context) throw new Error('no Orvex context provided')
  return context
}

/** Attributes that make an element a window drag region (the element itself must be pressed). */
export function useDragRegion() {
  const { bridge } = useOrvex()
  return { [bridge.dragRegionAttribute]: '' }
}
