// The fixed demo data set. Every factory fills each key of its object with neutral defaults
// that a caller may override. Names and addresses are fictitious.
import type {
  AppSnapshot,
  AuditEntryDto,
  AuditPageDto,
  AuditPageQuery,
  ChatSessionDto,
  ChatTurnDto,
  DecisionItemDto,
  DecisionItemHistoryPageDto,
  DecisionItemPageQuery,
  DecisionPageQuery,
  DecisionRowDto,
  DecisionRowPageDto,
  Json,
  OutgoingMessageDto,
  RecentHarnessRunDto,
  ThreadLineDto,
  ThreadLinePageDto,
  ThreadLinePageQuery,
} from './types'

export const DEMO_MAILBOX_ID = 'mailbox_demo'
export const DEMO_EVENT_ID = 'event_demo_plan'
export const DEMO_EMAIL = 'lin.demo@example.com'

function iso(offsetMinutes: number): string {
  return new Date(Date.now() - offsetMinutes * 60_000).toISOString()
}

function nextFriday(): string {
  const d = new Date()
  d.setDate(d.getDate() + ((5 - d.getDay() + 7) % 7 || 7))
  d.setHours(18, 0, 0, 0)
  return d.toISOString()
}

function period(label: string, previousLabel: string) {
  return {
    label,
    comparison: {
      previousLabel,
      previousScanned: 38,
      previousAiUntouched: 12,
      previousRuleHits: 20,
      previousCostMicros: 4200,
      scannedDeltaRatio: 0.105,
      aiUntouchedDeltaRatio: 0.08,
      ruleHitsDeltaRatio: -0.05,
      costDeltaRatio: 0.02,
      yearOverYearScannedDeltaRatio: 0,
      yearAgoScanned: 0,
      hasYearAgoMail: false,
    },
    privacy: { scanned: 42, aiUntouched: 24, aiTouched: 18, blocked: 18, protected: 6, interceptionRate: 0.429 },
    aiEfficiency: { important: 3, generatedTodos: 3, pendingCandidates: 0, automationRate: 0.62 },
    aiSynthesis: { activeThreadLines: 1, pendingDecisionItems: 1, threadSuccessRate7d: 0.5, decisionResponseRate30d: 0.8 },
    memoryLoop: {
      activeMemory: 4,
      retrieveHitRate: 0.5,
      averageRetrievedMemory: 1.5,
      candidatesApproved: 2,
      candidatesRejected: 0,
      candidatesExpired: 0,
      topMemory: [],
    },
    aiCost: null,
    ruleAuthoring: {
      ruleCount: 3,
      ruleHits: 24,
      ruleHits30d: 24,
      nlRuleCount: 1,
      nlRuleRatio: 0.333,
      candidatesPending: 0,
      candidatesApproved: 1,
      candidatesEdited: 0,
      candidatesRejected: 0,
      candidatesExpired: 0,
      topRules: [],
    },
    systemHealth: {
      mailboxSuccessRate: 1,
      harnessSuccessRate: 1,
      notifySuccessRate: 1,
      lastSyncAt: null,
      averageSyncDelaySeconds: 12,
      degradedRunsRecent: 0,
      wakeupFireCount7d: 2,
      reviewFailureRate: 0,
      catchUpCollapsedCount: 0,
      backstopSuccessRate: 1,
      activeAssignmentMissingWakeups: 0,
    },
    notifyResponse: {
      shown: 2,
      opened: 1,
      dismissed: 1,
      snoozed: 0,
      timeout: 0,
      pending: 0,
      openRate: 0.5,
      dismissRate: 0.5,
      timeoutRate: 0,
      topEngagedSenders: [],
      topIgnoredSenders: [],
    },
  }
}

