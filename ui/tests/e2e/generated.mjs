// A generated snapshot of a mailbox of any size, built on the demo snapshot: mail rows of many shapes
// (names, bare addresses, long subjects), the default channel list with the desktop channel off and
// reminders on it that the dispatcher could not deliver, rules, first-scan proposals beside one of the
// user's own, memory, drafts, decisions and a day of audit entries. Like the desktop shell's, the snapshot
// carries only the newest rows of each list that grows with the mailbox (`decisions` the newest 1,000,
// with the total beside them); `generatedPage` answers the page reads over every mail. Used by the
// browser tests and the browser benchmark (ui/bench).

const DAY = 86_400_000
const SENDERS = [
  '周启明 <zhou.qiming@example.org>',
  '<billing@shop.example.com>',
  'noreply@notify.example.net',
  '"Anna Berg" <anna.berg@example.de>',
  'Team Updates <updates@lists.example.com>',
]
const SUBJECTS = [
  '请在周五前确认第三季度计划',
  'Your invoice for December is ready — please review the attached statement before the due date',
  '周报：客户服务改进项目的进展与下一步安排（含预算调整）',
  'Meeting notes',
  '验证码 482913',
]

// What the shell's snapshot carries of the lists that grow with the mailbox; of the mail rows more than
// its first page, so that the lists of a few hundred mails these tests scroll are drawn from it alone.
const SNAPSHOT = { decisions: 1000, audit: 200, outgoing: 40, decisionItems: 200 }

export const iso = (ms) => new Date(ms).toISOString()
const pad = (n, w = 6) => String(n).padStart(w, '0')

export function mailRow(demo, i, now = Date.now()) {
  const base = demo.decisions[0]
  const from = SENDERS[i % SENDERS.length]
  const received = now - i * 7 * 60_000
  const kinds = ['allow', 'allow', 'allow', 'protect', 'allow']
  const rule = kinds[i % kinds.length]
  return {
    ...base,
    id: `ev_${pad(i)}`,
    receivedAt: iso(received),
    createdAt: iso(received + 60_000),
    from,
    fromName: null,
    subject: `${SUBJECTS[i % SUBJECTS.length]} #${i}`,
    rule,
    ruleSrc: i % 11 === 0 ? 'matched rule rule_00000000000000000000000000000001' : 'AI 判定',
    verdict: rule === 'protect' ? 'none' : i % 3 === 0 ? 'important' : 'low',
    notified: i % 4 === 0 ? ['OS 原生通知 · 投递失败', '桌面气泡 · 已送达'] : [],
    protectedNote: rule === 'protect' ? 'AI 不读取正文，仅基于元数据判断' : null,
    aiProcessed: i % 2 === 0,
    aiSummary: i % 2 === 0 ? `第 ${i} 封邮件的摘要` : null,
    aiTodos: [],
    bodyText: null,
    bodyHtml: null,
    preview: `第 ${i} 封邮件的预览文字`,
  }
}

export const DEFAULT_CHANNELS = [
  { id: 'bubble', icon: 'B', title: '桌面气泡', meta: '自研窗口气泡 · 承载 AI 摘要', status: '已启用', kind: 'local', on: true },
  { id: 'desktop', icon: 'D', title: '系统原生通知', meta: 'Windows / macOS / Linux 原生 toast', status: '已停用', kind: 'local', on: false },
  { id: 'local-webhook', icon: 'W', title: '本地 Webhook', meta: '企业微信 群机器人 · 待配置 URL', status: '未配置', kind: 'local', on: false },
  { id: 'tray', icon: 'T', title: '托盘徽标', meta: '菜单栏图标状态', status: '已启用', kind: 'local', on: true },
  { id: 'sound', icon: 'S', title: '提示音', meta: '重要事件本机提示', status: '已启用', kind: 'local', on: true },
  { id: 'mobile-push', icon: 'C', title: '手机推送（Pelcove云）', meta: '云端服务 · 需登录', status: '未启用', kind: 'cloud', on: false },
]

const firstScanCandidate = (i, now) => ({
  id: `rule_candidate_fs_${pad(i, 3)}`,
  status: 'pending',
  createdByRunId: 'first_scan_sender_cluster',
  createdAt: iso(now - DAY - i * 1000),
  reviewedAt: null,
  draft: {
    predicate: { sender: `noreply${i}@service${i}.example.com`, senderDomain: null, subjectContains: [], mailboxId: null },
    result: 'protect',
    action: 'notify',
    priority: 10,
    rationale: '首次扫描发现的高频自动发件人',
    sourceUtterance: `来自 noreply${i}@service${i}.example.com 的自动邮件`,
    parserConfidence: 0.7,
  },
})

