// The logic behind what the screens show on a real mailbox: the rows a long list draws, the re-read
// after a pushed change, channel and delivery states, rule sources, proposal order, audit targets,
// ratios without a base and the note after an account's first sync.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { visibleRows } from '../../src/utils/virtualRows'
import { backgroundRefresher } from '../../src/api/events'
import { accountSyncLine, channelMetaText, channelStatusText, mailboxAddressText, mailboxStateText, notifiedView, reminderView, ruleSourceText, uidCursorText, uidCursorTip } from '../../src/utils/labels'
import { FIRST_SCAN_MARKER, candidateCriterion, splitCandidates } from '../../src/utils/rules'
import { auditEmphasisText, auditTargetText } from '../../src/utils/audit'
import { deltaText, yearAgoFigures } from '../../src/utils/dashboard'
import { bubbleOpensMail, firstSyncNotice } from '../../src/utils/mailRows'

describe('visibleRows', () => {
  const cases: Array<[string, Parameters<typeof visibleRows>, { start: number; end: number }]> = [
    ['top of a long list', [0, 560, 200, 56, 10_000, 2], { start: 0, end: 9 }],
    ['scrolled into the middle', [56_200, 560, 200, 56, 10_000, 2], { start: 998, end: 1012 }],
    ['the end reaches the last row', [560_000 + 200 - 560, 560, 200, 56, 10_000, 2], { start: 9988, end: 10_000 }],
    ['past the end (a shrunk list)', [900_000, 560, 0, 56, 100, 2], { start: 100, end: 100 }],
    ['the list below the viewport draws nothing', [0, 300, 1000, 56, 50, 2], { start: 0, end: 0 }],
    ['no rows', [0, 560, 0, 56, 0, 2], { start: 0, end: 0 }],
  ]
  it.each(cases)('%s', (_name, args, expected) => {
    expect(visibleRows(...args)).toEqual(expected)
  })
})

describe('backgroundRefresher', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function setup() {
    let release: () => void = () => {}
    const refresh = vi.fn(() => new Promise<void>((ok) => (release = ok)))
    const r = backgroundRefresher(refresh, { quietMs: 1500, now: () => Date.now() })
    return { r, refresh, release: () => release() }
  }

  it('makes one re-read of events close together, and one more for events during a re-read', async () => {
    const { r, refresh, release } = setup()
    r.notify()
    r.notify()
    await vi.advanceTimersByTimeAsync(0)
    expect(refresh).toHaveBeenCalledTimes(1)
    r.notify()
    r.notify()
    await vi.advanceTimersByTimeAsync(100)
    expect(refresh).toHaveBeenCalledTimes(1)
    release()
    await vi.advanceTimersByTimeAsync(0)
    expect(refresh).toHaveBeenCalledTimes(2)
    release()
    await vi.advanceTimersByTimeAsync(5000)
    expect(refresh).toHaveBeenCalledTimes(2)
  })

  it('waits until the user has stopped typing', async () => {
    const { r, refresh } = setup()
    r.noteTyping()
    r.notify()
    await vi.advanceTimersByTimeAsync(1000)
    r.noteTyping()
    await vi.advanceTimersByTimeAsync(1400)
    expect(refresh).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(200)
    expect(refresh).toHaveBeenCalledTimes(1)
  })

  it('does nothing once disposed', async () => {
    const { r, refresh } = setup()
    r.noteTyping()
    r.notify()
    r.dispose()
    await vi.advanceTimersByTimeAsync(5000)
    expect(refresh).not.toHaveBeenCalled()
  })
})

