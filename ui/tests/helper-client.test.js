import { describe, it, expect, afterEach, vi } from 'vitest'
import { bootInterface, logged } from './helpers.js'
import { createHelperShell, ok, status } from './fake-helper.js'
import { useHelperStore } from '../src/stores/helper.js'
import { HelperRequestState as S } from '../src/lib/helper-protocol.js'
import { useEventStore } from '../src/stores/event.js'
import {
  HelperProcessStatus,
  HelperReply,
  continueRequest,
  deleteRequest,
  downloadRequest,
  patchPathRequest,
  requestKind,
  requestText,
} from '../src/lib/helper-protocol.js'

const TOKEN = 'eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.c2ln'

let ui
afterEach(() => {
  vi.useRealTimers()
  ui?.unmount()
})

async function client(options = {}) {
  vi.useFakeTimers()
  localStorage.setItem('send-error-reports', 'false')
  const shell = createHelperShell(options)
  ui = await bootInterface({ shell })
  const helper = useHelperStore(ui.pinia)
  const signals = []
  useEventStore(ui.pinia).$onAction(({ name, args }) => signals.push([name, ...args]))
  return { shell, helper, signals, sent: shell.helper.sent }
}

const allLines = () => ['log', 'warn', 'error'].flatMap(logged)

describe('request texts', () => {
  it.each([
    {
      kind: '[DOWNLOAD]',
      record: downloadRequest({ LocalInstallDir: '/d/1.9.4', Version: '1.9.4', WebUrl: 'http://dl/1.9.4.zip', ThreadAmount: 4, Token: TOKEN }),
      text: `[DOWNLOAD]_{"WebUrl":"http://dl/1.9.4.zip","Token":"${TOKEN}","ThreadAmount":4,"Version":"1.9.4","LocalInstallDir":"/d/1.9.4"}`,
    },
    {
      kind: '[DOWNLOAD]',
      record: downloadRequest({ WebUrl: 'u', Token: TOKEN, ThreadAmount: 2, FreeDiskSpace: 107374182400, LocalInstallDir: '/d/Nightly_develop' }),
      text: `[DOWNLOAD]_{"WebUrl":"u","Token":"${TOKEN}","ThreadAmount":2,"FreeDiskSpace":107374182400,"LocalInstallDir":"/d/Nightly_develop"}`,
    },
    {
      kind: '[PATCH_PATH]',
      record: patchPathRequest({ Token: TOKEN, ThreadAmount: 8, LocalInstallDir: '/d/1.9.3', PatchPath: { InitialVersion: null, FromVersion: '1.9.3', ToVersion: '1.9.4' } }),
      text: `[PATCH_PATH]_{"PatchPath":{"InitialVersion":null,"FromVersion":"1.9.3","ToVersion":"1.9.4"},"LocalInstallDir":"/d/1.9.3","ThreadAmount":8,"Token":"${TOKEN}"}`,
    },
    { kind: '[DELETE]', record: deleteRequest({ LocalInstallDir: '/d/a "b"' }), text: '[DELETE]_{"LocalInstallDir":"/d/a \\"b\\""}' },
    {
      kind: '[CONTINUE]',
      record: continueRequest({ ThreadAmount: 4, LocalInstallDir: '/d/1.9.4', Token: TOKEN }),
      text: `[CONTINUE]_{"Token":"${TOKEN}","LocalInstallDir":"/d/1.9.4","ThreadAmount":4}`,
    },
    { kind: '[UPDATE]', record: undefined, text: '[UPDATE]' },
  ])('$kind: members in protocol order, undefined ones left out, one line', ({ kind, record, text }) => {
    expect(requestText(kind, record)).toBe(text)
    expect(requestKind(text)).toBe(kind === '[PATCH_PATH]' ? '[PATCH' : kind)
  })

  it.each([
    { build: downloadRequest, fields: { WebUrl: 'u', LocalInstalDir: '/d/1.9.4' }, error: 'no Download request member "LocalInstalDir"' },
    { build: patchPathRequest, fields: { PatchPath: {}, InitialVersion: null }, error: 'no PatchPath request member "InitialVersion"' },
    { build: deleteRequest, fields: { LocalInstallDir: '/d/a', Token: TOKEN }, error: 'no Delete request member "Token"' },
    { build: continueRequest, fields: { threadAmount: 4 }, error: 'no Continue request member "threadAmount"' },
  ])('a request record takes only the members the list gives its kind: $error', ({ build, fields, error }) => {
    expect(() => build(fields)).toThrow(error)
  })

  it('the readers spell a reply member only through the list: a name it does not hold throws', () => {
    expect([HelperReply.StatusCode, HelperReply.HelperProcessStatus, HelperProcessStatus.BytesWritten]).toEqual([
      'StatusCode',
      'HelperProcessStatus',
      'BytesWritten',
    ])
    expect(() => HelperProcessStatus.BytesWriten).toThrow('no helper record member "BytesWriten"')
    expect(() => HelperReply.Status).toThrow('no helper record member "Status"')
  })

  it('sends the text through the relay and never logs the token', async () => {
    const { helper, sent } = await client()
    const request = downloadRequest({ WebUrl: 'u', Token: TOKEN, ThreadAmount: 4, LocalInstallDir: '/d/1.9.4' })
    const pending = helper.callDownloadRequest(request)
    await vi.advanceTimersByTimeAsync(100)
    expect(await pending).toEqual(ok())
    expect(sent).toEqual([requestText('[DOWNLOAD]', request)])
    expect(ui.shell.callsOf('start_async_thread')).toEqual([{ message: 'start-request' }])
    expect(allLines().some((l) => l.includes(TOKEN))).toBe(false)
    expect(logged('log')).toEqual(expect.arrayContaining(['message that is waiting for web helper,[DOWNLOAD]', 'Started Helper successfully']))
  })
})

