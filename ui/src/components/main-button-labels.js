// The texts of a version's main button, the same in the side bar and in the version list.
export const MainButtonLabel = Object.freeze({
  RUNNING: 'Ist aktiv',
  PAUSED: 'Ist pausiert',
  DOWNLOADING: 'Lädt herunter',
  START: 'Starten',
  DOWNLOAD: 'Herunterladen',
})
