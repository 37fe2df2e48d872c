import { describe, expect, it } from 'vitest'
import type { RecentHarnessRunDto, ThreadLineDto } from '../../src/api/types'
import * as s from '../../src/utils/sentinel'
import { activeThreadLines } from '../../src/components/navItems'

function line(id: string, over: Partial<ThreadLineDto> = {}): ThreadLineDto {
  return {
    id, title: id, statusSummary: '', waitingOn: null, lastProgress: '', nextStep: '', urgency: 'calm',
    memberEventIds: [], focusHits: [], sourceRunId: null, state: 'extraction_failed', createdAt: '', updatedAt: '2026-05-01T00:00:00Z',
    retryCount: 0, retryable: true, errorCode: null, errorMessage: null, noThreadLineReason: null, resolution: null,
    sampleSubject: null, sampleSender: null, ...over,
  }
}

function run(over: Partial<RecentHarnessRunDto> = {}): RecentHarnessRunDto {
  return {
    id: 'r', eventId: null, taskType: 'classify_importance', tierUsed: 'fast', modelUsed: 'm', tokens: 0, inputTokensUncached: 0,
    inputTokensCacheRead: 0, inputTokensCacheWrite: 0, outputTokens: 0, priceMicros: 0, usageSource: '', durationMs: null,
    status: 'succeeded', startedAt: '', degradedFromTier: null, degradeReason: null, errorCode: null, retryCount: 0, focusHits: [], ...over,
  }
}

describe('heartbeat banner', () => {
  const now = 1_800_000_000_000
  const cases: Array<[string, boolean, s.CloudReport | null, string, string, string | null]> = [
    ['cloud on, no report yet', true, null, 'ok', '哨兵替你看着 · 等待首次心跳', '哨兵已就绪（等待首条事件）'],
    ['cloud off ignores a disconnected report', false, { state: 'disconnected', lastSyncedMs: null, error: 'x' }, 'off', '开启云哨兵以查看接管状态', null],
    ['disconnected with an error', true, { state: 'disconnected', lastSyncedMs: null, error: 'http: down' }, 'bad', '哨兵已断连', 'http: down'],
    ['disconnected without an error', true, { state: 'disconnected', lastSyncedMs: null, error: '' }, 'bad', '哨兵已断连', '请检查网络或重新登录Tovarine账号'],
    ['stale with an age', true, { state: 'stale', lastSyncedMs: now - 120_000, error: null }, 'warn', '哨兵心跳滞后', '上次心跳 2 分钟前 · 桌面在线时会重新接管'],
    ['stale never synced', true, { state: 'stale', lastSyncedMs: null, error: null }, 'warn', '哨兵心跳滞后', '上次同步未完成'],
    ['synced', true, { state: 'synced', lastSyncedMs: now - 3_600_000, error: null }, 'ok', '哨兵替你看着 · 心跳 1 小时前', '本地为准 + 云协同'],
    ['unknown state reads as ok', true, { state: 'odd', lastSyncedMs: 0, error: null }, 'ok', '哨兵替你看着 · 等待首次心跳', '本地为准 + 云协同'],
  ]
  it.each(cases)('%s', (_n, cloudOn, report, tone, headline, second) => {
    expect(s.heartbeat(cloudOn, report, now)).toEqual({ tone, headline, second })
  })

  it('ages in seconds, minutes, hours and days', () => {
    const table: Array<[number, string]> = [
      [-5_000, '刚刚'], [400, '1 秒前'], [59_900, '59 秒前'], [60_000, '1 分钟前'], [3_600_000, '1 小时前'], [2 * 86_400_000, '2 天前'],
    ]
    for (const [age, text] of table) expect(s.heartbeatRelative(now - age, now), String(age)).toBe(text)
  })
})

describe('action summary', () => {
  const entry = (id: string, target: string, action = 'x') => ({ id, time: '', createdAt: '', category: 'c', action, emphasis: '', target })
  it('keeps the first six entries that mention the sentinel or the cloud, in any case', () => {
    const entries = [entry('a', 'Cloud sync'), entry('b', 'mail'), ...['1', '2', '3', '4', '5', '6'].map((i) => entry(i, '哨兵 lease'))]
    expect(s.sentinelAuditRows(entries).map((e) => e.id)).toEqual(['a', '1', '2', '3', '4', '5'])
  })
  it.each([
    ['push failed', 'block'],
    ['heartbeat stale', 'protect'],
    ['已推送', 'allow'],
    ['lease taken', 'info'],
  ])('tone of "%s" is %s', (action, tone) => expect(s.auditActionTone(action)).toBe(tone))
})

