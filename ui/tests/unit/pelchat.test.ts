import { describe, expect, it } from 'vitest'
import type { ChatSessionDto, ChatTurnDto } from '../../src/api/types'
import * as p from '../../src/utils/pelchat'
import { renderMarkdown } from '../../src/utils/markdown'

let seq = 0
function turn(role: string, kind: string, value: Record<string, unknown>, over: Partial<ChatTurnDto> = {}): ChatTurnDto {
  seq += 1
  return { id: `t${seq}`, sessionId: 's1', seq, role, content: { kind, value }, originRunId: null, cost: null, createdAt: `2026-05-01T00:00:0${seq % 10}Z`, ...over }
}
const call = (tool: string, runId?: string) => turn('tool_call', 'tool_call', { tool, args: {}, run_id: runId })
const result = (tool: string, outcome: unknown, runId?: string) => turn('tool_result', 'tool_result', { tool, run_id: runId, outcome })
const session = (over: Partial<ChatSessionDto> = {}): ChatSessionDto => ({
  id: 's1', status: 'active', startedAt: '', lastActivityAt: '2026-05-01T00:00:00Z', archivedAt: null, title: '', turnCount: 1, ...over,
})

describe('timeline', () => {
  it('joins a call and its result by run id into one step with products', () => {
    const events = [{ id: 'e1', subject: 'A' }, { id: 'e2', subject: 'B' }, { id: 'e3', title: 'C' }]
    const running = p.buildTimeline([call('search_emails', 'run1')])
    expect(running).toMatchObject([{ type: 'step', key: 'run1', state: 'running', label: '检索邮件' }])
    expect(p.stepStatusText(running[0] as p.ToolStepRow)).toBe('进行中')
    const rows = p.buildTimeline([call('search_emails', 'run1'), result('search_emails', { kind: 'success', value: { events } }, 'run1')])
    expect(rows).toHaveLength(1)
    const step = rows[0] as p.ToolStepRow
    expect([step.state, p.stepStatusText(step), step.products.map((x) => [x.title, x.isEmail])]).toEqual(['done', '3 项', [['A', true], ['B', true], ['C', true]]])
  })

  it('closes the last running call with a result that has no run id', () => {
    const rows = p.buildTimeline([call('list_assignments'), result('list_assignments', { kind: 'success', value: {} })])
    expect(rows.map((r) => r.type === 'step' && [r.key.startsWith('call-'), r.state])).toEqual([[true, 'done']])
  })

  it('shows a result without its call as its own step, and a failure in red text', () => {
    const orphan = result('draft_reply', { kind: 'error', value: { code: 'x', message: '草稿失败' } })
    const rows = p.buildTimeline([turn('user', 'user_text', { text: 'hi' }), orphan, result('mystery_tool', { kind: 'error', value: {} })])
    expect(rows.map((r) => (r.type === 'step' ? [r.key, r.state, r.label, p.stepStatusText(r)] : r.type))).toEqual([
      'turn',
      [`result-${orphan.id}`, 'error', '起草回复', '草稿失败'],
      [expect.stringMatching(/^result-/), 'error', 'mystery_tool', '失败'],
    ])
  })

  it('does not let a result close a call across another turn', () => {
    const rows = p.buildTimeline([call('list_thread_lines'), turn('system', 'system', { kind: 'note', text: 'x' }), result('list_thread_lines', { kind: 'success', value: {} })])
    expect(rows.map((r) => (r.type === 'step' ? r.state : 'turn'))).toEqual(['running', 'turn', 'done'])
  })

  it('extracts products from drafts and lists, at most twenty', () => {
    expect(p.extractToolProducts({ draft: { id: 'd1', subject: '回复', recipientsTo: ['a@x', 'b@x'], bodyText: '正文' } })).toEqual([
      { id: 'draft:d1', title: '回复', sub: 'a@x, b@x · 正文', targetId: 'd1', isEmail: false },
    ])
    expect(p.extractToolProducts({ draft: {} })[0]).toMatchObject({ id: 'draft:draft', title: '未命名草稿', targetId: null })
    const many = Array.from({ length: 25 }, (_, i) => ({ id: `e${i}`, subject: `s${i}` }))
    const products = p.extractToolProducts({ events: many })
    expect([products.length, products.every((x) => x.isEmail && x.targetId)]).toEqual([20, true])
    expect(p.extractToolProducts({ items: [{ title: '' }, {}], events: 'no' }).map((x) => [x.id, x.title, x.isEmail])).toEqual([['0', '', false], ['1', '结果 2', false]])
    expect(p.extractToolProducts([1, 2])).toEqual([])
    expect(p.extractToolProducts({ other: [] })).toEqual([])
  })
})