describe('channel and delivery states', () => {
  const channels = [
    { id: 'bubble', kind: 'local', status: '已启用', on: true },
    { id: 'desktop', kind: 'local', status: '已停用', on: false },
    { id: 'local-webhook', kind: 'local', status: '未配置', on: false },
    { id: 'mobile-push', kind: 'cloud', status: '未启用', on: false },
  ]

  it('a local switch tag follows the switch; the webhook and cloud keep the service text', () => {
    expect(channelStatusText({ ...channels[1], on: true })).toBe('已启用')
    expect(channelStatusText({ ...channels[0], on: false })).toBe('已停用')
    expect(channelStatusText({ ...channels[2], on: true })).toBe('未配置')
    expect(channelStatusText(channels[3])).toBe('未启用')
  })

  const cases: Array<[string, string, string, string | null, string, boolean, string | null]> = [
    ['adapter missing (an older store) is a missed reminder, no failure', 'OS 原生通知', '投递失败', 'notification adapter missing', '已过期（通道未开启）', false, '通道未开启时已过提醒时间，可手动重试'],
    ['waiting for its channel', 'OS 原生通知', '通道未开启', null, '通道未开启', false, '通道开启后投递'],
    ['expired while its channel was off', '本地 Webhook', '已过期（通道未开启）', null, '已过期（通道未开启）', false, '通道未开启时已过提醒时间，可手动重试'],
    ['a failure on a channel that is on stays one, in Chinese', '桌面气泡', '投递失败', 'HTTP 500 from endpoint', '投递失败', true, '投递出错（详情见提示）'],
    ['a Chinese error shows as it is', '本地 Webhook', '投递失败', 'Webhook 返回 500', '投递失败', true, 'Webhook 返回 500'],
    ['a skipped delivery', '本地 Webhook', '投递失败', 'skipped: no url', '投递失败', true, '已跳过：no url'],
    ['sent', '桌面气泡', '已送达', null, '已送达', false, null],
  ]
  it.each(cases)('%s', (_name, channel, status, detail, shown, failed, text) => {
    const v = reminderView(channel, status, detail, channels)
    expect([v.status, v.failed, v.detail, v.raw]).toEqual([shown, failed, text, detail])
  })

  it('a mail row entry of a switched-off channel shows no failure; one of a channel that is on does', () => {
    expect(notifiedView('OS 原生通知 · 投递失败', channels)).toEqual({ text: 'OS 原生通知 · 通道未开启', tone: 'default' })
    expect(notifiedView('桌面气泡 · 投递失败', channels)).toEqual({ text: '桌面气泡 · 投递失败', tone: 'block' })
    expect(notifiedView('OS 原生通知 · 投递失败', [])).toEqual({ text: 'OS 原生通知 · 通道未开启', tone: 'default' })
    expect(notifiedView('桌面气泡 · 已送达', channels)).toEqual({ text: '桌面气泡 · 已送达', tone: 'allow' })
  })

  it('a UID cursor reads in words, its number only in the tooltip', () => {
    expect(uidCursorText('347')).toBe('已同步到最新')
    expect(uidCursorText('347', undefined, 0)).toBe('已同步到最新')
    expect(uidCursorText('0')).toBe('已同步到最新')
    expect(uidCursorText('347', undefined, 20)).toBe('仍有邮件待同步')
    expect(uidCursorText(null)).toBe('尚未同步')
    expect(uidCursorText(null, undefined, 20)).toBe('尚未同步')
    // a mailbox whose last sync failed never reads as up to date
    expect(uidCursorText('347', 'error')).toBe('上次同步失败')
    expect(uidCursorText(null, 'error')).toBe('同步失败')
    expect(uidCursorText('347', 'connected')).toBe('已同步到最新')
    expect(uidCursorText('347', 'error', 20)).toBe('上次同步失败')
    expect(uidCursorTip('347')).toContain('347')
  })

  it("an account's sync line says what the intake is doing, why it failed and what is left on the server", () => {
    const a = { status: 'connected', lastSeenUid: '347' }
    const cases: Array<[string, Parameters<typeof accountSyncLine>[0], Parameters<typeof accountSyncLine>[1], string]> = [
      ['up to date', a, null, '已同步到最新'],
      ['a large mail coming in', a, { label: '同步中', detail: '正在下载 1 封大邮件（UID 7）3.2 MB / 20 MB', done: false }, '同步中 · 正在下载 1 封大邮件（UID 7）3.2 MB / 20 MB'],
      ['a stage that ended is no longer what it does', a, { label: '同步中', detail: 'x', done: true }, '已同步到最新'],
      ['a backlog', { ...a, unsyncedOnServer: 1250 }, null, '服务器上还有约 1,250 封邮件等待同步'],
      ['older mail after a first sync', { ...a, olderOnServer: 19950 }, null, '已同步到最新 · 服务器上还有 19,950 封较早的邮件，可用「历史邮件」拉取'],
      ['a failure in words, with what to do', { ...a, status: 'error', lastSyncError: '无法连接 localhost:45147：连接被拒绝' }, null,
        '上次同步失败：无法连接 localhost:45147：连接被拒绝；请检查服务器地址、端口与网络，下次同步会自动重试'],
      ['a failure that says what to do already', { ...a, status: 'error', lastSyncError: '系统钥匙串暂时无法访问，将自动重试' }, null,
        '上次同步失败：系统钥匙串暂时无法访问，将自动重试'],
      ['a failure without its words yet', { ...a, status: 'error', olderOnServer: 5 }, null, '上次同步失败'],
    ]
    for (const [name, facts, stage, text] of cases) expect(accountSyncLine(facts, stage), name).toBe(text)
  })

  it('a new mailbox waits for its first sync; one paused after syncing is paused', () => {
    expect(mailboxStateText({ status: 'paused', lastSeenUid: null })).toBe('等待首次同步')
    expect(mailboxStateText({ status: 'paused', lastSeenUid: 12 })).toBe('已暂停')
    expect(mailboxStateText({ status: 'connected', lastSeenUid: null })).toBe('已连接')
  })

  it('a mailbox id shows as its address, the channel table\'s "toast" in Chinese', () => {
    const accounts = [{ id: 'mailbox_9e2a3cc32419', email: 'lin@example.com' }]
    expect(mailboxAddressText('mailbox_9e2a3cc32419', accounts)).toBe('lin@example.com')
    expect(mailboxAddressText('mailbox_gone', accounts)).toBe('未知邮箱')
    expect(mailboxAddressText('a@b.c', accounts)).toBe('a@b.c')
    expect(channelMetaText('Windows / macOS / Linux 原生 toast')).toBe('Windows / macOS / Linux 原生通知')
  })
})