describe('status card and recent runs', () => {
  const tier = (over: Record<string, unknown>) => ({ provider: 'openai_compatible', configured: true, hasKey: true, circuitOpen: false, ...over })
  it.each([
    ['missing', null, '读取中', 'info'],
    ['circuit open beats configured', tier({ circuitOpen: true }), '暂时停用', 'block'],
    ['no key', tier({ hasKey: false, configured: false }), '未配置密钥', 'honey'],
    ['local heuristic needs no key', tier({ hasKey: false, provider: 'local_heuristic' }), '已就绪', 'allow'],
    ['not configured', tier({ configured: false }), '未就绪', 'honey'],
  ])('tier %s', (_n, t, label, tone) => expect(s.tierStatus(t as never)).toEqual({ label, tone }))

  it.each([
    ['price 0 on the fast tier shows no price part', run({ durationMs: null }), ''],
    ['a local run without price', run({ tierUsed: 'local', durationMs: 0 }), '本机处理 · 0 毫秒'],
    ['tokens, price, seconds and failure', run({ tokens: 1200, priceMicros: 1500, durationMs: 1250, errorCode: 'e' }), '约 1.2 千 字量 · 0.0015 元 · 1.3 秒 · 处理失败'],
    ['below a second', run({ durationMs: 999 }), '999 毫秒'],
  ])('meta: %s', (_n, r, meta) => expect(s.runMeta(r)).toBe(meta))

  it('labels tiers, statuses and focus hits', () => {
    expect(s.runTierLabel(run({ degradeReason: 'remote_model_unavailable', tierUsed: 'capable' }))).toBe('本机处理')
    expect(s.runStatus(run({ degradeReason: 'remote_model_unavailable' }))).toEqual({ label: '成功', tone: 'info' })
    expect(s.runStatus(run({ status: 'queued' }))).toEqual({ label: '排队中', tone: 'honey' })
    expect(s.taskLabel('compose_reply')).toBe('其他处理')
    const hits = [{ focusId: 'f1', hitKind: 'keyword' }, { focusId: 'gone', hitKind: 'semantic' }]
    expect(s.runFocusChips(run({ focusHits: hits }), [{ id: 'f1', title: 'Q3' }])).toEqual(['Q3 · 关键词', '当前焦点 · 语义'])
  })
})

describe('thread and decision stack', () => {
  it('groups failed lines by their set of mails, newest first', () => {
    const older = line('old', { memberEventIds: ['b', 'a'], updatedAt: '2026-05-01T00:00:00Z' })
    const newer = line('new', { memberEventIds: ['a', 'b'], updatedAt: '2026-05-02T00:00:00Z' })
    const other = line('other', { memberEventIds: ['c'], updatedAt: '2026-05-03T00:00:00Z' })
    const groups = s.groupFailures([older, other, newer])
    expect(groups.map((g) => [g.key, g.primary.id, g.failures.length])).toEqual([['c', 'other', 1], ['a|b', 'new', 2]])
  })

  it.each([
    ['not retryable without resolution', { retryable: false }, '同一组邮件再点也是这个结果，请改用下方出口处理。', '重新整理', true],
    ['retryable absent counts as retryable', { retryable: undefined as never }, null, '重新整理', false],
    ['internal asks for feedback', { resolution: 'internal', retryable: false }, '这是内部字段契约异常，请把诊断信息发给我们。', '反馈给我们', false],
    ['settings exit stays open when not retryable', { resolution: 'open_settings', retryable: false }, '需要先补齐 AI 档位、模型或 API Key 配置。', '打开设置', false],
  ])('failure exit: %s', (_n, over, hint, label, blocked) => {
    const l = line('x', over)
    expect(s.failureExit(l).hint).toBe(hint)
    expect(s.failureExit(l).label).toBe(label)
    expect(s.failureExitBlocked(l)).toBe(blocked)
  })

  it('reads the failure reason and the sender address', () => {
    expect(s.failureReason(line('x', { errorMessage: '  ', errorCode: ' E42 ' }))).toBe('错误码 E42')
    expect(s.failureReason(line('x'))).toBe('稍后可重试；如反复失败，建议检查 AI 档位密钥与网络。')
    expect(s.senderAddress('周启明 <zhou@example.org>')).toBe('zhou@example.org')
    expect(s.senderAddress(' plain@example.org ')).toBe('plain@example.org')
  })

  it('filters by focus and by the search text over the joined fields', () => {
    const lines = [
      line('a', { focusHits: [{ focusId: 'f1' }], sampleSender: 'Zhou' }),
      line('b', { focusHits: [{ focusId: 'f2' }], nextStep: 'reply zhou' }),
    ]
    expect(s.filterByFocusAndQuery(lines, 'f1', '', s.threadMatches).map((l) => l.id)).toEqual(['a'])
    expect(s.filterByFocusAndQuery(lines, 'all', 'zhou', s.threadMatches).map((l) => l.id)).toEqual(['a', 'b'])
    expect(s.decisionMatches({ askText: '确认计划', from: 'Boss' }, 'boss')).toBe(true)
  })

  it('tags the primary focus hit and reads urgencies', () => {
    const hits = [{ focusId: 'f1', priority: 'normal' }, { focusId: 'f2', priority: 'top' }]
    expect(s.focusTag(hits, [{ id: 'f2', title: '预算' }])).toEqual({ title: '预算', tone: 'honey' })
    expect(s.focusTag([{ focusId: 'x', priority: 'normal' }], [])).toEqual({ title: '当前焦点', tone: 'info' })
    expect(s.decisionUrgency('low')).toEqual({ label: '低', tone: 'allow' })
    expect(s.threadUrgency('weird')).toEqual({ label: '平稳', tone: 'info' })
  })

  it('shows the date of a future deadline, not its time alone', () => {
    const now = new Date(2026, 4, 10, 9, 0).getTime()
    expect(s.dueTime(new Date(2026, 4, 10, 18, 0).toISOString(), now)).toBe('05-10 18:00')
    expect(s.dueTime(new Date(2027, 0, 2, 8, 5).toISOString(), now)).toBe('2027-01-02 08:05')
    expect(s.dueTime(new Date(2026, 4, 10, 8, 0).toISOString(), now)).toBe('08:00')
  })
})

