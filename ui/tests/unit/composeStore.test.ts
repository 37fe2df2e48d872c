import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAppStore } from '../../src/stores/app'
import { PREVIEW_BODY_BYTES } from '../../src/stores/mail'
import { demoDecisionRow, demoOutgoingMessage, demoSnapshot, DEMO_EVENT_ID } from '../../src/api/mockData'
import type { AppSnapshot, OutgoingDraftInputDto } from '../../src/api/types'
import { installBridge, type FakeBridge } from './fakeBridge'

let bridge: FakeBridge
let snapshot: AppSnapshot
let saved: number

function fresh() {
  setActivePinia(createPinia())
  return useAppStore()
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  snapshot = demoSnapshot()
  saved = 0
  bridge = installBridge({
    cmd_snapshot: () => snapshot,
    cmd_list_chat_sessions: () => [],
    cmd_save_outgoing_draft: (args) => {
      const input = args.input as OutgoingDraftInputDto
      saved += 1
      return demoOutgoingMessage({ ...input, id: input.id ?? `out_${saved}`, bodyHtml: input.bodyHtml, language: input.language })
    },
  })
})
afterEach(() => {
  bridge.remove()
  vi.restoreAllMocks()
})

const inputs = () => bridge.calls.filter((c) => c.cmd === 'cmd_save_outgoing_draft').map((c) => c.args.input as OutgoingDraftInputDto)