export function demoDecisionRow(overrides: Partial<DecisionRowDto> = {}): DecisionRowDto {
  return {
    id: DEMO_EVENT_ID,
    mailboxId: DEMO_MAILBOX_ID,
    mailboxEmail: DEMO_EMAIL,
    receivedAt: iso(95),
    createdAt: iso(94),
    time: '09:12',
    from: '周启明 <zhou.qiming@example.org>',
    fromName: '周启明',
    subject: '请在周五前确认第三季度计划',
    rule: 'allow',
    ruleSrc: 'AI 判定',
    verdict: 'important',
    notified: ['气泡提醒'],
    protectedNote: null,
    blockNote: null,
    aiSummary: '周启明请你在本周五前签字确认第三季度计划，确认后他将提交给预算委员会。',
    aiTodos: [{ id: 'mem_demo_todo', text: '周五前确认第三季度计划', from: '周启明', due: '周五', priority: 'high', done: false }],
    aiMemory: null,
    preview: '林同学你好，附件是第三季度计划的终稿，请在周五前确认……',
    bodyText: '林同学你好，\n\n附件是第三季度计划的终稿，请在周五前确认，我好提交给预算委员会。\n\n周启明',
    bodyHtml: null,
    recipientsTo: [DEMO_EMAIL],
    recipientsCc: [],
    bodyAttachments: [],
    usedMemoryIds: [],
    usedMemory: [],
    aiProcessed: true,
    aiProcessedAt: iso(93),
    aiTierUsed: 'capable',
    aiModelUsed: 'demo-capable',
    aiDegradedFromTier: null,
    aiDegradeReason: null,
    ...overrides,
  }
}

export function demoOutgoingMessage(overrides: Partial<OutgoingMessageDto> = {}): OutgoingMessageDto {
  const now = new Date().toISOString()
  return {
    id: 'outgoing_demo',
    mailboxId: DEMO_MAILBOX_ID,
    mailboxEmail: DEMO_EMAIL,
    sourceEventId: null,
    sourceRunId: null,
    sourceAssignmentId: null,
    subject: '',
    bodyText: '',
    bodyHtml: null,
    recipientsTo: [],
    recipientsCc: [],
    recipientsBcc: [],
    inReplyTo: null,
    references: [],
    language: null,
    attachments: [],
    status: 'draft',
    lastError: null,
    retryCount: 0,
    createdAt: now,
    updatedAt: now,
    sentAt: null,
    sentArchiveStatus: 'not_attempted',
    sentArchiveMailbox: null,
    sentArchiveError: null,
    sentArchivedAt: null,
    ...overrides,
  }
}

function demoRun(id: string, taskType: string, minutesAgo: number): RecentHarnessRunDto {
  return {
    id,
    eventId: DEMO_EVENT_ID,
    taskType,
    tierUsed: 'capable',
    modelUsed: 'demo-capable',
    tokens: 1840,
    inputTokensUncached: 1200,
    inputTokensCacheRead: 400,
    inputTokensCacheWrite: 0,
    outputTokens: 240,
    priceMicros: 2100,
    usageSource: 'provider',
    durationMs: 1320,
    status: 'succeeded',
    startedAt: iso(minutesAgo),
    degradedFromTier: null,
    degradeReason: null,
    errorCode: null,
    retryCount: 0,
    focusHits: [],
  }
}

export function demoHarnessRuns(): RecentHarnessRunDto[] {
  return [demoRun('run_demo_chat', 'chat_plan_turn', 20), demoRun('run_demo_decision', 'extract_decision_item', 92)]
}

export function demoChatSession(overrides: Partial<ChatSessionDto> = {}): ChatSessionDto {
  return {
    id: 'mock-session-1',
    status: 'active',
    startedAt: iso(22),
    lastActivityAt: iso(20),
    archivedAt: null,
    title: '本周需要我确认的事',
    turnCount: 4,
    ...overrides,
  }
}