describe('turn rows', () => {
  it('reads texts, cost lines and pending confirmations', () => {
    const confirm = turn('confirmation', 'confirmation', { action_description: '', decision: null })
    expect([p.turnText(confirm), p.confirmationPending(confirm)]).toEqual(['确认执行这次操作？', true])
    expect(p.confirmationPending(turn('confirmation', 'confirmation', { decision: 'accepted' }))).toBe(false)
    expect(p.costLine(turn('assistant', 'assistant_text', {}, { cost: { model: '', totalTokens: 0 } }))).toBe('')
    expect(p.costLine(turn('assistant', 'assistant_text', {}, { cost: { model: 'm', totalTokens: 120 } }))).toBe('m · 120 字量')
    expect(p.turnText({ ...turn('assistant', 'x', {}), content: 'broken' as never })).toBe('')
    expect(p.roleLabel('confirmation')).toBe('需确认')
  })

  it('splits source mails from actions and skips non-objects', () => {
    const t = turn('assistant', 'assistant_text', {
      text: 'x',
      attachments: [
        { kind: 'rich_card', value: { kind: 'email_summary', target_id: 'e1', snippet: '' } },
        'junk',
        { kind: 'suggested_action', value: { label: '建嘱托', suggested_tool_call: { tool: 'create_assignment', args: 'bad' } } },
        { kind: 'rich_card', value: { kind: 'thread_line', target_id: 't1' } },
      ],
    })
    const { sources, actions } = p.splitAttachments(t)
    expect([sources.length, actions.map((a) => a.kind)]).toEqual([1, ['suggested_action', 'rich_card']])
    expect(p.attachmentText(sources[0].value)).toBe('e1')
    expect(p.suggestedCall(actions[0].value)).toEqual({ tool: 'create_assignment', args: {} })
    expect(p.suggestedCall({ suggested_tool_call: { tool: '' } })).toBeNull()
    expect(p.draftPreviewText({ subject: 'S', recipients_to: ['a', 'b'], body_text: '' })).toBe('S · a, b')
  })

  it.each([
    ['/compose/d9', { kind: 'draft', id: 'd9' }],
    ['/sentinel#agent-asks', { kind: 'sentinel' }],
    ['/settings', null],
  ])('deep link %s', (route, target) => expect(p.deepLinkTarget(route)).toEqual(target))

  it('renders raw HTML as text and refuses script links', () => {
    const html = renderMarkdown('<script>alert(1)</script> [x](javascript:alert(1))')
    expect(html).toContain('&lt;script&gt;')
    expect(html).not.toContain('<script>')
    expect(html).not.toContain('href="javascript')
  })
})

describe('sessions and waiting phrases', () => {
  it('titles a session by its title, its first user message cut at 22 characters, or "未命名对话"', () => {
    const long = '  请帮我 找出   本周所有还没有回复的客户邮件并且按重要程度排序  '
    const turns = [turn('user', 'user_text', { text: long })]
    const title = p.titleForSession(session(), 's1', turns)
    expect(title).toBe(`${'请帮我 找出 本周所有还没有回复的客户邮件并且按重要程度排序'.slice(0, 22)}...`)
    expect(p.titleForSession(session({ id: 'other' }), 's1', turns)).toBe('未命名对话')
    expect(p.titleForSession(session({ title: ' 周报 ' }), 's1', turns)).toBe('周报')
    expect(p.titleForSession(null, null, [])).toBe('新对话')
  })

  it('lists the ten most recent archived sessions', () => {
    const list = Array.from({ length: 12 }, (_, i) =>
      session({ id: `a${i}`, status: i === 0 ? ' Archived ' : 'archived', lastActivityAt: `2026-05-${String(i + 1).padStart(2, '0')}T00:00:00Z` }),
    )
    const shown = p.archivedSessions([session(), ...list])
    expect(shown.map((s) => s.id)).toEqual(['a11', 'a10', 'a9', 'a8', 'a7', 'a6', 'a5', 'a4', 'a3', 'a2'])
  })

  it('never picks the phrase shown last', () => {
    expect(p.PELCHAT_THINKING_PHRASES).toHaveLength(10)
    for (const r of [0, 0.5, 0.9999]) {
      for (const prev of p.PELCHAT_THINKING_PHRASES) expect(p.pickPhrase(prev, () => r)).not.toBe(prev)
    }
    expect(p.PELCHAT_THINKING_PHRASES.every((x) => [...x].length >= 2 && [...x].length <= 4)).toBe(true)
  })
})