describe('focus projects', () => {
  it.each([
    [{ kind: 'Person', value: ' 王总 ' }, '等 王总'],
    [{ kind: 'person' }, '等某人'],
    [{ kind: 'external', value: '' }, '等外部'],
    [{ kind: 'nothing', value: 'x' }, '无卡点'],
    [{ kind: 'self_' }, '等自己'],
    [null, '等自己'],
  ])('waiting on %j', (w, label) => expect(s.waitingOnLabel(w)).toBe(label))

  it('treats paused and archived in any case as inactive', () => {
    expect([{ status: 'Paused' }, { status: ' archived ' }, { status: 'someday' }, {}].map(s.isActiveFocus)).toEqual([false, false, true, true])
  })

  it('builds the focus input from the title when no keywords are typed', () => {
    expect(s.focusInput('  ', 'x', 'top')).toBeNull()
    expect(s.focusInput('Q3 预算', '', 'top')).toMatchObject({ id: null, title: 'Q3 预算', waitingOn: { kind: 'self_' }, status: 'active', priority: 'top', keywords: ['Q3', '预算'] })
  })

  it('cuts lists to their preview unless expanded', () => {
    const items = [1, 2, 3, 4, 5, 6, 7]
    expect(s.listSlice(items, 'focus', new Set())).toEqual([1, 2, 3])
    expect(s.listSlice(items, 'asks:nudge', new Set())).toHaveLength(5)
    expect(s.listSlice(items, 'focus', new Set(['focus']))).toHaveLength(7)
  })
})

describe('agent asks', () => {
  const asks = [
    { id: '1', kind: 'clarification', status: 'pending' },
    { id: '2', kind: 'blockingClarification', status: 'pending' },
    { id: '3', kind: 'approval', status: 'pending' },
    { id: '4', kind: 'confirmation', status: 'pending' },
    { id: '5', kind: 'nudge', status: 'answered' },
    { id: '6', kind: 'nudge', status: 'bubbleShown' },
  ]
  it('sorts asks into tabs, camelCase included; a confirmation shows under none', () => {
    const ids = (tab: s.AskTab) => s.asksOfTab(asks, tab).map((a) => a.id)
    expect([ids('clarification'), ids('approval'), ids('nudge'), ids('history')]).toEqual([['1', '2'], ['3'], ['6'], ['5']])
    expect(asks.filter(s.isPendingAsk)).toHaveLength(5)
  })

  it('offers option buttons, "已知" without options, and "关闭" except on approvals', () => {
    expect(s.askButtons({ kind: 'nudge', status: 'pending', options: [] }).map((b) => [b.label, b.key])).toEqual([['已知', 'ack'], ['关闭', '']])
    expect(s.askButtons({ kind: 'approval', status: 'pending', options: [{ key: 'yes', label: '批准' }] }).map((b) => b.label)).toEqual(['批准'])
    expect(s.askButtons({ kind: 'nudge', status: 'expired' })).toEqual([])
  })

  it('writes the meta line; an approval shows no expiry', () => {
    const exp = new Date(Date.now() - 3_600_000).toISOString()
    const ask = { kind: 'nudge', status: 'pending', contextRefs: [{ label: '计划邮件' }], expiresAt: exp }
    expect(s.askMeta(ask)).toMatch(/^提醒 · 待回应 · 计划邮件 · 到期 /)
    expect(s.askMeta({ ...ask, kind: 'approval' })).toBe('审批 · 待回应 · 计划邮件')
    expect(s.askStatusLabel('weird')).toBe('weird')
  })
})