describe('one request at a time', () => {
  it('the second request waits for the helper start and the first reply', async () => {
    const { helper, sent, shell } = await client({ delay: 300 })
    const first = helper.callDeleteRequest(deleteRequest({ LocalInstallDir: '/d/1' }))
    const second = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(299)
    expect(sent).toEqual([]) // still waiting for the start answer
    await vi.advanceTimersByTimeAsync(250)
    expect(sent).toEqual(['[DELETE]_{"LocalInstallDir":"/d/1"}'])
    await vi.advanceTimersByTimeAsync(100)
    await first
    expect(sent).toEqual(['[DELETE]_{"LocalInstallDir":"/d/1"}', '[UPDATE]'])
    await vi.advanceTimersByTimeAsync(300)
    expect(await second).toEqual(ok())
    expect(shell.helper.starts).toHaveLength(1)
  })

  it.each([
    { answer: '[HELPER_DID_NOT_START]', line: 'Helper failed Starting: Error or permission denied from user', wait: 10 },
    { answer: 'garbage', line: 'Unrecognized response while waiting for helper startup!', wait: 10 },
    { answer: null, line: 'Helper StartUp Timeout', wait: 30_000 },
  ])('a start answered $answer drops the request and leaves NONE', async ({ answer, line, wait }) => {
    const { helper, sent } = await client({ start: answer })
    helper.activeProcessType = S.PAUSED
    const pending = helper.callContinueRequest(continueRequest({ Token: 't', LocalInstallDir: '/d', ThreadAmount: 4 }))
    if (wait > 100) {
      await vi.advanceTimersByTimeAsync(wait - 100)
      expect(helper.activeProcessType).toBe(S.PAUSED)
    }
    await vi.advanceTimersByTimeAsync(200)
    expect(await pending).toBeUndefined()
    expect(sent).toEqual([])
    expect(helper.activeProcessType).toBe(S.NONE)
    expect(helper.helperIsRunning).toBe(false)
    expect(logged('error')).toEqual([line, 'Helper failed -> Message to Helper discarded!', '[CONTINUE],request failed'])
  })

  it('a request while a start that outlasted the wait is unanswered waits for that start, and asks no second', async () => {
    const { helper, sent, shell } = await client({ start: null })
    const first = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(30_100)
    expect(await first).toBeUndefined()
    const second = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(1_000)
    // A second start would wait behind the first in the launcher and open a relay nobody hears.
    expect(shell.helper.starts).toHaveLength(1)
    shell.emit('helperReadyChannel', '[HELPER_READY]')
    await vi.advanceTimersByTimeAsync(50)
    expect(await second).toEqual(ok())
    expect(sent).toEqual(['[UPDATE]'])
    expect(helper.helperIsRunning).toBe(true)
  })

  it('a start that outlasts the wait counts once its late answer comes: the next request is sent at once', async () => {
    const { helper, sent, shell } = await client({ start: null })
    const first = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(30_100)
    expect(await first).toBeUndefined()
    shell.emit('helperReadyChannel', '[HELPER_READY]')
    expect(helper.helperIsRunning).toBe(true)
    const second = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(50)
    expect(await second).toEqual(ok())
    expect(shell.helper.starts).toHaveLength(1)
    expect(sent).toEqual(['[UPDATE]'])
  })
})

