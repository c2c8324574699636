// Build-time facts: the build mode and the interface's part of the build settings (addresses only).
export const BuildMode = Object.freeze({ PROD: 0, DEV: 1 })

/* global __ORVEX_SETTINGS__, __ORVEX_DEV__ */
export const buildMode = __ORVEX_DEV__ ? BuildMode.DEV : BuildMode.PROD

/**
 * @typedef {object} InterfaceConfig
 * @property {string} productServer base address of the product server (production or development)
 * @property {string} downloadServer base address of the download server
 * @property {string} webSite base address of the product's web site
 * @property {string} docsSite base address of the documentation site
 * @property {string} iconService base address of the icon web service
 * @property {string} videoEmbed embed address of one video, "{id}" standing for the video's id
 * @property {string} playlistEmbed embed address of a playlist series, "{id}" for the playlist's id
 * @property {string} videoThumbnail preview image address of one video, "{id}" for the video's id
 * @property {string[]} hiddenPartnerCategories partner category titles whose scenarios are not listed
 * @property {{youtube: string, facebook: string, instagram: string, discord: string}} footerLinks
 */

/** @type {InterfaceConfig} */
export const buildConfig = Object.freeze(__ORVEX_SETTINGS__)