describe('assignments', () => {
  const form = (over: Partial<s.AssignmentForm> = {}): s.AssignmentForm => ({
    title: 'Q3 OKR', instruction: '', keywords: '', due: '2026-06-01T09:30', trigger: 'at', success: 'reply_received',
    action: 'notify_user', priority: 'normal', ...over,
  })

  it('splits words at spaces and all three commas, once per word in any case', () => {
    expect(s.splitWords('Q3, q3，OKR、 okr')).toEqual(['Q3', 'OKR'])
  })

  it('falls back to the title for keywords and instruction', () => {
    const built = s.assignmentInput(form(), 0)!
    expect(built.input.watchScope).toEqual({ kind: 'keyword_match', value: ['Q3', 'OKR'] })
    expect(built.input.instruction).toBe('Q3 OKR')
    expect(built.sourceUtterance).toBe('Q3 OKR / Q3 OKR / Q3 OKR')
    expect(built.input.onUnmetActions).toEqual([{ kind: 'notify_user', value: { urgency: 'today', message: null } }])
    expect(built.input.successCondition).toEqual({ kind: 'reply_received' })
  })

  it('sends the deadline and lead times of "提前检查" and "重排检查"', () => {
    const due = new Date('2026-06-01T09:30').toISOString()
    const built = s.assignmentInput(form({ trigger: 'before', action: 'reschedule' }), 0)!
    expect(built.input.trigger).toEqual({ kind: 'before', value: { deadline: due, lead_time_seconds: 86400 } })
    expect(built.input.onUnmetActions).toEqual([{ kind: 'reschedule', value: { lead_time_seconds: 3600, max_reschedule_count: 2 } }])
  })

  it('uses now plus a day when the due field does not parse, and refuses a blank title', () => {
    const built = s.assignmentInput(form({ due: 'nonsense' }), Date.UTC(2026, 0, 1))!
    expect(built.input.trigger).toEqual({ kind: 'at', value: '2026-01-02T00:00:00.000Z' })
    expect(s.assignmentInput(form({ title: '  ' }), 0)).toBeNull()
  })

  it('summarises statuses, triggers and unmet actions', () => {
    const a = { status: 'awaitingUserResponse', trigger: { kind: 'at' }, onUnmetActions: [{ kind: 'draft_follow_up' }], lastCheckAt: null, historyLen: 2 }
    expect(s.assignmentLine(a)).toBe('待确认 · 定时检查 · 未满足时起草跟进 · 2 条历史')
    expect(s.assignmentLine({ ...a, status: 'Active', historyLen: 0, onUnmetActions: [] })).toBe('跟踪中 · 定时检查 · 未设置动作')
    expect(s.assignmentActionSummary([{}])).toBe('未设置动作')
    expect(s.assignmentDraftSummary({ kind: 'keyword_match', value: ['a', 'b'] })).toBe('匹配 a、b')
    expect(s.assignmentDraftSummary('x')).toBe('')
    expect(s.focusStatusLabel('Paused')).toBe('暂停')
  })
})

describe('sidebar badge of the sentinel', () => {
  const store = (threadLines: ThreadLineDto[], periodTotal?: unknown) =>
    ({ snapshot: { threadLines, dashboardOverview: periodTotal === undefined ? {} : { periodTotal } } }) as unknown as Parameters<typeof activeThreadLines>[0]
  const lines = [line('a', { state: 'active' }), line('b', { state: 'active' }), line('c')]
  it.each([
    // the snapshot holds its newest lines only: the count covers every active line
    ['the count of every active line', store(lines, { aiSynthesis: { activeThreadLines: 450 } }), 450],
    ['no active line beyond the window either', store([line('c')], { aiSynthesis: { activeThreadLines: 0 } }), 0],
    ['the shown lines when a snapshot has no count', store(lines), 2],
  ])('%s', (_, s, expected) => {
    expect(activeThreadLines(s)).toBe(expected)
  })
})
