// Shapes of the objects that cross the command boundary (camelCase JSON). Fields the interface
// does not read yet are typed loosely; later screens tighten what they use.

export type Json = Record<string, unknown>

export interface AccountSummary {
  email: string
  provider: string
  status: string
  lastSeen: string | null
  displayName: string | null
}

export interface MailboxAccountDto {
  id: string
  email: string
  provider: string
  displayName: string | null
  imapHost: string | null
  imapPort: number | null
  authType: string
  credentialRef: string | null
  status: string
  lastSeenUid: number | null
  bodyCachePolicy: string
  smtpHost: string | null
  smtpPort: number | null
  smtpSecurity: string
  updatedAt?: string
  smtpHasDedicatedCredential?: boolean
  /** Mail on the server not stored yet (a backlog, what a history pull left): not up to date while > 0. */
  unsyncedOnServer?: number
  /** Older mail on the server that a history pull can bring. */
  olderOnServer?: number
  /** Why the last sync failed, in words; absent once a sync went well. */
  lastSyncError?: string
}

export interface AiTierStatusDto {
  provider: string
  model: string
  configured: boolean
  hasKey: boolean
  circuitOpen: boolean
  circuitOpensUntil: string | null
  lastFailureReason: string | null
  lastFailureAt: string | null
}

export interface AiRuntimeStatusDto {
  capable: AiTierStatusDto
  fast: AiTierStatusDto
  lastClassificationAt: string | null
  recentRunsTotal: number
  recentRunsFallback: number
  aiDisabledPendingCount: number
}

export interface TodoDto {
  id: string
  text: string
  from: string | null
  due: string
  priority: string
  done: boolean
}

export interface DecisionRowDto {
  id: string
  mailboxId: string
  mailboxEmail: string
  receivedAt: string
  createdAt: string
  time: string
  from: string
  fromName: string | null
  subject: string
  rule: string
  ruleSrc: string
  verdict: string
  notified: string[]
  protectedNote: string | null
  blockNote: string | null
  aiSummary: string | null
  aiTodos: TodoDto[]
  aiMemory: string | null
  preview: string | null
  bodyText: string | null
  bodyHtml: string | null
  recipientsTo: string[]
  recipientsCc: string[]
  /** How many recipients the mail names; the lists above hold the first of them. */
  recipientsToTotal?: number
  recipientsCcTotal?: number
  bodyAttachments: Json[]
  /** How many attachments the mail has; `bodyAttachments` lists the first of them. */
  bodyAttachmentsTotal?: number
  /** A body above was cut to the bound the row was read with; the whole comes on request. */
  bodyCut?: boolean
  usedMemoryIds: string[]
  usedMemory: string[]
  aiProcessed: boolean
  aiProcessedAt: string | null
  aiTierUsed: string | null
  aiModelUsed: string | null
  aiDegradedFromTier: string | null
  aiDegradeReason: string | null
}

export interface RecentHarnessRunDto {
  id: string
  eventId: string | null
  taskType: string
  tierUsed: string
  modelUsed: string
  tokens: number
  inputTokensUncached: number
  inputTokensCacheRead: number
  inputTokensCacheWrite: number
  outputTokens: number
  priceMicros: number
  usageSource: string
  durationMs: number | null
  status: string
  startedAt: string
  degradedFromTier: string | null
  degradeReason: string | null
  errorCode: string | null
  retryCount: number
  focusHits: Json[]
}

export interface AuditEntryDto {
  id: string
  time: string
  createdAt: string
  category: string
  action: string
  emphasis: string
  target: string
}

/** The query of cmd_list_candidate_page: one status's candidates of one kind, newest first. */
export interface CandidatePageQuery {
  /** "rule" (default) or "assignment". */
  kind: 'rule' | 'assignment'
  /** Empty: "pending". */
  status: string
  /** Rule candidates only: "user" (the user's own), "system" (the first scan's and other producers'); empty or "all": both. */
  origin: '' | 'all' | 'user' | 'system'
  offset: number
  /** 0: the default page of 50; at most 200. */
  limit: number
  /** The id of the last candidate already read: the page goes on right after it (offset serves when it is gone). */
  afterId: string | null
}

/** One page of candidates and how many pass the query: only the list of the query's kind is filled. */
export interface CandidatePageDto {
  total: number
  ruleCandidates: Json[]
  assignmentCandidates: Json[]
  limit: number
  offset: number
}

/** The query of cmd_list_audit_page: the entries created in [from, to), newest first. */
export interface AuditPageQuery {
  from: string
  to: string
  offset: number
  /** 0: the default page of 40; at most 200. */
  limit: number
}