describe('replies', () => {
  it.each([
    { name: 'blanks, tabs and line feeds around the JSON', pieces: [{ text: ' \t\n{"StatusCode":0,"Msg":"ok"}\n\t ' }], answer: ok() },
    { name: 'an empty text (pipe closed under the relay)', pieces: [{ text: '' }], answer: undefined },
    { name: 'a reply cut in two', pieces: [{ text: '{"StatusCode":0,' }, { text: '"Msg":"ok"}', after: 5 }], answer: undefined },
    { name: 'no reply at all', pieces: [], answer: undefined },
  ])('$name', async ({ pieces, answer }) => {
    const { helper } = await client({ reply: () => pieces.map((p) => ({ after: 1, ...p })) })
    const pending = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(1_990)
    if (answer) expect(await pending).toEqual(answer)
    await vi.advanceTimersByTimeAsync(100)
    expect(await pending).toEqual(answer)
    if (!answer) expect(logged('log')).toContain('request failed: ,[UPDATE]')
  })

  it('a reply that comes after its request gave up is taken by the next request', async () => {
    let n = 0
    const { helper } = await client({
      reply: () => (++n === 1 ? [{ text: JSON.stringify(ok({ Msg: 'first' })), after: 2_500 }] : undefined),
    })
    const first = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(2_100)
    expect(await first).toBeUndefined()
    expect(logged('log')).toContain('Timeout:,true')
    const second = helper.callUpdateRequest()
    await vi.advanceTimersByTimeAsync(500)
    expect(await second).toEqual(ok({ Msg: 'first' }))
  })

  it('keeps the process status of OK replies only', async () => {
    const replies = [ok({ HelperProcessStatus: status({ Progress: 0.5 }) }), { StatusCode: 2, Msg: 'x', HelperProcessStatus: status({ Progress: 0.9 }) }]
    const { helper } = await client({ reply: () => replies.shift() })
    for (let i = 0; i < 2; i++) {
      const p = helper.callUpdateRequest()
      await vi.advanceTimersByTimeAsync(50)
      await p
    }
    expect(helper.lastHelperStatus.Progress).toBe(0.5)
  })
})