export const OWN_CANDIDATE_ID = 'rule_candidate_own'

/** The snapshot of a mailbox of `mails` mails (counts of the other lists grow with it, within bounds). */
export function generatedSnapshot(demo, mails, now = Date.now()) {
  return generatedMailbox(demo, mails, now).snapshot
}

/** The snapshot of a mailbox of `mails` mails and the mailbox's every row (newest first). */
export function generatedMailbox(demo, mails, now = Date.now()) {
  const rows = Array.from({ length: mails }, (_, i) => mailRow(demo, i, now))
  const today = new Date(now).toISOString().slice(0, 10)
  const auditCount = Math.min(SNAPSHOT.audit, Math.max(60, Math.floor(mails / 5)))
  const audit = Array.from({ length: auditCount }, (_, i) => ({
    id: `audit_${pad(i)}`,
    time: '10:00:00',
    createdAt: `${today}T${String(Math.floor((i % 1440) / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:00Z`,
    category: ['allow', 'block', 'protect', 'note'][i % 4],
    action: ['抓取邮件', 'AI 调用', '规则命中', '通知投递'][i % 4],
    emphasis: '邮件',
    target: `event_${pad(i, 32)}`,
  }))
  const notifyHistory = Array.from({ length: 50 }, (_, i) => ({
    id: `reminder_${pad(i, 32)}`,
    time: '12-15 09:30',
    channel: i % 2 === 0 ? 'OS 原生通知' : '桌面气泡',
    subject: `提醒 ${i}`,
    status: i % 2 === 0 ? '投递失败' : '已送达',
    detail: i % 2 === 0 ? 'notification adapter missing' : null,
    retryCount: i % 2 === 0 ? 3 : 0,
    canRetry: i % 2 === 0,
  }))
  const rules = (result, count) =>
    Array.from({ length: count }, (_, i) => ({
      id: `rule_${result}_${pad(i, 26)}`,
      kind: '域名',
      value: `${result}${i}.example.com`,
      result,
      hits: i,
      enabled: true,
      note: 'AI 判断 · 优先级 10',
      sourceUtterance: null,
      sourceCandidateId: null,
    }))
  const ruleGroups = [
    { id: 'allow', title: 'Pellora可深读', result: 'allow', rules: [
      { id: 'rule_00000000000000000000000000000001', kind: '联系人', value: 'boss@example.org', result: 'allow', hits: 9, enabled: true, note: '来自：老板的邮件都要深读', sourceUtterance: '老板的邮件都要深读', sourceCandidateId: OWN_CANDIDATE_ID },
      ...rules('allow', 20),
    ] },
    { id: 'block', title: '请Pellora忽略', result: 'block', rules: rules('block', 20) },
    { id: 'protect', title: '只提醒不细读', result: 'protect', rules: rules('protect', 20) },
  ]
  const ownCandidate = {
    id: OWN_CANDIDATE_ID,
    status: 'pending',
    createdByRunId: 'run_parse_own',
    createdAt: iso(now - 60_000),
    reviewedAt: null,
    draft: {
      predicate: { sender: null, senderDomain: 'bank.example.com', subjectContains: [], mailboxId: null },
      result: 'allow', action: 'ai', priority: 50, rationale: '用户的描述', sourceUtterance: '银行的邮件都要深读', parserConfidence: 0.9,
    },
  }
  const ruleCandidates = [...Array.from({ length: 22 }, (_, i) => firstScanCandidate(i, now)), ownCandidate]
  const item = (i, extra) => ({ id: `mem_${extra}_${pad(i)}`, ...extra === 'c' ? { name: `联系人 ${i}`, role: '同事', lastSeen: '昨天' } : { text: `事项 ${i}`, from: '周启明', due: '周五', priority: 'normal', done: false } })
  const memory = {
    contacts: Array.from({ length: 120 }, (_, i) => item(i, 'c')),
    projects: [],
    todos: Array.from({ length: 120 }, (_, i) => item(i, 't')),
    completedTodos: [],
    commitments: [],
    risks: [],
    hints: [],
  }
  const outgoingMessages = Array.from({ length: SNAPSHOT.outgoing }, (_, i) => ({
    id: `outgoing_${pad(i)}`,
    mailboxId: demo.mailboxAccounts[0].id,
    mailboxEmail: demo.mailboxAccounts[0].email,
    sourceEventId: null, sourceRunId: null, sourceAssignmentId: null,
    subject: `草稿 ${i}：关于第三季度计划的回复`,
    bodyText: '好的，我周五前确认。', bodyHtml: null,
    recipientsTo: ['zhou.qiming@example.org'], recipientsCc: [], recipientsBcc: [],
    inReplyTo: null, references: [], language: 'zh', attachments: [],
    status: 'draft', lastError: null, retryCount: 0,
    createdAt: iso(now - i * 3600_000), updatedAt: iso(now - i * 3600_000), sentAt: null,
    sentArchiveStatus: 'not_requested', sentArchiveMailbox: null, sentArchiveError: null, sentArchivedAt: null,
  }))
  const decisionItems = Array.from({ length: Math.min(SNAPSHOT.decisionItems, Math.ceil(mails / 10)) }, (_, i) => ({
    ...demo.decisionItems[0],
    id: `decision_${pad(i)}`,
    eventId: `ev_${pad(i)}`,
    askText: `确认事项 ${i}`,
    createdAt: iso(now - i * 60_000),
  }))
  const snapshot = {
    ...demo,
    decisions: rows.slice(0, SNAPSHOT.decisions),
    decisionsTotal: rows.length,
    decisionsUnprocessed: rows.filter((d) => !d.aiProcessed).length,
    audit,
    channels: DEFAULT_CHANNELS,
    notifyHistory,
    ruleGroups,
    ruleCandidates,
    memory,
    outgoingMessages,
    decisionItems,
  }
  storeIndex(rows)
  return { snapshot, rows }
}