/** One page of audit entries and how many the span holds. */
/** A page of the delivery list: one status ("pending", "sent", "failed", "dismissed") or all (""). */
export interface NotifyHistoryPageQuery {
  status: string
  /** The page's `nextAfterScheduledAt` and `nextAfterId` before: the next page starts right after it. */
  afterScheduledAt: string | null
  afterId: string | null
  /** 0: the default page of 50; at most 200. */
  limit: number
}

/** One page of deliveries, how many the status has, and how many each status has. */
export interface NotifyHistoryPageDto {
  total: number
  pending: number
  sent: number
  failed: number
  dismissed: number
  rows: Json[]
  limit: number
  nextAfterScheduledAt: string | null
  nextAfterId: string | null
}

export interface AuditPageDto {
  total: number
  entries: AuditEntryDto[]
  limit: number
  offset: number
}

export interface ChannelDto {
  id: string
  icon: string
  title: string
  meta: string
  status: string
  kind: string
  on: boolean
}

export interface ThreadLineDto {
  id: string
  title: string
  statusSummary: string
  waitingOn: string | null
  lastProgress: string
  nextStep: string
  urgency: string
  memberEventIds: string[]
  focusHits: Json[]
  sourceRunId: string | null
  state: string
  createdAt: string
  updatedAt: string
  retryCount: number
  retryable: boolean
  errorCode: string | null
  errorMessage: string | null
  noThreadLineReason: string | null
  resolution: string | null
  sampleSubject: string | null
  sampleSender: string | null
}

export interface OutgoingAttachmentDto {
  id: string
  filename: string
  contentType: string
  sizeBytes: number
  dataBase64: string
}

export interface OutgoingMessageDto {
  id: string
  mailboxId: string
  mailboxEmail: string
  sourceEventId: string | null
  sourceRunId: string | null
  sourceAssignmentId: string | null
  subject: string
  bodyText: string
  bodyHtml: string | null
  recipientsTo: string[]
  recipientsCc: string[]
  recipientsBcc: string[]
  inReplyTo: string | null
  references: string[]
  language: string | null
  attachments: OutgoingAttachmentDto[]
  status: string
  lastError: string | null
  retryCount: number
  createdAt: string
  updatedAt: string
  sentAt: string | null
  sentArchiveStatus: string
  sentArchiveMailbox: string | null
  sentArchiveError: string | null
  sentArchivedAt: string | null
}

export interface OutgoingDraftInputDto {
  id: string | null
  mailboxId: string
  sourceEventId: string | null
  sourceRunId: string | null
  sourceAssignmentId: string | null
  subject: string
  bodyText: string
  bodyHtml: string | null
  recipientsTo: string[]
  recipientsCc: string[]
  recipientsBcc: string[]
  inReplyTo: string | null
  references: string[]
  language: string | null
  attachments: OutgoingAttachmentDto[]
}

export interface ChatSessionDto {
  id: string
  status: string
  startedAt: string
  lastActivityAt: string
  archivedAt: string | null
  title: string
  turnCount: number
}

export interface ChatTurnContent {
  kind: string
  value?: Json
}

export interface ChatTurnDto {
  id: string
  sessionId: string
  seq: number
  role: string
  content: ChatTurnContent
  originRunId: string | null
  cost: { model: string; totalTokens: number } | null
  createdAt: string
}

export interface ChatMessageRequestDto {
  sessionId: string | null
  text: string
}
export interface ChatConfirmationRequestDto {
  sessionId: string | null
  turnId: string
  accept: boolean
}
export interface ChatSuggestedActionRequestDto {
  sessionId: string | null
  tool: string
  args: Json
  label: string
}
export interface ChatMessageResponseDto {
  session: ChatSessionDto
  turns: ChatTurnDto[]
}

export interface SyncProgressDto {
  mailboxId: string
  mailboxEmail: string
  stage: string
  label: string
  detail: string | null
  done: boolean
  ok: boolean
}

export interface AiProgressDto {
  eventId: string | null
  subject: string | null
  stage: string
  processed: number
  total: number
  done: boolean
  ok: boolean
  error: string | null
}

export interface MailboxSyncDto {
  mailboxId: string
  mailboxEmail: string
  ok: boolean
  fetched: number
  imported: number
  skipped: number
  message: string
}

export interface RefetchSummaryDto {
  mailboxId: string
  mailboxEmail: string
  scanned: number
  updated: number
  skipped: number
  ok: boolean
  message: string
}

export interface ThreadRefreshSummaryDto {
  archivedCount: number
  clusterTotal: number
  succeededCount: number
  failedCount: number
  noThreadLineCount: number
  lastError: string | null
}

export interface AiDiagnosticProbeDto {
  ok: boolean
  reason: string | null
  tierUsed: string | null
  provider: string | null
  modelUsed: string | null
  message?: string
  durationMs?: number
}

