import { beforeEach, describe, expect, it } from 'vitest'
import { MOCK_COMMANDS, mockInvoke, resetMockState, setMockMailbox } from '../../src/api/mockIpc'
import { SNAPSHOT_BODY_ROWS, SNAPSHOT_DECISION_ROWS, demoMailbox, threadLinePage } from '../../src/api/mockData'
import type { AppSnapshot, ChatMessageResponseDto, ChatSessionDto, DecisionRowPageDto, ThreadLineDto } from '../../src/api/types'

beforeEach(() => resetMockState())

const send = (text: string, sessionId: string | null = null) =>
  mockInvoke('cmd_send_chat_message', { request: { sessionId, text } }) as Promise<ChatMessageResponseDto>

describe('demo layer', () => {
  it('answers exactly the 34 demo commands', () => {
    expect(MOCK_COMMANDS).toHaveLength(34)
  })

  it('pages the pending items by key: one resolved between two pages skips none', async () => {
    ;(window as unknown as { __PELLORA_MOCK_DECISIONS__: number }).__PELLORA_MOCK_DECISIONS__ = 12
    type Page = { total: number; items: Array<{ id: string }>; offset: number }
    const page = (q: Record<string, unknown>) => mockInvoke('cmd_list_decision_item_page', { query: q }) as Promise<Page>
    const first = await page({ limit: 5 })
    expect(first.total).toBe(12)
    const last = first.items[4].id
    await mockInvoke('cmd_resolve_decision_item', { id: first.items[1].id })
    await mockInvoke('cmd_dismiss_decision_item', { id: last })
    const byKey = await page({ offset: 5, limit: 5, afterId: last })
    const all = await page({ limit: 50 })
    expect(all.total).toBe(10)
    // right after the last item shown, though it is no longer pending
    expect(byKey.items.map((i) => i.id)).toEqual(all.items.slice(3, 8).map((i) => i.id))
    expect(byKey.offset).toBe(3)
    // by offset alone the page would start one item late
    expect((await page({ offset: 5, limit: 5 })).items[0].id).toBe(all.items[5].id)
    delete (window as unknown as { __PELLORA_MOCK_DECISIONS__?: number }).__PELLORA_MOCK_DECISIONS__
  })

  it('pages the thread lines by key: one archived or changed between two pages skips and repeats none', () => {
    const start = Date.parse('2026-12-16T12:00:00Z')
    // lines 1 and 2 changed at the same moment: the key's id orders them
    const lines = Array.from({ length: 8 }, (_, i) => ({
      id: `line_${i}`,
      state: 'active',
      title: `主线 ${i}`,
      statusSummary: '',
      focusHits: [],
      updatedAt: new Date(start - (i === 2 ? 1 : i) * 60000).toISOString(),
    })) as unknown as ThreadLineDto[]
    const first = threadLinePage(lines, { limit: 3 })
    const last = first.lines[2]
    expect(first.lines.map((l) => l.id)).toEqual(['line_0', 'line_1', 'line_2'])
    // a shown line archived, a line not yet shown changed (it moves to the top)
    const now = lines.map((l) =>
      l.id === 'line_0' ? { ...l, state: 'archived' } : l.id === 'line_4' ? { ...l, updatedAt: new Date(start + 60000).toISOString() } : l,
    )
    const next = threadLinePage(now, { offset: 3, limit: 3, afterUpdatedAt: last.updatedAt, afterId: last.id })
    expect(next.lines.map((l) => l.id)).toEqual(['line_3', 'line_5', 'line_6'])
    expect(next.total).toBe(7)
    // by offset alone, a shown line archived would make the page skip line_3
    const archived = lines.map((l) => (l.id === 'line_0' ? { ...l, state: 'archived' } : l))
    expect(threadLinePage(archived, { offset: 3, limit: 3 }).lines[0].id).toBe('line_4')
    expect(threadLinePage(archived, { offset: 3, limit: 3, afterUpdatedAt: last.updatedAt, afterId: last.id }).lines[0].id).toBe('line_3')
  })

  it('sends the newest mails of a large mailbox and pages, filters and searches over all of them', async () => {
    setMockMailbox(demoMailbox(5000))
    const snap = (await mockInvoke('cmd_snapshot')) as AppSnapshot
    expect(snap.decisions).toHaveLength(SNAPSHOT_DECISION_ROWS)
    expect(snap.decisionsTotal).toBe(5000)
    expect(snap.decisionsUnprocessed).toBe(1249)
    // the inbox's counters cover the whole demo mailbox too
    const byRule = (rule: string) => demoMailbox(5000).filter((r) => r.rule === rule).length
    expect(snap.stats).toMatchObject({ allowed: byRule('allow'), protected: byRule('protect'), blocked: 1000 })
    expect(snap.stats.allowed + snap.stats.protected).toBe(4000)
    expect(snap.decisions.filter((r) => r.bodyText !== null)).toHaveLength(SNAPSHOT_BODY_ROWS)
    expect(snap.decisions[SNAPSHOT_BODY_ROWS - 1].bodyText).not.toBeNull()
    expect(snap.decisions[SNAPSHOT_BODY_ROWS].bodyText).toBeNull()

    const page = (id: string) => (q: Record<string, unknown>) =>
      mockInvoke('cmd_list_decision_page', { query: q }).then((p) => [id, p as DecisionRowPageDto] as const)
    const cases = await Promise.all([
      page('older rows')({ offset: 1000, limit: 50 }),
      page('a search past the window')({ search: '#4321' }),
      page('a phrase, case ignored')({ search: '  PLANNING #4323 ' }),
      page('the inbox leaves out blocked mail')({ filter: 'inbox', limit: 500 }),
      page('one rule')({ filter: 'block', offset: 900, limit: 10 }),
      page('no match')({ search: 'nothing like this' }),
    ])
    const byName = Object.fromEntries(cases)
    expect(byName['older rows'].rows.map((r) => r.id)).toEqual(
      Array.from({ length: 50 }, (_, i) => `event_demo_${1000 + i}`),
    )
    expect(byName['older rows'].total).toBe(5000)
    expect(byName['a search past the window'].rows.map((r) => r.id)).toEqual(['event_demo_4321'])
    expect(byName['a phrase, case ignored'].rows.map((r) => r.id)).toEqual(['event_demo_4323'])
    expect(byName['the inbox leaves out blocked mail'].total).toBe(5000 - 1000)
    expect(byName['the inbox leaves out blocked mail'].rows.every((r) => r.rule !== 'block')).toBe(true)
    expect(byName['one rule'].total).toBe(1000)
    expect(byName['one rule'].rows.every((r) => r.rule === 'block' && r.bodyText === null)).toBe(true)
    expect(byName['no match']).toMatchObject({ total: 0, rows: [] })
    // the full row of a mail past the window carries its body
    const full = (await mockInvoke('cmd_get_decision', { id: 'event_demo_4321' })) as AppSnapshot['decisions'][number]
    expect(full.bodyText).toContain('第 4321 封')
  })

  it('a mail handed to the AI shows processed in the next snapshot and its count, inside and past the window', async () => {
    setMockMailbox(demoMailbox(5000))
    await mockInvoke('cmd_snapshot')
    for (const [id, index] of [['event_demo_4', 4], ['event_demo_40', 40], ['event_demo_4000', null]] as const) {
      const before = (await mockInvoke('cmd_snapshot')) as AppSnapshot
      await mockInvoke('cmd_process_event_with_ai', { id })
      const after = (await mockInvoke('cmd_snapshot')) as AppSnapshot
      expect(after.decisionsUnprocessed, id).toBe(before.decisionsUnprocessed - 1)
      if (index !== null) {
        expect(after.decisions[index]).toMatchObject({ id, aiProcessed: true })
        // the body stays only on the newest rows
        expect(after.decisions[index].bodyText === null, id).toBe(index >= SNAPSHOT_BODY_ROWS)
      }
      expect(((await mockInvoke('cmd_get_decision', { id })) as AppSnapshot['decisions'][number]).aiProcessed).toBe(true)
      // a second pass changes no count
      await mockInvoke('cmd_process_event_with_ai', { id })
      expect(((await mockInvoke('cmd_snapshot')) as AppSnapshot).decisionsUnprocessed).toBe(after.decisionsUnprocessed)
    }
  })

  it('a search finds a mail by the summary it got after an earlier search read it', async () => {
    setMockMailbox(demoMailbox(5000))
    const found = async () => ((await mockInvoke('cmd_list_decision_page', { query: { search: '[演示]' } })) as DecisionRowPageDto).rows.map((r) => r.id)
    expect(await found()).toEqual([])
    await mockInvoke('cmd_process_event_with_ai', { id: 'event_demo_4000' })
    expect(await found()).toEqual(['event_demo_4000'])
  })

  it('hands out deep copies', async () => {
    const first = (await mockInvoke('cmd_snapshot')) as AppSnapshot
    first.decisions[0].subject = 'changed'
    first.activeChatSession!.title = 'changed'
    const second = (await mockInvoke('cmd_snapshot')) as AppSnapshot
    expect(second.decisions[0].subject).toBe('请在周五前确认第三季度计划')
    expect(second.activeChatSession!.title).not.toBe('changed')
  })

  it('continues sequence numbers from 5 and asks before destructive requests in any case', async () => {
    // Each answer is the session's whole transcript, as the shell's is.
    const plain = await send('本周有什么要紧的？')
    expect(plain.turns).toHaveLength(6)
    expect(plain.turns.slice(-2).map((t) => [t.id, t.role])).toEqual([
      ['turn-5', 'user'],
      ['turn-6', 'assistant'],
    ])
    expect(plain.session.turnCount).toBe(6)
    const risky = await send('please DROP that memory')
    const asked = risky.turns.at(-1)!
    expect(asked.role).toBe('confirmation')
    expect(asked.content.value).toMatchObject({
      action_description: '[演示] 即将执行破坏性动作："please DROP that memory"。确认继续？',
      pending_tool_call: { tool: 'delete_memory_item', args: { id: 'mem-demo' } },
      decision: 'pending',
    })
    const answer = (await mockInvoke('cmd_respond_chat_confirmation', {
      request: { sessionId: null, turnId: asked.id, accept: false },
    })) as ChatMessageResponseDto
    expect((answer.turns.at(-1)!.content.value as { text: string }).text).toBe('[演示] 好，已取消该动作。')
    expect(answer.turns.find((t) => t.id === asked.id)!.content.value).toMatchObject({ decision: 'rejected' })
  })

  it('starts a titled session after archiving and refuses to add to an archived one', async () => {
    const archived = (await mockInvoke('cmd_archive_active_chat_session')) as ChatSessionDto
    expect(archived.status).toBe('archived')
    expect(await mockInvoke('cmd_archive_active_chat_session')).toBeNull()
    const next = await send('  请   帮我整理一下这周所有需要回复的邮件  ')
    expect(next.session.id).toBe('mock-session-2')
    expect(next.session.title).toBe('请 帮我整理一下这周所有需要回复的邮...')
    await expect(send('继续', 'mock-session-1')).rejects.toThrow('归档对话不能继续追加消息')
    const sessions = (await mockInvoke('cmd_list_chat_sessions')) as ChatSessionDto[]
    expect(sessions.map((s) => s.id)).toEqual(['mock-session-2', 'mock-session-1'])
    expect(await mockInvoke('cmd_list_chat_turns', { sessionId: 42 })).toEqual([])
  })

  it('resolves unknown commands with no value', async () => {
    expect(await mockInvoke('cmd_update_settings', { input: {} })).toBeUndefined()
  })
})