export function demoChatTurns(): ChatTurnDto[] {
  const sessionId = 'mock-session-1'
  const base = { sessionId, originRunId: null, cost: null }
  return [
    { ...base, id: 'turn-1', seq: 1, role: 'user', createdAt: iso(22), content: { kind: 'user_text', value: { text: '本周有哪些邮件需要我确认？' } } },
    {
      ...base,
      id: 'turn-2',
      seq: 2,
      role: 'tool_call',
      originRunId: 'run_demo_chat',
      createdAt: iso(21),
      content: { kind: 'tool_call', value: { tool: 'search_emails', args: { query: '确认', days: 7 }, run_id: 'run_demo_chat' } },
    },
    {
      ...base,
      id: 'turn-3',
      seq: 3,
      role: 'tool_result',
      originRunId: 'run_demo_chat',
      createdAt: iso(21),
      content: {
        kind: 'tool_result',
        value: {
          tool: 'search_emails',
          run_id: 'run_demo_chat',
          outcome: {
            kind: 'success',
            value: {
              mails: [
                { event_id: DEMO_EVENT_ID, subject: '请在周五前确认第三季度计划', sender: '周启明' },
                { event_id: 'event_demo_invoice', subject: '十一月差旅报销单待签', sender: '财务部' },
              ],
            },
          },
        },
      },
    },
    {
      ...base,
      id: 'turn-4',
      seq: 4,
      role: 'assistant',
      cost: { model: 'demo-capable', totalTokens: 1840 },
      createdAt: iso(20),
      content: {
        kind: 'assistant_text',
        value: {
          text: '本周有 **2 封** 邮件等你确认：\n\n1. 周启明的第三季度计划，周五截止；\n2. 财务部的十一月差旅报销单。',
          cites_run_ids: ['run_demo_chat'],
          attachments: [
            {
              kind: 'suggested_action',
              value: { label: '为计划邮件建一条嘱托', suggested_tool_call: { tool: 'create_assignment', args: { event_id: DEMO_EVENT_ID } } },
            },
          ],
        },
      },
    },
  ]
}