/** The query of cmd_list_decision_item_page: the pending items by urgency and search text. */
export interface DecisionItemPageQuery {
  urgency: string
  search: string
  offset: number
  limit: number
  /** Only the items with a hit of this focus project; empty: every item. */
  focusId: string
  /** The id of the last item already read: the page goes on right after it (offset serves when it is gone). */
  afterId: string | null
}

/** The query of cmd_list_thread_line_page: the listed lines (all but the archived) of a focus and search. */
export interface ThreadLinePageQuery {
  focusId: string
  search: string
  offset: number
  /** 0: the default page of 300; at most 1000. */
  limit: number
  /**
   * The last line already read, by its last change as read and its id: the page goes on right after that
   * place in the order (the offset is not used), whatever became of the line since.
   */
  afterUpdatedAt: string | null
  afterId: string | null
}

/** One page of thread lines, how many pass the query, and of those the active and the threadless. */
export interface ThreadLinePageDto {
  total: number
  activeTotal: number
  noThreadLineTotal: number
  lines: ThreadLineDto[]
  limit: number
  offset: number
}

export interface DecisionItemHistoryQuery {
  statuses: string[]
  search: string
  offset: number
  limit: number
}

export type SettingsDto = Json & { languagePreference?: string | null; cloudOn?: boolean }

export interface AppSnapshot {
  account: AccountSummary
  mailboxAccounts: MailboxAccountDto[]
  aiUsage: Json
  aiRuntimeStatus: AiRuntimeStatusDto | null
  firstScanSummary: Json
  recentHarnessRuns: RecentHarnessRunDto[]
  memoryMetrics: Json
  stats: { scannedToday: number; allowed: number; protected: number; blocked: number; generatedTodos: number; spark: number[] }
  dashboardOverview: Json & { periodMonth?: Json & { privacy?: Json & { aiUntouched?: number } } }
  ruleCandidates: Json[]
  /** The newest mails only (at most 1,000, bodies on the newest 200); older rows come by page. */
  decisions: DecisionRowDto[]
  /** Every stored mail, in the window or not. */
  decisionsTotal: number
  /** Every stored mail without an AI result. */
  decisionsUnprocessed: number
  ruleGroups: Json[]
  memory: Json
  channels: ChannelDto[]
  notifyHistory: Json[]
  audit: AuditEntryDto[]
  settings: SettingsDto
  cloudOn: boolean
  uptime: string
  version: string
  threadLines: ThreadLineDto[]
  /** The newest pending decision items (at most 200); older ones come by page. */
  decisionItems: Json[]
  /** Every pending decision item in the store. */
  decisionItemsTotal: number
  outgoingMessages: OutgoingMessageDto[]
  focusProjects: Json[]
  agentAsks: Json[]
  userAssignments: Json[]
  assignmentCandidates: Json[]
  activeChatSession: ChatSessionDto | null
}

export interface BubbleActionSpec {
  key: string
  label: string
}

export interface BubbleSpec {
  bubbleId: string
  reminderId: string
  eventId: string
  askId: string | null
  mailboxId: string
  subject: string
  sender: string
  senderLabel: string | null
  aiSummary: string | null
  importance: string
  importanceScore: number | null
  aiRunId: string | null
  autoDismissMs: number
  actions: BubbleActionSpec[]
}

export interface AttachmentMetadataDto {
  id: string
  filename: string
  mimeType: string
  sizeBytes: number
  partPath: string
}

export interface FocusHitDto {
  focusId: string
  priority: string
  hitKind: string
  matchedTerm: string
}

export interface DecisionItemDto {
  id: string
  eventId: string
  askText: string
  deadline: string | null
  deadlineSource: string
  urgency: string
  evidenceExcerpt: string | null
  focusHits: FocusHitDto[]
  sourceRunId: string | null
  status: string
  resolvedAt: string | null
  createdAt: string
  subject: string | null
  from: string | null
  mailboxEmail: string | null
}

/** Argument of cmd_list_decision_page; filter "all" | "block" | "protect" | "allow" | "inbox". */
export interface DecisionPageQuery {
  filter: string
  mailboxId: string | null
  search: string
  offset: number
  limit: number
  /** The id of the last row already read: the page goes on right after it (offset serves when it is gone). */
  afterId: string | null
}

export interface DecisionRowPageDto {
  total: number
  rows: DecisionRowDto[]
  limit: number
  offset: number
}

export interface DecisionItemHistoryPageDto {
  total: number
  items: DecisionItemDto[]
  limit: number
  offset: number
}

export interface NotificationEventDto {
  id: string
  shownAt: string
  respondedAt: string | null
  userAction: string | null
  aiSummary: string | null
}

export interface FocusProjectDto {
  id: string
  title: string
  waitingOn: unknown
  desiredOutcome: string | null
  dueAt: string | null
  priority: string
  status: string
  keywords: string[]
  mailboxScope: string | null
  createdAt: string
  updatedAt: string
  archivedAt: string | null
}