describe('ruleSourceText', () => {
  const id = 'rule_888938e9aaaabbbbccccddddeeeeffff'
  const groups = [{ rules: [{ id, kind: '域名', value: 'ads.example.com' }] }]
  it.each([
    [`blocked by rule ${id}`, '规则「域名 ads.example.com」拦截'],
    [`protected by rule ${id}`, '规则「域名 ads.example.com」保护'],
    [`规则 ${id}`, '规则「域名 ads.example.com」命中'],
    ['blocked by rule rule_gone', '已删除的规则拦截'],
    ['AI 判定', 'AI 判定'],
    ['', ''],
  ])('%j reads %j', (src, text) => {
    expect(ruleSourceText(src, groups)).toBe(text)
  })
})

describe('rule proposals', () => {
  const fs = (i: number) => ({ id: `fs${i}`, status: 'pending', createdByRunId: FIRST_SCAN_MARKER, createdAt: `2026-01-0${i}T00:00:00Z`, draft: { predicate: { sender: `n${i}@x.com`, subjectContains: [] } } })
  it('puts the user own proposals first, newest first, and leaves out reviewed ones', () => {
    const own = (id: string, at: string) => ({ id, status: 'pending', createdByRunId: 'run_1', createdAt: at, draft: {} })
    const { own: mine, system } = splitCandidates([
      fs(1),
      own('old', '2026-01-01T00:00:00Z'),
      fs(2),
      { ...own('done', '2026-01-09T00:00:00Z'), status: 'approved' },
      own('new', '2026-01-05T00:00:00Z'),
      { ...fs(3), createdByRunId: 'thread_feedback:line_1' },
    ])
    expect(mine.map((c) => c.id)).toEqual(['new', 'old'])
    expect(system.map((c) => c.id)).toEqual(['fs1', 'fs2', 'fs3'])
  })
  it('names a proposal by its criterion', () => {
    expect(candidateCriterion(fs(1))).toBe('发件人 n1@x.com')
    expect(candidateCriterion({ draft: { predicate: { senderDomain: 'x.com', subjectContains: [] } } })).toBe('域名 x.com')
    expect(candidateCriterion({ draft: { predicate: { subjectContains: ['账单', '发票'] } } })).toBe('主题含 账单 + 发票')
  })
})