export function demoSnapshot(overrides: Partial<AppSnapshot> = {}): AppSnapshot {
  const mailbox = {
    id: DEMO_MAILBOX_ID,
    email: DEMO_EMAIL,
    provider: 'imap',
    displayName: '林演示',
    imapHost: 'imap.example.com',
    imapPort: 993,
    authType: 'app_password',
    credentialRef: 'keychain://pellora/mailbox/demo',
    status: 'connected',
    lastSeenUid: 42,
    bodyCachePolicy: 'store_headers_only',
    smtpHost: 'smtp.example.com',
    smtpPort: 465,
    smtpSecurity: 'tls',
    updatedAt: iso(90),
    smtpHasDedicatedCredential: false,
  }
  const tier = (model: string) => ({
    provider: 'openai_compatible',
    model,
    configured: true,
    hasKey: true,
    circuitOpen: false,
    circuitOpensUntil: null,
    lastFailureReason: null,
    lastFailureAt: null,
  })
  const focusHit = { focusId: 'focus_demo', priority: 'top', hitKind: 'keyword', matchedTerm: '季度计划' }
  return {
    account: { email: DEMO_EMAIL, provider: 'imap', status: 'connected', lastSeen: iso(5), displayName: '林演示' },
    mailboxAccounts: [mailbox],
    aiUsage: { periodLabel: '本月', inputTokens: 12000, outputTokens: 2400, totalTokens: 14400, tokenLimit: 0, estimatedCostCents: 3 },
    aiRuntimeStatus: {
      capable: tier('demo-capable'),
      fast: tier('demo-fast'),
      lastClassificationAt: iso(93),
      recentRunsTotal: 2,
      recentRunsFallback: 0,
      aiDisabledPendingCount: 0,
    },
    firstScanSummary: {
      accountId: DEMO_MAILBOX_ID,
      scannedCount: 42,
      topSenders: [{ sender: '周启明 <zhou.qiming@example.org>', count: 6, lastSeen: iso(95) }],
      deadlineHintCount: 1,
      billOrOtpCount: 2,
      maybeMissed: [],
      generatedAt: iso(90),
    },
    recentHarnessRuns: demoHarnessRuns(),
    memoryMetrics: {
      retrieveHitRate: 0.5,
      retrieveCalls: 4,
      averageInputTokens: 900,
      averageRetrievedMemory: 1.5,
      candidatesExpired: 0,
      candidatesApproved: 2,
      candidatesRejected: 0,
    },
    stats: { scannedToday: 42, allowed: 18, protected: 6, blocked: 18, generatedTodos: 3, spark: [2, 5, 3, 8, 6, 9, 4, 5] },
    dashboardOverview: {
      periodToday: period('今日', '昨日'),
      periodMonth: period('本月', '上月'),
      periodTotal: period('累计', '—'),
      lastUpdatedAt: iso(1),
    },
    ruleCandidates: [],
    decisions: [demoDecisionRow()],
    decisionsTotal: 1,
    decisionsUnprocessed: 0,
    ruleGroups: [],
    memory: { contacts: [], projects: [], todos: [], completedTodos: [], commitments: [], risks: [], hints: [] },
    channels: [],
    notifyHistory: [],
    audit: [],
    settings: {
      email: DEMO_EMAIL,
      imapHost: 'imap.example.com',
      imapPort: 993,
      pollSeconds: 120,
      aiProvider: 'openai_compatible',
      aiBaseUrl: 'https://models.example.com/v1',
      aiModel: 'demo-capable',
      aiKeyMasked: '未配置',
      aiEnabled: true,
      cloudOn: false,
      privacyLevel: 'standard',
      bodyCachePolicy: 'store_headers_only',
      languagePreference: 'zh-CN',
    },
    cloudOn: false,
    uptime: '2 小时 14 分',
    version: '0.2.2-rc1',
    threadLines: [
      {
        id: 'thread_demo_plan',
        title: '第三季度计划确认',
        statusSummary: '等你签字确认后提交预算委员会',
        waitingOn: '你',
        lastProgress: '周启明已发来终稿',
        nextStep: '周五前回复确认',
        urgency: 'watch',
        memberEventIds: [DEMO_EVENT_ID],
        focusHits: [focusHit],
        sourceRunId: 'run_demo_decision',
        state: 'active',
        createdAt: iso(60),
        updatedAt: iso(30),
        retryCount: 0,
        retryable: false,
        errorCode: null,
        errorMessage: null,
        noThreadLineReason: null,
        resolution: null,
        sampleSubject: '请在周五前确认第三季度计划',
        sampleSender: '周启明',
      },
      {
        id: 'thread_demo_single',
        title: '单封通知',
        statusSummary: '',
        waitingOn: null,
        lastProgress: '',
        nextStep: '',
        urgency: 'calm',
        memberEventIds: [DEMO_EVENT_ID],
        focusHits: [],
        sourceRunId: null,
        state: 'no_thread_line',
        createdAt: iso(60),
        updatedAt: iso(40),
        retryCount: 0,
        retryable: false,
        errorCode: null,
        errorMessage: null,
        noThreadLineReason: '只有一封相关邮件，暂不构成主线',
        resolution: null,
        sampleSubject: '请在周五前确认第三季度计划',
        sampleSender: '周启明',
      },
    ],
    decisionItems: [
      {
        id: 'decision_demo',
        eventId: DEMO_EVENT_ID,
        askText: '确认第三季度计划',
        deadline: nextFriday(),
        deadlineSource: 'mail_text',
        urgency: 'normal',
        evidenceExcerpt: '请在周五前确认',
        focusHits: [focusHit],
        sourceRunId: 'run_demo_decision',
        status: 'pending',
        resolvedAt: null,
        createdAt: iso(92),
        subject: '请在周五前确认第三季度计划',
        from: '周启明 <zhou.qiming@example.org>',
        mailboxEmail: DEMO_EMAIL,
      },
    ],
    decisionItemsTotal: 1,
    outgoingMessages: [],
    focusProjects: [
      {
        id: 'focus_demo',
        title: '第三季度计划',
        waitingOn: { kind: 'self_' },
        desiredOutcome: '计划按时提交预算委员会',
        dueAt: nextFriday(),
        priority: 'top',
        status: 'active',
        keywords: ['季度计划', '预算'],
        mailboxScope: null,
        createdAt: iso(2000),
        updatedAt: iso(300),
        archivedAt: null,
      },
    ],
    agentAsks: [],
    userAssignments: [
      {
        id: 'assignment_demo',
        title: '盯住计划确认',
        instruction: '周五前如果我还没回复周启明，提醒我',
        trigger: { kind: 'before', value: { deadline: nextFriday(), lead_time_seconds: 7200 } },
        watchScope: { kind: 'keyword_match', value: ['季度计划'] },
        successCondition: { kind: 'reply_received' },
        onUnmetActions: [{ kind: 'notify_user' }],
        priority: 'normal',
        status: 'active',
        linkedFocusId: 'focus_demo',
        linkedMailboxId: DEMO_MAILBOX_ID,
        createdAt: iso(200),
        updatedAt: iso(100),
        lastCheckAt: null,
        lastCheckRunId: null,
        completedAt: null,
        historyLen: 1,
      },
    ],
    assignmentCandidates: [],
    activeChatSession: demoChatSession(),
    ...overrides,
  }
}