describe('compose editor', () => {
  it('opens a reply to the sender, keeping a display name with a comma as one address', async () => {
    snapshot.decisions = [demoDecisionRow({ from: '"Doe, John" <john@x.com>', subject: 'budget' })]
    const store = fresh()
    await store.hydrate()
    await store.openReplyCompose(DEMO_EVENT_ID, false)
    expect(store.composeEditor).toMatchObject({ subject: 'Re: budget', recipientsTo: '"Doe, John" <john@x.com>', sourceEventId: DEMO_EVENT_ID, language: 'zh-CN' })
    await store.saveOutgoingDraft()
    expect(inputs()[0].recipientsTo).toEqual(['"Doe, John" <john@x.com>'])
  })

  it.each([
    [true, 1],
    [false, 0],
  ])('with autoGenerateOnReply %s a reply drafts %i time(s) at once', async (auto, drafts) => {
    snapshot.settings = { ...snapshot.settings, autoGenerateOnReply: auto }
    bridge.answers.cmd_generate_reply_draft = () => demoOutgoingMessage({ id: 'out_ai', bodyText: 'AI body', sourceEventId: DEMO_EVENT_ID, language: null })
    const store = fresh()
    await store.hydrate()
    await store.openReplyCompose(DEMO_EVENT_ID)
    expect(bridge.commands().filter((c) => c === 'cmd_generate_reply_draft')).toHaveLength(drafts)
    expect(store.composeEditor?.bodyText).toBe(auto ? 'AI body' : '')
    if (auto) {
      expect(bridge.calls.find((c) => c.cmd === 'cmd_generate_reply_draft')?.args).toEqual({ request: { eventId: DEMO_EVENT_ID, instructions: null, language: null } })
      expect(store.composeEditor).toMatchObject({ id: 'out_ai', aiGenerated: true, language: 'zh-CN' })
      expect(store.notice).toBe('AI 起草完成，请审阅后再发送')
    }
  })

  it('a failed draft request shows its text in the banner and the notice', async () => {
    bridge.answers.cmd_generate_reply_draft = () => {
      throw 'AI 起草任务执行失败：timeout'
    }
    const store = fresh()
    await store.hydrate()
    await store.openReplyCompose(DEMO_EVENT_ID, true)
    expect(store.composeEditor).toMatchObject({ errorMessage: 'AI 起草任务执行失败：timeout', needsBodyAuthorization: false })
    expect(store.error).toBe('AI 起草失败：AI 起草任务执行失败：timeout')
    expect(store.composeGenerating).toBe(false)
  })

  it('without any mailbox sends the user to the accounts screen', async () => {
    snapshot.mailboxAccounts = []
    const store = fresh()
    await store.hydrate()
    store.openCompose()
    expect(store.composeEditor).toBeNull()
    expect(store.screen).toBe('accounts')
    expect(store.error).toBe('请先在邮箱账户中添加一个邮箱后再写信')
  })

  it('saves twice into one stored message, splits recipients and sends a blank HTML body as none', async () => {
    const store = fresh()
    await store.hydrate()
    store.openCompose()
    Object.assign(store.composeEditor!, { recipientsTo: 'a, b; c\nd', recipientsCc: ' ; ', bodyHtml: '   ', subject: 's', bodyText: 'hi' })
    await store.saveOutgoingDraft()
    await store.saveOutgoingDraft()
    const [first, second] = inputs()
    expect(first).toMatchObject({ id: null, recipientsTo: ['a', 'b', 'c', 'd'], recipientsCc: [], bodyHtml: null })
    expect(second.id).toBe('out_1')
    expect(store.notice).toBe('草稿已保存')
  })

  it('a failed send keeps the drawer open with the error; a retry that sends closes it', async () => {
    const store = fresh()
    await store.hydrate()
    store.openCompose()
    bridge.answers.cmd_send_outgoing_message = () => {
      throw 'core: adapter error: smtp refused'
    }
    expect(await store.sendOutgoingDraft()).toBe(false)
    expect(store.composeEditor?.errorMessage).toBe('core: adapter error: smtp refused')
    expect(store.error).toBe('发送失败：core: adapter error: smtp refused')
    bridge.answers.cmd_send_outgoing_message = (args) => demoOutgoingMessage({ id: String(args.id), status: 'sent', sentArchiveStatus: 'failed' })
    expect(await store.sendOutgoingDraft()).toBe(true)
    expect(store.composeEditor).toBeNull()
    expect(store.notice).toBe('邮件已发送，但 Sent 归档失败；可在审计里查看原因')
    expect(inputs().map((i) => i.id)).toEqual([null, 'out_1'])
  })

  it('a failed outgoing message opens for edit from the snapshot', async () => {
    snapshot.outgoingMessages = [demoOutgoingMessage({ id: 'out_failed', status: 'failed', recipientsTo: ['a@x', 'b@x'], language: null })]
    const store = fresh()
    await store.hydrate()
    store.openDraftForEdit('out_failed')
    expect(store.composeEditor).toMatchObject({ id: 'out_failed', recipientsTo: 'a@x, b@x', language: 'zh-CN' })
    store.openDraftForEdit('missing')
    expect(store.error).toBe('找不到该草稿')
  })

  it.each([
    [true, 'cmd_generate_reply_draft'],
    [false, null],
  ])('a body not stored asks for authorization; reading found a body: %s', async (found, retried) => {
    const store = fresh()
    await store.hydrate()
    await store.openReplyCompose(DEMO_EVENT_ID, false)
    bridge.answers.cmd_generate_reply_draft = () => {
      throw 'body_authorization_required: 需要授权'
    }
    await store.generateReplyDraft({ eventId: DEMO_EVENT_ID, instructions: null })
    expect(store.composeEditor?.needsBodyAuthorization).toBe(true)
    expect(store.error).toBeNull()
    bridge.answers.cmd_reveal_event_body = () => found
    bridge.answers.cmd_generate_reply_draft = () => demoOutgoingMessage({ id: 'out_ai', bodyText: 'drafted', sourceEventId: DEMO_EVENT_ID })
    const before = bridge.calls.length
    await store.authorizeBodyAndRetry()
    const after = bridge.calls.slice(before).map((c) => c.cmd)
    expect(after.includes('cmd_generate_reply_draft')).toBe(retried !== null)
    if (found) {
      expect(store.composeEditor).toMatchObject({ bodyText: 'drafted', aiGenerated: true, needsBodyAuthorization: false })
    } else {
      expect(store.composeEditor?.errorMessage).toBe('这封邮件没有可读取的正文内容，请直接手动撰写回复。')
    }
  })
})