describe('the client state', () => {
  const dl = downloadRequest({ WebUrl: 'u', Token: 't', ThreadAmount: 4, LocalInstallDir: '/d/1.9.4' })

  async function run(helper, action, ...args) {
    const pending = helper[action](...args)
    await vi.advanceTimersByTimeAsync(2_100)
    return pending
  }

  it.each([
    { action: 'callDownloadRequest', args: [dl], from: S.NONE, reply: ok(), to: S.DOWNLOADING },
    // A refused download leaves NONE: nothing would ever bring the client back from DOWNLOADING.
    { action: 'callDownloadRequest', args: [dl], from: S.NONE, reply: { StatusCode: 2, Msg: 'Zielordner enthält fremde Dateien' }, to: S.NONE },
    { action: 'callDownloadRequest', args: [dl], from: S.NONE, reply: undefined, to: S.NONE, error: 'Download request failed' },
    { action: 'callDownloadRequest', args: [dl], from: S.PAUSED, reply: ok(), to: S.PAUSED, refused: 'Called Download Process Request to Web Helper, but there is still an active helper process running. Helper has state:,4' },
    { action: 'callPatchPathRequest', kind: '[PATCH_PATH]', args: [{}], from: S.NONE, reply: ok(), to: S.PATCHING },
    { action: 'callPatchPathRequest', kind: '[PATCH_PATH]', args: [{}], from: S.NONE, reply: undefined, to: S.NONE },
    { action: 'callPatchPathRequest', kind: '[PATCH_PATH]', args: [{}], from: S.DOWNLOADING, reply: ok(), to: S.DOWNLOADING, refused: 'Called Patch Process Request to Web Helper, but there is still an active helper process running. Helper has state:,1' },
    { action: 'callDeleteRequest', kind: '[DELETE]', args: [{ LocalInstallDir: '/x' }], from: S.PAUSED, reply: { StatusCode: 2, Msg: 'no' }, to: S.NONE },
    { action: 'callDeleteRequest', kind: '[DELETE]', args: [{ LocalInstallDir: '/x' }], from: S.DOWNLOADING, reply: ok(), to: S.DOWNLOADING, refused: 'Called Delete Process Request to Web Helper, but there is still an active helper process running. Helper has state:,1' },
    { action: 'callContinueRequest', kind: '[CONTINUE]', args: [{}], from: S.PATCHING, reply: ok(), to: S.PATCHING, refused: 'Called Resume Process Request to Web Helper, but no paused Download recognized' },
    { action: 'callPauseRequest', args: [], from: S.DOWNLOADING, reply: ok(), to: S.PAUSED },
    { action: 'callPauseRequest', args: [], from: S.DOWNLOADING, reply: undefined, to: S.PAUSED },
    // The helper refuses a pause that reaches it as it checks or unpacks: it goes on and is watched.
    { action: 'callPauseRequest', args: [], from: S.DOWNLOADING, reply: { StatusCode: 1, Msg: 'Der Download wird gerade abgeschlossen' }, to: S.DOWNLOADING, watched: true },
    { action: 'callPauseRequest', args: [], from: S.NONE, reply: ok(), to: S.NONE, refused: 'Called Pause Process Request to Web Helper, but no active Download recognized' },
    { action: 'callPauseRequest', args: [], from: S.PAUSED, reply: ok(), to: S.PAUSED, refused: 'Called Pause Process Request to Web Helper, but no active Download recognized' },
    { action: 'callPauseRequest', args: [], from: S.PATCHING, status: { CanBePaused: false }, reply: ok(), to: S.PATCHING, refused: 'Called Pause Process Request to Web Helper, but no active Download recognized' },
    { action: 'callPauseRequest', args: [], from: S.PATCHING, status: { CanBePaused: true }, reply: ok(), to: S.PAUSED },
    { action: 'callCancelRequest', args: [], from: S.DOWNLOADING, reply: ok(), to: S.NONE, sends: '[CANCEL]' },
    // Refused: it had finished before the cancel came, or a patch is being completed. It is watched to its end.
    { action: 'callCancelRequest', args: [], from: S.DOWNLOADING, reply: { StatusCode: 1, Msg: 'Der Vorgang ist bereits abgeschlossen' }, to: S.DOWNLOADING, watched: true },
    { action: 'callCancelRequest', args: [], from: S.PATCHING, status: { CanBeCanceled: true }, reply: { StatusCode: 1, Msg: 'Der Patch wird gerade abgeschlossen' }, to: S.PATCHING, watched: true },
    { action: 'callCancelRequest', args: [], from: S.PATCHING, status: { CanBeCanceled: false }, reply: ok(), to: S.PATCHING, refused: 'Called Cancel Process Request to Web Helper, but no active Download recognized' },
    { action: 'callCancelRequest', args: [], from: S.NONE, reply: ok(), to: S.NONE, refused: 'Called Cancel Process Request to Web Helper, but no active Download recognized' },
    { action: 'callExitRequest', args: [], from: S.NONE, reply: ok(), to: S.NONE, sends: '[EXIT]' },
    { action: 'callExitRequest', args: [], from: S.PATCHING, reply: ok(), to: S.PATCHING, refused: 'Called Exit Helper Request to Web Helper, but there is still an active helper process running. Helper has state:,3' },
  ])('$action in $from with $reply.StatusCode: $to', async ({ action, args, from, status: last, reply, to, refused, error, sends, watched }) => {
    const { helper, sent } = await client({ reply: () => reply })
    helper.activeProcessType = from
    helper.lastHelperStatus = last ?? {}
    helper.processIsActive = true
    await run(helper, action, ...args)
    expect(helper.activeProcessType).toBe(to)
    // A process still watched goes on with its update loop.
    const asked = watched ? sent.filter((m) => m !== '[UPDATE]') : sent
    expect(asked.length).toBe(refused ? 0 : 1)
    // A refusal says so in its own words: the line reads exactly as given, the state after it.
    if (refused) expect(logged('log').filter((l) => l.startsWith('Called '))).toEqual([refused])
    if (sends) expect(sent).toEqual([sends])
    if (error) expect(logged('error')).toContain(error)
    if ((action === 'callPauseRequest' || action === 'callCancelRequest') && !refused) expect(helper.processIsActive).toBe(watched === true)
  })

  it('cancel while paused deletes the folder being downloaded into; without one it cancels', async () => {
    const { helper, sent } = await client()
    localStorage.setItem('current-download-dir', '/d/1.9.4')
    helper.activeProcessType = S.PAUSED
    await run(helper, 'callCancelRequest')
    expect(sent).toEqual(['[DELETE]_{"LocalInstallDir":"/d/1.9.4"}'])
    expect(helper.activeProcessType).toBe(S.NONE)

    localStorage.removeItem('current-download-dir')
    helper.activeProcessType = S.PAUSED
    await run(helper, 'callCancelRequest')
    expect(sent.at(-1)).toBe('[CANCEL]')
    expect(helper.activeProcessType).toBe(S.NONE)
  })

  it.each([
    { amount: 3, stored: '3' },
    { amount: 16, stored: '16' },
    { amount: 17, stored: null },
    { amount: 0, stored: null },
    { amount: 2.5, stored: null },
    { amount: '4', stored: null },
  ])('thread amount $amount', async ({ amount, stored }) => {
    const { helper } = await client()
    helper.updateThreadAmount(amount)
    expect(localStorage.getItem('used-thread-amount')).toBe(stored)
    expect(helper.usedThreadAmount).toBe(stored ? Number(stored) : 4)
    if (!stored) expect(logged('error')).toEqual([`wanted thread amount is not in allowed range:,${amount}`])
  })
})

