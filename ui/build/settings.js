// Reads the interface's part of the build settings file. Only addresses go into the bundle; the file's
// secrets (cipher key, SMTP account) stay on the native side.
import { readFileSync } from 'node:fs'

export function readInterfaceSettings(file, dev) {
  const all = JSON.parse(readFileSync(file, 'utf8'))
  const servers = all.servers ?? {}
  const links = all.footer_links ?? {}
  const need = (value, key) => {
    if (typeof value !== 'string' || value === '') throw new Error(`${file}: setting ${key} is missing`)
    return value.replace(/\/+$/, '')
  }
  return {
    productServer: dev
      ? need(servers.product_development, 'servers/product_development')
      : need(servers.product_production, 'servers/product_production'),
    downloadServer: need(servers.download, 'servers/download'),
    webSite: need(servers.web_site, 'servers/web_site'),
    docsSite: need(servers.docs_site, 'servers/docs_site'),
    iconService: need(servers.icon_service, 'servers/icon_service'),
    // Address templates of the video platform; "{id}" stands for a video or playlist id.
    videoEmbed: need(servers.video_embed, 'servers/video_embed'),
    playlistEmbed: need(servers.video_playlist_embed, 'servers/video_playlist_embed'),
    videoThumbnail: need(servers.video_thumbnail, 'servers/video_thumbnail'),
    // Built-in scenario categories made with partners; their scenarios are not listed.
    hiddenPartnerCategories: (all.scenarios?.hidden_partner_categories ?? []).filter((t) => typeof t === 'string'),
    footerLinks: {
      youtube: links.youtube ?? '',
      facebook: links.facebook ?? '',
      instagram: links.instagram ?? '',
      discord: links.discord ?? '',
    },
    // The development server's address is a DEV-only fact.
    devServer: dev ? (servers.dev_server ?? '') : '',
  }
}
