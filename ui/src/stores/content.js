// The start page's built-in content: release notes, videos and the tutorial playlist, and the entry
// the start page shows.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useOrvex } from '../context.js'

export const ContentKind = Object.freeze({ Video: 0, Website: 1, Playlist: 2 })

// Video and playlist ids on the video platform; the platform's addresses are settings.
const VIDEO = Object.freeze({
  donation: 'aVq3Xn2LrT8',
  introPart1: 'bK9mZp4WsE1',
  introPart2: 'cH5tYr8NqU6',
  tutorialPreview: 'dJ2xWq7LmP3',
})
const TUTORIAL_PLAYLIST = 'PLo7rVx2TtUq4Wn9KeLm3Zs8'

const withId = (template, id) => template.replaceAll('{id}', encodeURIComponent(id))

/**
 * @typedef {{id: number, type: number, url: string, title: string, description: string,
 *   thumbnailUrl?: string, playlistVideoNames?: string[], date: string}} ContentEntry
 * @param {import('../config.js').InterfaceConfig} config
 * @returns {ContentEntry[]}
 */
export function builtInContent(config) {
  const video = (id) => withId(config.videoEmbed, id)
  const thumbnail = (id) => withId(config.videoThumbnail, id)
  const docs = (path) => config.docsSite + path
  return [
    {
      id: 2,
      type: ContentKind.Video,
      url: video(VIDEO.donation),
      title: 'Wir sanieren! Spendenaktion',
      description:
        'Wir haben ein historisches Feuerwehrgerätehaus übernommen und wollen es zu einem Ort für Ausbildung und Begegnung machen. Dach, Fenster und Tore des alten Gebäudes müssen dafür dringend erneuert werden.\n\n' +
        'Mit eurer Spende helft ihr uns, das Haus zu erhalten und dort künftig Übungen und Schulungen mit Orvex anzubieten. Jeder Beitrag zählt – vielen Dank für eure Unterstützung!',
      thumbnailUrl: thumbnail(VIDEO.donation),
      date: '2.5.2023',
    },
    {
      id: 5,
      type: ContentKind.Website,
      url: docs('/blog-release/orvex-1-9/'),
      title: 'Orvex 1.9',
      description: 'Orvex 1.9 ist endlich da und bringt neben einer neuen Engine viele neue Funktionen!',
      date: '14.04.2023',
    },
    {
      id: 3,
      type: ContentKind.Video,
      url: video(VIDEO.introPart1),
      title: 'Was ist Orvex Teil 1v2',
      description:
        'In diesem Video stellen wir euch unsere Lernplattform Orvex vor. Als Autorenwerkzeug eignet sich die Software zur Visualisierung von Einsatzstellen speziell für Feuerwehr aber auch für BOS allgemein. Orvex bringt das Planspiel virtuell in euer Feuerwehrgerätehaus oder Ausbildungszentrum und skaliert dabei vom Trupp bis zum taktischen Training für Züge. Die VR Ansicht ermöglicht dabei einen realitätsnahen Erkundungsvorgang und alle Teilnehmer haben mittels Beamer die gleiche Sicht auf die Lagen, wobei Brand-, TH-, GABC und BMA Einsätze abgebildet werden können.',
      thumbnailUrl: thumbnail(VIDEO.introPart1),
      date: '2.2.2023',
    },
    {
      id: 2,
      type: ContentKind.Video,
      url: video(VIDEO.introPart2),
      title: 'Was ist Orvex Teil 2v2',
      description:
        'Im zweiten Teil unserer Videoreihe erzählen wir, aus welcher Idee Orvex entstanden ist, und geben einen Ausblick auf die weitere Entwicklung.',
      thumbnailUrl: thumbnail(VIDEO.introPart2),
      date: '2.2.2023',
    },
    {
      id: 1,
      type: ContentKind.Website,
      url: docs('/blog-release/orvex-1-8/'),
      title: 'Orvex 1.8',
      description: 'Nach etwas längerer Zeit sind wir stolz, euch nun Orvex Version 1.8 präsentieren zu dürfen.',
      date: '11.11.2022',
    },
    {
      id: 0,
      type: ContentKind.Website,
      url: docs('/blog-release/orvex-1-7/'),
      title: 'Orvex 1.7',
      description:
        'Orvex 1.7 ist da mit neuen Inhalten! Die neue Version bringt unter anderem eine Gefahrenmatrix, ein Wohnhaus mit Photovoltaik-Anlage und ein Dialogsystem!',
      date: '29.7.2022',
    },
    {
      id: 4,
      type: ContentKind.Playlist,
      url: withId(config.playlistEmbed, TUTORIAL_PLAYLIST),
      title: 'Orvex: Tutorials',
      description: 'Tutorial Videoreihe, in der du die Bedienung mit Orvex lernst.',
      thumbnailUrl: thumbnail(VIDEO.tutorialPreview),
      playlistVideoNames: [
        'Wie fliegt man mit der Drohne in Orvex?',
        'Remote-Server Funktion in Orvex',
        'Fahrzeuge in Orvex aufstellen',
        'VR-Brille - Anleitung in Orvex',
      ],
      date: '6.7.2022',
    },
  ]
}

export const useContentStore = defineStore('contentStore', () => {
  const { config } = useOrvex()
  const content = ref(builtInContent(config))
  const mainContent = ref(content.value[0])

  /** @param {ContentEntry} entry */
  function setContent(entry) {
    mainContent.value = entry
  }

  return { content, mainContent, setContent }
})