describe('the update loop', () => {
  it.each([
    { kind: 1, signal: ['downloadProcessFinished'] },
    { kind: 0, signal: ['updateProcessFinished'] },
    { kind: 8, signal: ['patchProcessFinished'] },
    { kind: 2, signal: ['processFailed', 'Nicht genügend Speicherplatz'] },
    { kind: 7, signal: null },
  ])('polls every 500 ms until the helper reports kind $kind completed, then stops it', async ({ kind, signal }) => {
    const replies = [
      ok({ HelperProcessStatus: status({ Progress: 0.2 }) }),
      undefined, // no reply: the next pass follows at once
      ok({ Msg: 'kein Status' }),
      ok({ Msg: 'Nicht genügend Speicherplatz', HelperProcessStatus: status({ ProcessCompleted: true, ActiveProcessStatus: kind, Msg: 'status line' }) }),
    ]
    const { helper, sent, signals } = await client({ reply: () => replies.shift() })
    helper.activeProcessType = S.DOWNLOADING
    helper.startUpdateLoop()
    helper.startUpdateLoop() // a second start while it runs starts nothing
    await vi.advanceTimersByTimeAsync(100)
    expect(sent).toEqual(['[UPDATE]'])
    expect(helper.lastHelperStatus.Progress).toBe(0.2)
    await vi.advanceTimersByTimeAsync(500)
    expect(sent).toEqual(['[UPDATE]', '[UPDATE]'])
    await vi.advanceTimersByTimeAsync(2_000) // the unanswered pass runs out, the next follows at once
    expect(sent).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(600)
    expect(sent).toEqual(['[UPDATE]', '[UPDATE]', '[UPDATE]', '[UPDATE]', '[STOP_HELPER_PROCESS]'])
    expect(helper.processIsActive).toBe(false)
    expect(helper.helperIsRunning).toBe(false)
    expect(helper.activeProcessType).toBe(S.NONE)
    const ends = signals.filter(([name]) => name !== 'updateLastResponseFromHelper')
    expect(ends).toEqual(signal ? [signal] : [])
    expect(signals.filter(([name]) => name === 'updateLastResponseFromHelper')).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(5_000)
    expect(sent).toHaveLength(5)
  })

  it('a pause and a continue within one loop pause leave one loop: one completion, one signal', async () => {
    let finished = false
    const { helper, sent, signals } = await client({
      reply: (m) =>
        m === '[UPDATE]' && finished
          ? ok({ HelperProcessStatus: status({ ProcessCompleted: true, ActiveProcessStatus: 1 }) })
          : ok({ HelperProcessStatus: status({ Progress: 0.3 }) }),
    })
    helper.activeProcessType = S.DOWNLOADING
    helper.startUpdateLoop()
    await vi.advanceTimersByTimeAsync(100) // the first pass has its reply and sleeps
    const paused = helper.callPauseRequest()
    await vi.advanceTimersByTimeAsync(20)
    await paused
    const resumed = helper.callContinueRequest(continueRequest({ Token: 't', LocalInstallDir: '/d', ThreadAmount: 4 }))
    await vi.advanceTimersByTimeAsync(50)
    await resumed
    const from = sent.length
    await vi.advanceTimersByTimeAsync(3_000)
    // One loop asks about every 500 ms.
    expect(sent.slice(from).filter((m) => m === '[UPDATE]').length).toBeLessThanOrEqual(7)
    finished = true
    await vi.advanceTimersByTimeAsync(3_000)
    expect(signals.filter(([name]) => name === 'downloadProcessFinished')).toHaveLength(1)
    expect(helper.processIsActive).toBe(false)
  })

  it('a continue made before the pause is answered waits for it and goes out after it', async () => {
    const { helper, sent } = await client({ reply: () => ok({ HelperProcessStatus: status({ Progress: 0.3 }) }), delay: 50 })
    helper.activeProcessType = S.DOWNLOADING
    helper.startUpdateLoop()
    await vi.advanceTimersByTimeAsync(100)
    const paused = helper.callPauseRequest()
    const resumed = helper.callContinueRequest(continueRequest({ Token: 't', LocalInstallDir: '/d', ThreadAmount: 4 }))
    await vi.advanceTimersByTimeAsync(1_000)
    await paused
    expect(await resumed).toMatchObject({ StatusCode: 0 })
    expect(sent.filter((m) => m !== '[UPDATE]').map(requestKind)).toEqual(['[PAUSE]', '[CONTINUE]'])
    expect(helper.activeProcessType).toBe(S.DOWNLOADING)
    expect(helper.processIsActive).toBe(true)
  })

  it('continue restarts the loop after a reply; the next request starts a new helper', async () => {
    const replies = [
      [{ text: JSON.stringify(ok()), after: 1 }],
      [{ text: JSON.stringify(ok({ HelperProcessStatus: status({ ProcessCompleted: true, ActiveProcessStatus: 1 }) })), after: 100 }],
      ok(),
    ]
    const { helper, sent, shell } = await client({ reply: () => replies.shift() })
    helper.activeProcessType = S.PAUSED
    const pending = helper.callContinueRequest(continueRequest({ Token: 't', LocalInstallDir: '/d', ThreadAmount: 4 }))
    await vi.advanceTimersByTimeAsync(50)
    await pending
    expect(helper.activeProcessType).toBe(S.DOWNLOADING)
    await vi.advanceTimersByTimeAsync(700)
    expect(sent.slice(1)).toEqual(['[UPDATE]', '[STOP_HELPER_PROCESS]'])
    const again = helper.callDeleteRequest({ LocalInstallDir: '/d' })
    await vi.advanceTimersByTimeAsync(50)
    await again
    expect(shell.helper.starts).toHaveLength(2)
  })
})

