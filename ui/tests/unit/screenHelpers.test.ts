import { describe, expect, it } from 'vitest'
import type { AuditEntryDto, MailboxAccountDto } from '../../src/api/types'
import { barHeights, tierTooltip, trendDimension } from '../../src/utils/dashboard'
import { auditPageCount, localClockTime, localDayBounds, localToday } from '../../src/utils/audit'
import { editedDraft, formFromCandidate, makeEdit, parseRuleImport } from '../../src/utils/rules'
import { formFromAccount, freshMailboxForm, mailboxPayload, syncProgress } from '../../src/utils/accounts'
import { aiHasRun, detailItems, filterDetail, filterMemory, isMemoryEmpty, memoryLists } from '../../src/utils/memory'

describe('dashboard', () => {
  it.each([
    ['rule_hits', 'rule'],
    ['thread_synthesis_runs', 'tier'],
    ['ai_cost', 'tier'],
    ['harness_runs', 'mailbox'],
  ])('trend %s drills down by %s', (id, dim) => expect(trendDimension(id)).toBe(dim))

  it.each([
    [[0, 0, 0], [0, 0, 0]],
    [[1, 100], [4, 100]],
    [[50, 100, 0], [50, 100, 4]],
  ])('bars of %j', (values, heights) => expect(barHeights(values)).toEqual(heights))

  it('lists the tier usage in the tooltip, or the name and 0 without data', () => {
    expect(tierTooltip('快速模型', null)).toBe('快速模型: 0')
    expect(tierTooltip('高级模型', { uncachedIn: 100, cacheRead: 200, cacheWrite: 0, output: 50, costMicros: 1_500_000 }).split('\n')).toEqual([
      '高级模型', '总用量：350', '实际输入：100', '缓存复用：200', '缓存写入：0', '生成输出：50', '费用：1.50 元',
    ])
  })
})

describe('audit days', () => {
  const entry = (createdAt: string, time = '01:02:03'): AuditEntryDto => ({ id: 'a', time, createdAt, category: '', action: '', emphasis: '', target: '' })
  const inZone = <T>(zone: string, run: () => T): T => {
    const before = process.env.TZ
    process.env.TZ = zone
    try {
      return run()
    } finally {
      if (before === undefined) delete process.env.TZ
      else process.env.TZ = before
    }
  }
  it.each([
    ['Asia/Shanghai', '2026-05-15', '2026-05-14T16:00:00.000Z', '2026-05-15T16:00:00.000Z'],
    ['America/New_York', '2026-05-15', '2026-05-15T04:00:00.000Z', '2026-05-16T04:00:00.000Z'],
    ['UTC', '2026-12-31', '2026-12-31T00:00:00.000Z', '2027-01-01T00:00:00.000Z'],
    // The day the clocks go forward has 23 hours.
    ['Europe/Berlin', '2026-03-29', '2026-03-28T23:00:00.000Z', '2026-03-29T22:00:00.000Z'],
  ])('in %s the day %s runs from %s to %s', (zone, day, from, to) =>
    expect(inZone(zone, () => localDayBounds(day))).toEqual({ from, to }))

  it.each(['', '2026-5-15', '2026-02-30', 'today'])('names no day with %j', (text) => expect(localDayBounds(text)).toBeNull())

  it("reads today and an entry's time on the desktop's clock, not in UTC", () => {
    inZone('Asia/Shanghai', () => {
      expect(localToday(new Date('2026-05-15T16:30:00Z'))).toBe('2026-05-16')
      expect(localClockTime(entry('2026-05-15T16:30:05Z'))).toBe('00:30:05')
      expect(localClockTime(entry('not a time'))).toBe('01:02:03')
    })
  })

  it.each([
    [0, 1],
    [40, 1],
    [41, 2],
    [205, 6],
  ])('%i entries take %i pages', (total, pages) => expect(auditPageCount(total)).toBe(pages))
})

describe('rule import and candidates', () => {
  it('imports the valid rules of a file and refuses a file without any', () => {
    expect(parseRuleImport('{"rules": [{"pattern": "x", "result": "block"}, {"value": "y", "result": "deny"}, {"value": "  ", "result": "allow"}]}')).toEqual({
      drafts: [{ kind: '自定义', value: 'x', result: 'block', note: null }],
    })
    expect(parseRuleImport('[{"kind": "域名", "value": " a.com", "result": "allow", "note": 3}]')).toEqual({
      drafts: [{ kind: '域名', value: ' a.com', result: 'allow', note: null }],
    })
    expect(parseRuleImport('[1, "x", {"result": "allow"}]')).toEqual({ error: '导入文件中没有有效规则' })
    expect('error' in parseRuleImport('{not json')).toBe(true)
  })

  const candidate = (predicate: Record<string, unknown>, over: Record<string, unknown> = {}) => ({
    id: 'c1', status: 'pending',
    draft: { predicate, result: 'protect', action: 'notify', priority: 30, rationale: '原因', sourceUtterance: '原句', parserConfidence: 0.4, ...over },
  })

  it('approves with split keywords, nulls for blanks and the own priority when none is typed', () => {
    const c = candidate({ sender: 'a@x.com', senderDomain: null, subjectContains: [], mailboxId: null })
    const edit = { ...makeEdit(c), subjectContains: '发票，报销;合同', senderDomain: '  ', priority: '', rationale: ' ' }
    expect(editedDraft(c, edit)).toEqual({
      predicate: { sender: 'a@x.com', senderDomain: null, subjectContains: ['发票', '报销', '合同'], mailboxId: null },
      result: 'protect', action: 'notify', priority: 30, rationale: '原因', sourceUtterance: '原句', parserConfidence: 0.4,
    })
    expect(editedDraft(c, { ...edit, priority: '7' }).priority).toBe(7)
  })

  it.each([
    [{ mailboxId: 'm1', senderDomain: 'a.com' }, '邮箱', 'm1'],
    [{ senderDomain: 'a.com', subjectContains: ['x'] }, '域名', 'a.com'],
    [{ subjectContains: ['发票', '报销'], sender: 's' }, '关键词', '发票，报销'],
    [{ sender: 's@x' }, '联系人', 's@x'],
    [{}, '自定义', ''],
  ])('a low-confidence candidate %j fills the form as %s', (predicate, kind, value) => {
    expect(formFromCandidate(candidate(predicate))).toEqual({ kind, value, result: 'protect', note: '原句' })
  })
})