// ---- the demo mailbox: every stored mail, as the desktop shell's store holds them -----------------

/** The newest rows a snapshot carries, and how many of them carry their bodies (as the shell sends it). */
export const SNAPSHOT_DECISION_ROWS = 100
export const SNAPSHOT_BODY_ROWS = 20
const PAGE_DEFAULT_ROWS = 100
const PAGE_MAX_ROWS = 500

const SENDERS = [
  ['王珊', 'wang.shan@example.org'],
  ['财务部', 'finance@example.net'],
  ['Weekly Digest', 'digest@newsletter.example.com'],
  ['陈立', 'chen.li@example.org'],
  ['系统通知', 'noreply@notify.example.com'],
] as const
const TOPICS = ['预算评审', '项目周报', '合同续签', 'Quarterly planning', '发票确认', '团队活动'] as const
const RULES = ['allow', 'allow', 'protect', 'block', 'allow'] as const

/**
 * A mailbox of `count` mails, newest first: the demo's own mail, then generated ones a minute apart,
 * each with its bodies. The demo shell serves its snapshot and pages from this list.
 */
export function demoMailbox(count = 1): DecisionRowDto[] {
  const rows: DecisionRowDto[] = count > 0 ? [demoDecisionRow()] : []
  for (let i = 1; i < count; i++) {
    const [name, address] = SENDERS[i % SENDERS.length]
    const topic = TOPICS[i % TOPICS.length]
    const rule = RULES[i % RULES.length]
    const processed = i % 4 !== 0
    const body = `${name}：关于「${topic}」的第 ${i} 封邮件，请查看附件并回复。`
    rows.push(
      demoDecisionRow({
        id: `event_demo_${i}`,
        receivedAt: iso(95 + i),
        createdAt: iso(95 + i),
        time: '08:00',
        from: `${name} <${address}>`,
        fromName: name,
        subject: `${topic} #${i}`,
        rule,
        ruleSrc: rule === 'allow' ? 'AI 判定' : '规则',
        verdict: rule === 'allow' ? (i % 3 === 0 ? 'important' : 'low') : 'none',
        notified: [],
        protectedNote: rule === 'protect' ? 'AI 不读取正文，仅基于元数据判断' : null,
        blockNote: rule === 'block' ? '已静默或归档' : null,
        aiSummary: processed ? `${name}就${topic}发来第 ${i} 封邮件。` : null,
        aiTodos: [],
        preview: body,
        bodyText: body,
        aiProcessed: processed,
        aiProcessedAt: processed ? iso(94 + i) : null,
        aiTierUsed: processed ? 'fast' : null,
        aiModelUsed: processed ? 'demo-fast' : null,
      }),
    )
  }
  return rows
}

/** Row `index` (newest first) of a mailbox as a snapshot carries it: its bodies on the newest rows only. */
export const snapshotRow = (row: DecisionRowDto, index: number): DecisionRowDto =>
  index < SNAPSHOT_BODY_ROWS ? row : { ...row, bodyText: null, bodyHtml: null }

/** The snapshot's rows of a mailbox: the newest window, bodies on its newest rows only. */
export function snapshotDecisions(mailbox: DecisionRowDto[]): DecisionRowDto[] {
  return mailbox.slice(0, SNAPSHOT_DECISION_ROWS).map(snapshotRow)
}

const INBOX_RULES = ['allow', 'protect']

function passesFilter(row: DecisionRowDto, filter: string): boolean {
  if (filter === '' || filter === 'all') return true
  if (filter === 'inbox') return INBOX_RULES.includes(row.rule)
  return row.rule === filter
}

// Each row's searchable text, lower-cased once and kept until one of its fields changes (the store's
// full-text index is written as mail comes in or changes, not by the read): a search walks these texts
// without lower-casing a field of every mail again.
interface SearchText {
  subject: string
  from: string
  preview: string | null
  summary: string | null
  email: string | null
  text: string
}
const searchTexts = new WeakMap<DecisionRowDto, SearchText>()
const FIELD_SEPARATOR = '\u0000'