describe('a helper that ended under a request', () => {
  // The relay finds a resting helper's end only when it comes to write the next request: it then
  // answers "not written", and reports the end. A request that starts the user's work and was not
  // written is sent once more, to a new helper; one that was written (the helper may have acted on
  // it before it ended: an empty reply, then the report) is never sent again.
  const requests = [
    { action: 'callDownloadRequest', kind: '[DOWNLOAD]', args: [downloadRequest({ WebUrl: 'u', Token: TOKEN, ThreadAmount: 4, LocalInstallDir: '/d/1.9.4' })], from: S.NONE, to: S.DOWNLOADING },
    { action: 'callPatchPathRequest', kind: '[PATCH_PATH]', args: [patchPathRequest({ PatchPath: {}, LocalInstallDir: '/d/1.9.3', ThreadAmount: 4, Token: TOKEN })], from: S.NONE, to: S.PATCHING },
    { action: 'callDeleteRequest', kind: '[DELETE]', args: [deleteRequest({ LocalInstallDir: '/d/1.9.3' })], from: S.NONE, to: S.NONE },
    { action: 'callContinueRequest', kind: '[CONTINUE]', args: [continueRequest({ Token: TOKEN, LocalInstallDir: '/d/1.9.4', ThreadAmount: 4 })], from: S.PAUSED, to: S.DOWNLOADING },
  ]
  const cases = requests.flatMap((r) => [
    { ...r, ending: 'before it was written', dies: 1, text: '[REQUEST_NOT_WRITTEN]', sends: 2, answered: true },
    { ...r, ending: 'after it was written', dies: 1, text: '', sends: 1, answered: false },
    { ...r, ending: 'before every write', dies: Infinity, text: '[REQUEST_NOT_WRITTEN]', sends: 2, answered: false },
  ])
  it.each(cases)('$action, the helper ending $ending', async ({ action, kind, args, from, to, dies, text, sends, answered }) => {
    let ended = 0
    let c
    c = await client({
      reply: () => {
        if (ended >= dies) return ok()
        ended += 1
        setTimeout(() => c.shell.emit('helperReadyChannel', '[HELPER_DID_NOT_START]'), 2)
        return [{ text, after: 1 }]
      },
    })
    c.helper.helperIsRunning = true
    c.helper.activeProcessType = from
    const reply = c.helper[action](...args)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(await reply).toEqual(answered ? ok() : undefined)
    expect(c.sent.filter((m) => m !== '[UPDATE]')).toEqual(Array(sends).fill(requestText(kind, args[0])))
    expect(c.shell.helper.starts).toHaveLength(sends - 1)
    if (answered) expect(c.helper.activeProcessType).toBe(to)
  })
})