describe('mailbox form', () => {
  const account: MailboxAccountDto = {
    id: 'm1', email: 'a@x.com', provider: 'gmail', displayName: null, imapHost: null, imapPort: null, authType: 'password',
    credentialRef: 'keychain://pellora/mailbox/m1', status: 'connected', lastSeenUid: null, bodyCachePolicy: 'store_full',
    smtpHost: null, smtpPort: null, smtpSecurity: '',
  }
  it('never shows a keychain reference and fills the default ports', () => {
    const f = formFromAccount(account)
    expect([f.credentialRef, f.imapPort, f.smtpPort, f.smtpSecurity, f.smtpCredential]).toEqual(['', 993, 465, 'tls', ''])
  })

  it('keeps the stored password through an edit that leaves the field untouched', () => {
    // A reference, nothing, or a mask as an older service sent it: none of them goes back as a password.
    for (const credentialRef of ['keychain://pellora/imap/m1', null, '*******', 'cor************************aple']) {
      const payload = mailboxPayload({ ...formFromAccount({ ...account, credentialRef }), displayName: '新名字' })
      expect(payload.credentialRef).toBeNull()
      expect(payload.displayName).toBe('新名字')
    }
    // A password typed into the field is sent as typed.
    expect(mailboxPayload({ ...formFromAccount(account), credentialRef: ' new-pw ' }).credentialRef).toBe('new-pw')
  })

  it('trims the payload, sends null for blanks and for ports empty or 0', () => {
    const f = { ...freshMailboxForm(), email: ' a@x.com ', displayName: '  ', imapHost: ' imap.x.com ', imapPort: '', smtpPort: 0, credentialRef: ' pw ' }
    expect(mailboxPayload(f)).toMatchObject({ email: 'a@x.com', displayName: null, imapHost: 'imap.x.com', imapPort: null, smtpPort: null, credentialRef: 'pw', smtpCredential: null })
    expect(mailboxPayload({ ...f, imapPort: '143' }).imapPort).toBe(143)
  })

  it('counts the kinds done in the first-sync bar', () => {
    expect(syncProgress(null)).toEqual({ label: '准备中', done: 0, total: 0, ratio: 0 })
    expect(syncProgress({ state: 'stale', kinds: [{ skipped: false }, { skipped: true }], error: null })).toEqual({ label: '部分滞后', done: 1, total: 2, ratio: 0.5 })
  })
})

describe('memory', () => {
  const view = {
    contacts: [{ name: '周启明', initial: '周', role: '总监', lastSeen: '昨天' }],
    projects: [],
    todos: [{ id: 't1', text: '交报销', from: null, due: '周五', priority: 'high', done: false }],
    completedTodos: [{ id: 't2', text: '订机票', from: '行政', due: '', priority: 'low', done: true }],
    commitments: [],
    risks: [{ id: 'r1', text: '预算超支', source: '财务' }],
    hints: [{ id: 'h1', kind: 'rule_hint', title: '账单', summary: '可深读', updatedAt: '' }],
  }
  it('filters every list by the search text and reports emptiness', () => {
    const lists = memoryLists(view)
    expect(filterMemory(lists, '财务').risks).toHaveLength(1)
    expect(isMemoryEmpty(filterMemory(lists, '没有这个'))).toBe(true)
    expect(isMemoryEmpty(memoryLists(null))).toBe(true)
  })

  it('builds the detail rows with their filters and archive buttons', () => {
    const lists = memoryLists(view)
    const todos = detailItems(lists, 'todos')
    expect(todos.map((t) => [t.title, t.meta, t.status])).toEqual([['交报销', '未标注来源', 'active'], ['订机票', '行政', 'done']])
    expect(filterDetail(todos, '', 'done').map((t) => t.id)).toEqual(['t2'])
    expect(filterDetail(todos, '', 'high').map((t) => t.id)).toEqual(['t1'])
    expect(filterDetail(todos, '行政', 'all').map((t) => t.id)).toEqual(['t2'])
    expect(detailItems(lists, 'contacts')[0].archivable).toBe(false)
    expect(detailItems(lists, 'hints')[0]).toMatchObject({ meta: '规则建议 · 可深读', archivable: true })
  })

  it('counts the AI as having run by the task types, PascalCase included', () => {
    expect(aiHasRun([{ taskType: 'chat_plan_turn' }])).toBe(false)
    expect(aiHasRun([{ taskType: 'ProposeMemory' }])).toBe(true)
  })
})