function searchText(r: DecisionRowDto): string {
  const kept = searchTexts.get(r)
  if (kept && kept.subject === r.subject && kept.from === r.from && kept.preview === r.preview && kept.summary === r.aiSummary && kept.email === r.mailboxEmail)
    return kept.text
  const text = [r.subject, r.from, r.preview ?? '', r.aiSummary ?? '', r.mailboxEmail ?? ''].join(FIELD_SEPARATOR).toLowerCase()
  searchTexts.set(r, { subject: r.subject, from: r.from, preview: r.preview, summary: r.aiSummary, email: r.mailboxEmail, text })
  return text
}

/** Lower-cases the rows' searchable text ahead of the first search (the demo shell does it as it builds its mailbox). */
export function indexDecisionRows(mailbox: DecisionRowDto[]): DecisionRowDto[] {
  for (const r of mailbox) searchText(r)
  return mailbox
}

/**
 * cmd_list_decision_page over a mailbox: the trimmed text (case ignored) in subject, sender, preview,
 * summary or the mailbox's address. One pass that keeps only the page's rows, as the store's indexed read does.
 */
export function decisionPage(mailbox: DecisionRowDto[], query: Partial<DecisionPageQuery>): DecisionRowPageDto {
  const filter = query.filter ?? 'all'
  const phrase = (query.search ?? '').trim().toLowerCase()
  const limit = !query.limit ? PAGE_DEFAULT_ROWS : Math.min(query.limit, PAGE_MAX_ROWS)
  const from = query.offset ?? 0
  const after = query.afterId ? mailbox.findIndex((r) => r.id === query.afterId) : -1
  const rows: DecisionRowDto[] = []
  let total = 0
  let skipped = 0
  mailbox.forEach((r, i) => {
    if (!passesFilter(r, filter)) return
    if (query.mailboxId && r.mailboxId !== query.mailboxId) return
    if (phrase !== '' && !searchText(r).includes(phrase)) return
    total++
    if (rows.length >= limit || (after >= 0 ? i <= after : skipped++ < from)) return
    rows.push({ ...r, bodyText: null, bodyHtml: null })
  })
  return { total, rows, limit, offset: Math.min(from, total) }
}

export const SNAPSHOT_DECISION_ITEMS = 200
const ITEM_PAGE_DEFAULT = 30
const ITEM_PAGE_MAX = 200
const URGENCIES = ['urgent', 'normal', 'low', 'normal'] as const

/**
 * `count` pending decision items, newest first: the demo snapshot's own item, then one per generated
 * mail of `mailbox` (its mails in turn when there are more items than mails).
 */
export function demoPendingItems(count: number, mailbox: DecisionRowDto[], first: DecisionItemDto): DecisionItemDto[] {
  const items: DecisionItemDto[] = count > 0 ? [first] : []
  for (let i = 1; i < count; i++) {
    const row = mailbox.length > 1 ? mailbox[1 + ((i - 1) % (mailbox.length - 1))] : mailbox[0]
    items.push({
      ...first,
      id: `decision_demo_${i}`,
      eventId: row?.id ?? first.eventId,
      askText: `第 ${i} 项：回复${row?.fromName ?? ''}的「${row?.subject ?? ''}」`,
      deadline: null,
      deadlineSource: 'none',
      urgency: URGENCIES[i % URGENCIES.length],
      evidenceExcerpt: `请在方便时回复第 ${i} 项`,
      focusHits: [],
      createdAt: iso(92 + i),
      subject: row?.subject ?? null,
      from: row?.from ?? null,
    } as DecisionItemDto)
  }
  return items
}

/**
 * cmd_list_decision_item_page over the demo's items (the pending ones listed): urgency, then the text in
 * ask, excerpt, subject or sender; a page keyed by an item starts right after it, pending or not.
 */