describe('auditTargetText', () => {
  const names = { byId: new Map([['event_1', '季度计划'], ['mailbox_1', 'a@x.com']]) }
  it.each([
    ['event_1', '邮件「季度计划」'],
    ['event_2', '邮件'],
    ['rule_candidate_abc', '规则候选'],
    ['mailbox_1', '邮箱「a@x.com」'],
    ['manual-event_1', '测试投递'],
    ['app_settings', '系统设置'],
    ['notify-dispatch', '提醒投递'],
    ['lin@example.com', 'lin@example.com'],
    ['body-refetch-startup-once', '启动时正文补抓'],
    ['background_tick', '后台轮询'],
    ['ai-batch', 'AI 批量处理'],
    ['ai-diagnostic', 'AI 可用性检测'],
  ])('%j reads %j', (target, text) => {
    expect(auditTargetText(target, names)).toBe(text)
  })
  it.each([
    ['queued', '已排队'],
    ['3 条', '3 条'],
    ['未配置凭据，无法同步', '未配置凭据，无法同步'],
  ])('the emphasis %j reads %j', (emphasis, text) => {
    expect(auditEmphasisText(emphasis)).toBe(text)
  })
})

describe('ratios', () => {
  it('shows no ratio without a base', () => {
    expect(deltaText(1, 0)).toBe('—')
    expect(deltaText(0.25, 8)).toBe('+25.0%')
    expect(deltaText(1, null, false)).toBe('—')
  })
  it("takes whether a year-ago mail exists from the service's count over the whole store", () => {
    expect(yearAgoFigures({ hasYearAgoMail: true, yearAgoScanned: 12 })).toEqual({ has: true, scanned: 12 })
    expect(yearAgoFigures({ hasYearAgoMail: false, yearAgoScanned: 0 })).toEqual({ has: false, scanned: 0 })
    // an answer without the figures knows of no such mail; it is never guessed from the rows at hand
    expect(yearAgoFigures({})).toEqual({ has: false, scanned: 0 })
    expect(yearAgoFigures({ hasYearAgoMail: 'yes', yearAgoScanned: Number.NaN })).toEqual({ has: false, scanned: 0 })
  })
})

describe('first sync', () => {
  const before = [{ id: 'm1', email: 'a@x.com', lastSeenUid: null }, { id: 'm2', email: 'b@x.com', lastSeenUid: '9' }]
  const rows = (id: string, n: number) => Array.from({ length: n }, (_, i) => ({ mailboxId: id, receivedAt: new Date(2026, 10, 30 - (i % 20), 12).toISOString() }))
  const after = (n: number) => ({
    mailboxAccounts: [{ id: 'm1', email: 'a@x.com', lastSeenUid: '350' }, { id: 'm2', email: 'b@x.com', lastSeenUid: '12' }],
    decisions: [...rows('m1', n), ...rows('m2', 80)],
  })
  it('says how to get older mail once a first sync took the full batch', () => {
    expect(firstSyncNotice(before, after(50))).toBe(
      'a@x.com 首次同步取回了最新 50 封（最早一封 2026-11-11）；更早的邮件可在收件箱点“历史邮件”，选 2026-11-11 之前的日期拉取',
    )
    expect(firstSyncNotice(before, after(50), { m1: 50 })).not.toBeNull()
  })
  it('says nothing when the first batch was not full or no first sync happened', () => {
    expect(firstSyncNotice(before, after(12))).toBeNull()
    expect(firstSyncNotice(before, after(50), { m1: 12 })).toBeNull()
    expect(firstSyncNotice(after(50).mailboxAccounts, after(50))).toBeNull()
  })
})

it('a test delivery bubble has no mail to open', () => {
  expect(bubbleOpensMail({ eventId: 'manual-event_abc' })).toBe(false)
  expect(bubbleOpensMail({ eventId: 'event_1' })).toBe(true)
  expect(bubbleOpensMail({ eventId: '' })).toBe(false)
})