const INBOX_RULES = ['allow', 'protect']

// What the store keeps beside its rows, built once per generated list (its rows never change): each
// row's searchable text lower-cased (the full-text index is written as mail comes in, not by a read)
// and the count of each filter and mailbox (the store counts from an index, not by walking every row).
const indexes = new WeakMap()
const FIELD_SEPARATOR = '\u0000'
const totalKey = (filter, mailboxId) => `${filter}\u0000${mailboxId ?? ''}`
function storeIndex(rows) {
  let index = indexes.get(rows)
  if (!index) {
    const text = rows.map((r) => [r.subject, r.from, r.preview ?? '', r.aiSummary ?? '', r.mailboxEmail ?? ''].join(FIELD_SEPARATOR).toLowerCase())
    const totals = new Map()
    const count = (key) => totals.set(key, (totals.get(key) ?? 0) + 1)
    for (const r of rows) {
      for (const filter of ['all', r.rule, ...(INBOX_RULES.includes(r.rule) ? ['inbox'] : [])]) {
        count(totalKey(filter, null))
        if (r.mailboxId) count(totalKey(filter, r.mailboxId))
      }
    }
    index = { text, totals }
    indexes.set(rows, index)
  }
  return index
}

/**
 * `cmd_list_decision_page` over `rows`: filter, mailbox, and one phrase in subject, sender, preview,
 * summary or the mailbox's address; the page goes on after the row `afterId` names when it is given.
 * One walk that keeps only the page's rows, and stops at the page's end once the count is known.
 */
export function generatedPage(rows, { filter = 'all', mailboxId = null, search = '', offset = 0, limit = 100, afterId = null } = {}) {
  const phrase = search.trim().toLowerCase()
  const { text, totals } = storeIndex(rows)
  const counted = phrase === '' ? totalKey(filter, mailboxId) : null
  const known = counted === null ? undefined : totals.get(counted)
  const size = Math.min(limit || 100, 500)
  const after = afterId ? rows.findIndex((r) => r.id === afterId) : -1
  const page = []
  let total = 0
  let skipped = 0
  for (let i = 0; i < rows.length; i++) {
    if (known !== undefined && page.length >= size) break
    const r = rows[i]
    if (filter !== 'all' && (filter === 'inbox' ? !INBOX_RULES.includes(r.rule) : r.rule !== filter)) continue
    if (mailboxId && r.mailboxId !== mailboxId) continue
    if (phrase !== '' && !text[i].includes(phrase)) continue
    total++
    if (page.length >= size || (after >= 0 ? i <= after : skipped++ < offset)) continue
    page.push(r)
  }
  if (known !== undefined) total = known
  else if (counted !== null) totals.set(counted, total)
  return { total, rows: page, limit: size, offset: Math.min(offset, total) }
}