export function decisionItemPage(items: DecisionItemDto[], query: Partial<DecisionItemPageQuery>): DecisionItemHistoryPageDto {
  const urgency = (query.urgency ?? '').trim().toLowerCase()
  const focus = query.focusId ?? ''
  const phrase = (query.search ?? '').trim().toLowerCase()
  const limit = !query.limit ? ITEM_PAGE_DEFAULT : Math.min(query.limit, ITEM_PAGE_MAX)
  const from = query.offset ?? 0
  const picked = items.filter(
    (i) =>
      i.status === 'pending' &&
      (urgency === '' || urgency === 'all' || i.urgency === urgency) &&
      (focus === '' || (Array.isArray(i.focusHits) && i.focusHits.some((h) => (h as { focusId?: string }).focusId === focus))) &&
      (phrase === '' || [i.askText, i.evidenceExcerpt, i.subject ?? '', i.from ?? ''].some((f) => String(f).toLowerCase().includes(phrase))),
  )
  // By key: right after the item named, in the order of all items (it may be resolved meanwhile).
  const key = query.afterId ? items.findIndex((i) => i.id === query.afterId) : -1
  const start = key >= 0 ? picked.findIndex((i) => items.indexOf(i) > key) : from
  const offset = start < 0 ? picked.length : Math.min(start, picked.length)
  return { total: picked.length, items: picked.slice(offset, offset + limit), limit, offset }
}

export const SNAPSHOT_CANDIDATES = 200
const CANDIDATE_PAGE_DEFAULT = 50
const CANDIDATE_PAGE_MAX = 200

/** `count` pending first-scan rule proposals, newest first: one per frequent sender, as the first scan makes them. */
export function demoRuleCandidates(count: number): Json[] {
  const out: Json[] = []
  for (let i = 0; i < count; i++)
    out.push({
      id: `rule_candidate_demo_${i}`,
      draft: {
        predicate: { sender: `noreply${i}@sender${i}.example`, senderDomain: null, subjectContains: [], mailboxId: null },
        result: i % 3 === 0 ? 'block' : 'protect',
        action: i % 3 === 0 ? 'skip' : 'notify',
        priority: 50,
        rationale: `第 ${i} 个常见自动发件人`,
        sourceUtterance: '',
        parserConfidence: 0.8,
      },
      status: 'pending',
      createdByRunId: 'first_scan_sender_cluster',
      createdAt: iso(30 + i),
      reviewedAt: null,
    })
  return out
}

/** `count` pending assignment proposals, newest first. */
export function demoAssignmentCandidates(count: number): Json[] {
  const out: Json[] = []
  for (let i = 0; i < count; i++)
    out.push({
      id: `assignment_candidate_demo_${i}`,
      draft: { title: `第 ${i} 条嘱托候选`, instruction: '盯紧回复', parserConfidence: 0.7 },
      status: 'pending',
      createdByRunId: 'run_demo',
      createdAt: iso(30 + i),
      reviewedAt: null,
    })
  return out
}

/** Whether the first scan or another producer made a rule proposal (the shell's rule: its marker). */
const systemMade = (c: Json) => c.createdByRunId === 'first_scan_sender_cluster' || String(c.createdByRunId ?? '').includes(':')

/** cmd_list_candidate_page over the demo's candidates (newest first): kind, status, then the rule candidates' origin. */
export function candidatePage(rules: Json[], assignments: Json[], query: Json): Json {
  const kind = String(query.kind ?? '') || 'rule'
  const status = String(query.status ?? '') || 'pending'
  const origin = String(query.origin ?? '')
  const limit = !query.limit ? CANDIDATE_PAGE_DEFAULT : Math.min(Number(query.limit), CANDIDATE_PAGE_MAX)
  const from = Number(query.offset ?? 0)
  const picked = (kind === 'assignment' ? assignments : rules).filter(
    (c) =>
      c.status === status &&
      (kind === 'assignment' || origin === '' || origin === 'all' || systemMade(c) === (origin === 'system')),
  )
  // By key: right after the candidate named, in the order of all of them (it may be reviewed meanwhile).
  const all = kind === 'assignment' ? assignments : rules
  const key = query.afterId ? all.findIndex((c) => c.id === query.afterId) : -1
  const at = key >= 0 ? picked.findIndex((c) => all.indexOf(c) > key) : from
  const start = at < 0 ? picked.length : Math.min(at, picked.length)
  const shown = picked.slice(start, start + limit)
  return {
    total: picked.length,
    ruleCandidates: kind === 'assignment' ? [] : shown,
    assignmentCandidates: kind === 'assignment' ? shown : [],
    limit,
    offset: start,
  }
}