describe('the ends of a helper', () => {
  it('a helper that ended right behind its last reply is not started again only to be stopped', async () => {
    let c
    c = await client({
      reply: (message) => {
        if (message !== '[UPDATE]') return ok()
        // The relay reports the closed pipe in the same turn as the final reply.
        return [{ text: JSON.stringify(ok({ HelperProcessStatus: status({ ProcessCompleted: true, ActiveProcessStatus: 1 }) })), after: 1 }]
      },
    })
    const emit = c.shell.emit.bind(c.shell)
    c.shell.emit = (name, payload) => {
      emit(name, payload)
      if (name === 'channelToFrontend') emit('helperReadyChannel', '[HELPER_DID_NOT_START]')
    }
    c.helper.helperIsRunning = true
    c.helper.startUpdateLoop()
    await vi.advanceTimersByTimeAsync(1_000)
    expect(c.helper.helperIsRunning).toBe(false)
    expect(c.shell.helper.starts).toEqual([])
    expect(c.sent).toEqual(['[UPDATE]'])
  })

  it('a start refused after a reload ends no process that the page believed running', async () => {
    const c = await client({ start: '[HELPER_DID_NOT_START]' })
    // As restored from a snapshot: a download followed, its helper not yet started in this page.
    c.helper.activeProcessType = S.DOWNLOADING
    c.helper.processIsActive = true
    c.helper.updateLoop()
    await vi.advanceTimersByTimeAsync(100)
    c.helper.stopUpdateLoop()
    expect(logged('error')).toContain('Helper failed Starting: Error or permission denied from user')
    expect(c.signals.map(([name]) => name)).not.toContain('processInterrupted')
  })
})