describe('older mail body', () => {
  it('fetches the full row of a mail the snapshot carries without a body, once', async () => {
    snapshot.decisions = [demoDecisionRow({ bodyText: null, bodyHtml: null, preview: 'short preview' })]
    bridge.answers.cmd_get_decision = (args) => demoDecisionRow({ id: String(args.id), bodyText: 'the whole body', bodyHtml: null })
    const store = fresh()
    await store.hydrate()
    const row = store.decisions[0]
    expect(store.needsFullDecision(row)).toBe(true)
    await store.loadFullDecision(row.id)
    await store.loadFullDecision(row.id)
    expect(bridge.commands().filter((c) => c === 'cmd_get_decision')).toHaveLength(1)
    expect(store.fullDecision(row)?.bodyText).toBe('the whole body')
    expect(store.needsFullDecision(row)).toBe(false)
  })

  it('opens a huge body by its first part, and reads the whole only when asked', async () => {
    snapshot.decisions = [demoDecisionRow({ bodyText: null, bodyHtml: null, preview: 'p' })]
    bridge.answers.cmd_get_decision = (args) =>
      demoDecisionRow({ id: String(args.id), preview: 'p', bodyText: args.bodyBytes === undefined ? 'whole' : 'first part', bodyHtml: null, bodyCut: args.bodyBytes !== undefined })
    const store = fresh()
    await store.hydrate()
    const row = store.decisions[0]
    await store.loadFullDecision(row.id)
    expect(bridge.calls.filter((c) => c.cmd === 'cmd_get_decision').map((c) => c.args.bodyBytes)).toEqual([PREVIEW_BODY_BYTES])
    expect(store.fullDecision(row)).toMatchObject({ bodyText: 'first part', bodyCut: true })
    await store.loadFullDecision(row.id)
    expect(bridge.commands().filter((c) => c === 'cmd_get_decision')).toHaveLength(1)
    await store.loadFullDecision(row.id, true)
    await store.loadFullDecision(row.id, true)
    expect(bridge.calls.filter((c) => c.cmd === 'cmd_get_decision').map((c) => c.args.bodyBytes)).toEqual([PREVIEW_BODY_BYTES, undefined])
    expect(store.fullDecision(row)).toMatchObject({ bodyText: 'whole', bodyCut: false })
  })

  it('re-reads a changed mail without its body and keeps the body it holds, unless the body changed', async () => {
    snapshot.decisions = [demoDecisionRow({ id: 'e1', bodyText: 'held', bodyHtml: '<p>held</p>', preview: 'p' }), demoDecisionRow({ id: 'e2', bodyText: null, bodyHtml: null, preview: 'p2' })]
    let preview2 = 'p2'
    bridge.answers.cmd_get_decision = (args) => {
      if (args.bodyBytes === 0) return demoDecisionRow({ id: String(args.id), bodyText: null, bodyHtml: null, preview: args.id === 'e1' ? 'p' : preview2, aiSummary: 'new' })
      return demoDecisionRow({ id: String(args.id), bodyText: `body of ${String(args.id)} ${preview2}`, bodyHtml: null, preview: preview2 })
    }
    const store = fresh()
    await store.hydrate()
    store.setPreview('e2')
    await store.loadFullDecision('e2')
    bridge.calls.length = 0
    await store.rereadRows(['e1', 'e2'])
    expect(bridge.calls.map((c) => c.args.bodyBytes)).toEqual([0, 0])
    expect(store.decisionById('e1')).toMatchObject({ aiSummary: 'new', bodyText: 'held', bodyHtml: '<p>held</p>' })
    expect(store.fullDecision(store.decisionById('e2'))).toMatchObject({ aiSummary: 'new', bodyText: 'body of e2 p2' })
    // a refetched body shows in a new preview: the open mail reads its body again
    preview2 = 'p3'
    bridge.calls.length = 0
    await store.rereadRows(['e2'])
    await vi.waitFor(() => expect(store.fullDecision(store.decisionById('e2'))?.bodyText).toBe('body of e2 p3'))
    expect(bridge.calls.map((c) => c.args.bodyBytes)).toEqual([0, PREVIEW_BODY_BYTES])
  })

  it('keeps the failure text and leaves the row to its preview', async () => {
    snapshot.decisions = [demoDecisionRow({ bodyText: null, bodyHtml: null })]
    bridge.answers.cmd_get_decision = () => {
      throw 'not found: event'
    }
    const store = fresh()
    await store.hydrate()
    await store.loadFullDecision(DEMO_EVENT_ID)
    expect(store.fullDecisionErrors[DEMO_EVENT_ID]).toBe('not found: event')
    expect(store.fullDecision(store.decisions[0])?.bodyText).toBeNull()
  })
})