export const SNAPSHOT_AUDIT_ENTRIES = 200
const AUDIT_PAGE_DEFAULT = 40
const AUDIT_PAGE_MAX = 200

/**
 * The demo's audit log, newest first: `count` entries spread over the local day of `now` and, when
 * there are any, three on the day before (the last of them a moment before local midnight).
 */
export function demoAuditEntries(count: number, now: Date = new Date()): AuditEntryDto[] {
  if (count === 0) return []
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()
  const step = Math.max(1, Math.floor(86_000_000 / (count + 1)))
  const at = (ms: number) => new Date(ms).toISOString()
  const entry = (id: string, ms: number, n: number): AuditEntryDto => ({
    id,
    time: at(ms).slice(11, 19),
    createdAt: at(ms),
    category: 'note',
    action: '演示记录',
    emphasis: `第 ${n} 条`,
    target: 'settings',
  })
  const today = Array.from({ length: count }, (_, i) => entry(`audit_demo_${count - i}`, midnight + (count - i) * step, count - i))
  const before = [1, 60_000, 3_600_000].map((back, i) => entry(`audit_demo_prev_${i + 1}`, midnight - back, i + 1))
  return [...today, ...before]
}

/** cmd_list_audit_page over the demo's audit log: the entries created in [from, to), newest first. */
export function auditPage(entries: AuditEntryDto[], query: Partial<AuditPageQuery>): AuditPageDto {
  const from = Date.parse(query.from ?? '')
  const to = Date.parse(query.to ?? '')
  if (Number.isNaN(from) || Number.isNaN(to)) throw new Error('invalid type: query needs from and to')
  const limit = !query.limit ? AUDIT_PAGE_DEFAULT : Math.min(query.limit, AUDIT_PAGE_MAX)
  const offset = query.offset ?? 0
  const picked = entries.filter((e) => {
    const t = Date.parse(e.createdAt)
    return t >= from && t < to
  })
  return { total: picked.length, entries: picked.slice(offset, offset + limit), limit, offset: Math.min(offset, picked.length) }
}

/** cmd_list_thread_line_page over the demo's lines: all but the archived, of a focus project and search text. */
export function threadLinePage(lines: ThreadLineDto[], query: Partial<ThreadLinePageQuery>): ThreadLinePageDto {
  const focus = query.focusId ?? ''
  const phrase = (query.search ?? '').trim().toLowerCase()
  const limit = !query.limit ? 300 : Math.min(query.limit, 1000)
  const picked = lines.filter(
    (l) =>
      l.state !== 'archived' &&
      (focus === '' || (l.focusHits ?? []).some((h) => (h as { focusId?: string }).focusId === focus)) &&
      (phrase === '' ||
        [l.title, l.statusSummary, l.waitingOn, l.nextStep, l.lastProgress, l.noThreadLineReason, l.sampleSubject, l.sampleSender]
          .filter((p): p is string => typeof p === 'string' && p !== '')
          .join(' ')
          .toLowerCase()
          .includes(phrase)),
  )
  // newest change first, equal times by id, as the store lists them; the key of the last line read
  // starts the page right after its place in that order
  const byId = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0)
  picked.sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt) || byId(a.id, b.id))
  const { afterUpdatedAt, afterId } = query
  const keyed =
    afterUpdatedAt && afterId
      ? picked.findIndex((l) => (Date.parse(afterUpdatedAt) - Date.parse(l.updatedAt) || byId(l.id, afterId)) > 0)
      : -2
  const offset = keyed === -2 ? Math.min(query.offset ?? 0, picked.length) : keyed === -1 ? picked.length : keyed
  return {
    total: picked.length,
    activeTotal: picked.filter((l) => l.state === 'active').length,
    noThreadLineTotal: picked.filter((l) => l.state === 'no_thread_line').length,
    lines: picked.slice(offset, offset + limit),
    limit,
    offset,
  }
}
