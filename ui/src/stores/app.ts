// The main window's one store: the last snapshot, navigation, busy marks, chat, live progress,
// the toast and the cloud state. Every data change is a command followed by a fresh snapshot.
import { markRaw } from 'vue'
import { defineStore } from 'pinia'
import { ipc } from '../api/ipc'
import { cloudApi, CLOUD_SYNC_KINDS, NO_CLOUD_ERROR } from '../api/cloud'
import type {
  CloudDeviceCodeDto,
  CloudMeDto,
  CloudStatusDto,
  CloudSyncKind,
  CloudSyncReportDto,
} from '../api/cloud'
import type {
  AiProgressDto,
  AppSnapshot,
  AuditEntryDto,
  CandidatePageDto,
  ChatConfirmationRequestDto,
  ChatMessageRequestDto,
  ChatMessageResponseDto,
  ChatSessionDto,
  ChatSuggestedActionRequestDto,
  ChatTurnDto,
  DecisionItemDto,
  DecisionRowDto,
  Json,
  MailboxAccountDto,
  MailboxSyncDto,
  OutgoingAttachmentDto,
  OutgoingMessageDto,
  RecentHarnessRunDto,
  SyncProgressDto,
  ThreadLineDto,
} from '../api/types'
import { errorDisplayText, rawErrorText } from '../utils/cloudErrorText'
import { downloadText, fileStamp } from '../utils/download'
import { FIRST_SYNC_NOTICE_MS, firstSyncNotice } from '../utils/mailRows'
import { noteFirstSyncs } from '../utils/firstSyncHint'
import { chatToolChanges, isNamedChange, type ChangedData } from '../utils/changes'
import { blankEditor, draftInput, editorFromMessage, fallbackLanguage, replySubject } from '../utils/compose'

export const SCREEN_IDS = [
  'pelchat',
  'sentinel',
  'dashboard',
  'log',
  'inbox',
  'outbox',
  'accounts',
  'rules',
  'memory',
  'notify',
  'audit',
  'settings',
] as const
export type ScreenId = (typeof SCREEN_IDS)[number]

export const FIRST_RUN_KEY = 'pellora:first-run-completed'
export const CLOUD_SYNC_KINDS_KEY = 'pellora.cloudSyncKinds'
export const DEFAULT_CLOUD_SYNC_KINDS: CloudSyncKind[] = ['settings', 'rule', 'reminder', 'memory']
export const FEEDBACK_EMAIL = 'feedback@pellora.example.com'
export const NOTICE_MS = 3500
export const ERROR_MS = 5000
export const SYNC_STAGE_LINGER_MS = 4000
export const AI_PROGRESS_LINGER_MS = 2200
export const PKCE_DEADLINE_SECS = 300

const SETTINGS_PROBLEMS = ['读取应用设置失败', '解析应用设置失败', '应用设置版本不兼容']

export type DecisionFilter = 'all' | 'allow' | 'block' | 'protect'
export type CloudStep = 'unknown' | 'unavailable' | 'idle' | 'authorizing' | 'connected' | 'error'

export interface SyncStage {
  stage: string
  label: string
  detail: string | null
  done: boolean
  ok: boolean
  at: number
}
export interface AiBatchProgress {
  processed: number
  total: number
  stage: string
  currentEventId: string | null
  currentSubject: string | null
  ok: boolean
  error: string | null
  at: number
}
export interface AiEventProgress {
  stage: string
  ok: boolean
  error: string | null
  at: number
}
export interface FeedbackFallbackState {
  email: string
  subject: string
  bodyText: string
  diagnostic: string
}
export interface FeedbackComposeContext {
  source?: 'sidebar' | 'thread_failure'
  threadLine?: ThreadLineDto | null
  reason?: string | null
}
export interface ComposeEditorState {
  id: string | null
  mailboxId: string
  sourceEventId: string | null
  sourceRunId: string | null
  sourceAssignmentId: string | null
  subject: string
  bodyText: string
  bodyHtml: string
  recipientsTo: string
  recipientsCc: string
  recipientsBcc: string
  inReplyTo: string | null
  references: string[]
  language: string
  attachments: OutgoingAttachmentDto[]
  aiGenerated: boolean
  errorMessage: string | null
  needsBodyAuthorization: boolean
}

type BusyMap = Record<string, true>
type BusyMapName =
  | 'busyEvents'
  | 'busyChannels'
  | 'busyNotifications'
  | 'busyMailboxes'
  | 'busyRules'
  | 'busyThreadLines'
  | 'busyAgentAsks'
  | 'busyFocusProjects'
  | 'busyAssignments'
type BusyFlag =
  | 'scanBusy'
  | 'threadRefreshBusy'
  | 'notifyBusy'
  | 'mailboxBusy'
  | 'syncBusy'
  | 'aiProcessing'
  | 'savingSettings'
  | 'aiDiagnosticBusy'

type Guard = { flag: BusyFlag } | { map: BusyMapName; key: string } | null

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

function readFirstRun(): boolean {
  try {
    return storage()?.getItem(FIRST_RUN_KEY) === '1'
  } catch {
    return false
  }
}

export function readCloudSyncKinds(): CloudSyncKind[] {
  let raw: string | null = null
  try {
    raw = storage()?.getItem(CLOUD_SYNC_KINDS_KEY) ?? null
  } catch {
    raw = null
  }
  if (!raw) return [...DEFAULT_CLOUD_SYNC_KINDS]
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!Array.isArray(parsed)) return [...DEFAULT_CLOUD_SYNC_KINDS]
    return parsed.filter((k): k is CloudSyncKind => CLOUD_SYNC_KINDS.includes(k as CloudSyncKind))
  } catch {
    return [...DEFAULT_CLOUD_SYNC_KINDS]
  }
}

function editorFrom(draft: OutgoingMessageDto): ComposeEditorState {
  return editorFromMessage(draft, 'zh-CN')
}

function tierLabel(tier: string | null | undefined): string {
  if (tier === 'capable') return '高级模型'
  if (tier === 'fast') return '快速模型'
  return tier ?? ''
}

function orMissing(value: unknown): string {
  return value === null || value === undefined || value === '' ? '未提供' : String(value)
}

export function feedbackSubject(context: FeedbackComposeContext): string {
  if (context.source === 'thread_failure' && context.threadLine) {
    return `[Pellora 反馈] 主线综合失败 ${context.threadLine.id}`
  }
  return '[Pellora 反馈] 使用反馈'
}

export function feedbackBody(context: FeedbackComposeContext, version: string | null | undefined, nowIso: string): string {
  const lines = [
    '请在这里补充你希望我们看到的现象、期待结果，或你愿意留下的联系方式。',
    '',
    '--- 诊断信息，请审阅后再发送 ---',
    `Pellora 版本：${orMissing(version)}`,
    `生成时间：${nowIso}`,
    `入口：${context.source ?? 'sidebar'}`,
  ]
  const line = context.threadLine
  if (line) {
    lines.push(
      `主线 ID：${orMissing(line.id)}`,
      `状态：${orMissing(line.state)}`,
      `解决出口：${orMissing(line.resolution)}`,
      `错误码：${orMissing(line.errorCode)}`,
      `错误说明：${orMissing(line.errorMessage || line.noThreadLineReason)}`,
      `Harness Run：${orMissing(line.sourceRunId)}`,
      `重试次数：${line.retryCount ?? 0}`,
      `证据邮件数：${(line.memberEventIds ?? []).length}`,
      `证据邮件 ID：${orMissing((line.memberEventIds ?? []).join(', '))}`,
      `样例主题：${orMissing(line.sampleSubject)}`,
      `样例发件人：${orMissing(line.sampleSender)}`,
    )
  }
  if (context.reason) lines.push(`用户选择原因：${context.reason}`)
  lines.push('', '这封邮件不会自动发送；请确认内容后手动点击发送。')
  return lines.join('\n')
}

let noticeTimer: ReturnType<typeof setTimeout> | null = null

/** Rows read per page past the snapshot's window or of a search. */
export const DECISION_PAGE_ROWS = 500

/** One list read from the store by page: a search, a filter or one mailbox over every stored mail. */
export interface DecisionSearchState {
  filter: string
  mailboxId: string | null
  search: string
  rows: DecisionRowDto[]
  total: number
  loading: boolean
  error: string | null
}

export interface DecisionSearchQuery {
  filter?: string
  mailboxId?: string | null
  search?: string
}

/** Pending decision items read per page past the snapshot's newest, of a search, or for an export. */
export const PENDING_PAGE_ITEMS = 200

/** The pending decision items of an urgency or a search text, read from the store by page. */
export interface PendingSearchState {
  urgency: string
  search: string
  items: DecisionItemDto[]
  total: number
  loading: boolean
  error: string | null
}

export interface PendingSearchQuery {
  urgency?: string
  search?: string
}

// Answers of superseded pending searches are dropped, as the mail search's are.
let pendingSeq = 0

export type { ChangedData } from '../utils/changes'

// Answers of superseded searches are dropped: each search takes the next number.
let searchSeq = 0

// Rows of the lists that grow with the mailbox are replaced whole when they change, never edited in
// place: they stay plain objects, so a list of a thousand rows costs one reactive array rather than a
// proxy per row and per field, and a re-read does not walk them.
function plainRows<T extends object>(rows: T[]): T[] {
  for (const row of rows) if (row && typeof row === 'object') markRaw(row)
  return rows
}
const plainRow = <T extends object>(row: T | null): T | null => (row && typeof row === 'object' ? markRaw(row) : row)

function plainSnapshot(snapshot: AppSnapshot): AppSnapshot {
  for (const rows of [snapshot.decisions, snapshot.decisionItems, snapshot.audit, snapshot.threadLines, snapshot.notifyHistory])
    if (Array.isArray(rows)) plainRows(rows as object[])
  return snapshot
}

function withoutDuplicates<T extends { id: string }>(base: T[], extra: T[]): T[] {
  if (extra.length === 0) return base
  const seen = new Set(base.map((r) => r.id))
  return base.concat(extra.filter((r) => !seen.has(r.id)))
}

/** Replaces the row with the same id in place; whether there was one. */
function patchRow(rows: DecisionRowDto[] | undefined, row: DecisionRowDto): boolean {
  if (!rows) return false
  const index = rows.findIndex((r) => r.id === row.id)
  if (index < 0) return false
  rows[index] = row
  return true
}

export const useAppStore = defineStore('app', {
  state: () => ({
    snapshot: null as AppSnapshot | null,
    screen: 'sentinel' as ScreenId,
    firstRunCompleted: readFirstRun(),
    selectedId: null as string | null,
    /** Accounts whose first-sync hint shows in the inbox header until dismissed. */
    firstSyncHintIds: [] as string[],
    previewId: null as string | null,
    decisionFilter: 'all' as DecisionFilter,
    loading: false,
    scanBusy: false,
    threadRefreshBusy: false,
    notifyBusy: false,
    mailboxBusy: false,
    syncBusy: false,
    aiProcessing: false,
    savingSettings: false,
    aiDiagnosticBusy: false,
    /** The last AI probe's outcome, shown on the settings screen until the next probe. */
    aiProbeResult: null as { ok: boolean; text: string; at: string } | null,
    cloudBusy: false,
    chatSending: false,
    busyEvents: {} as BusyMap,
    busyChannels: {} as BusyMap,
    busyNotifications: {} as BusyMap,
    busyMailboxes: {} as BusyMap,
    busyRules: {} as BusyMap,
    busyThreadLines: {} as BusyMap,
    busyAgentAsks: {} as BusyMap,
    busyFocusProjects: {} as BusyMap,
    busyAssignments: {} as BusyMap,
    chatSessions: [] as ChatSessionDto[],
    viewedChatSessionId: null as string | null,
    chatTurns: [] as ChatTurnDto[],
    chatTurnListenerBound: false,
    syncListenerBound: false,
    aiProgressListenerBound: false,
    pendingChatPrefill: null as string | null,
    pendingInboxScrollId: null as string | null,
    syncStages: {} as Record<string, SyncStage>,
    aiBatchProgress: null as AiBatchProgress | null,
    aiEventProgress: {} as Record<string, AiEventProgress>,
    error: null as string | null,
    notice: null as string | null,
    noticeTimer: null as number | null,
    eventTraceCache: {} as Record<string, RecentHarnessRunDto[]>,
    eventTraceLoading: {} as Record<string, true>,
    cloudStep: 'unknown' as CloudStep,
    cloudStatus: null as CloudStatusDto | null,
    cloudMe: null as CloudMeDto | null,
    cloudPending: null as CloudDeviceCodeDto | null,
    cloudError: '',
    cloudLoading: false,
    // True from the start of a browser sign-in until its wait has ended: only one runs at a time.
    cloudSigningIn: false,
    cloudSyncReport: null as CloudSyncReportDto | null,
    cloudSyncing: false,
    cloudSyncKinds: readCloudSyncKinds(),
    composeDraft: null as OutgoingMessageDto | null,
    composeEditor: null as ComposeEditorState | null,
    composeGenerating: false,
    composeSaving: false,
    composeSending: false,
    feedbackFallback: null as FeedbackFallbackState | null,
    // full rows of older mails whose body the snapshot leaves out, fetched one by one
    fullDecisions: {} as Record<string, DecisionRowDto>,
    fullDecisionLoading: {} as Record<string, true>,
    fullDecisionErrors: {} as Record<string, string>,
    // rows past the snapshot's window, read from the store by page, in order
    olderDecisions: [] as DecisionRowDto[],
    olderDecisionsLoading: false,
    // the running search (or filter, or mailbox) over every stored mail
    decisionSearch: null as DecisionSearchState | null,
    // inbox rows in the store: key "all" for every mailbox, else the mailbox id
    inboxCounts: {} as Record<string, number>,
    // why the last read of those counts failed; null once one succeeds
    inboxCountsError: null as string | null,
    // pending decision items past the snapshot's newest, read from the store by page, in order
    olderPending: [] as DecisionItemDto[],
    olderPendingLoading: false,
    // the running urgency filter or search over every pending decision item
    pendingSearch: null as PendingSearchState | null,
  }),

  getters: {
    /** The snapshot's newest rows, then the older ones read by page. */
    decisions: (s): DecisionRowDto[] => withoutDuplicates(s.snapshot?.decisions ?? [], s.olderDecisions),
    /** Every stored mail, also those not read yet. */
    decisionsTotal(): number {
      return Math.max(this.snapshot?.decisionsTotal ?? 0, this.decisions.length)
    },
    hasOlderDecisions(): boolean {
      return this.decisions.length < this.decisionsTotal
    },
    /** A row read by any list (the snapshot, older pages, the search, or opened alone), by id. */
    decisionById(): (id: string | null) => DecisionRowDto | null {
      return (id) => {
        if (id === null) return null
        return (
          this.decisions.find((d) => d.id === id) ??
          this.decisionSearch?.rows.find((d) => d.id === id) ??
          this.fullDecisions[id] ??
          null
        )
      }
    },
    visibleDecisions(): DecisionRowDto[] {
      const filter = this.decisionFilter
      return filter === 'all' ? this.decisions : this.decisions.filter((d) => d.rule === filter)
    },
    selectedDecision(): DecisionRowDto | null {
      return this.decisionById(this.selectedId)
    },
    previewDecision(): DecisionRowDto | null {
      return this.decisionById(this.previewId)
    },
    /** The snapshot row with the body fetched for it, when one was fetched. */
    fullDecision: (s) => (row: DecisionRowDto | null): DecisionRowDto | null => {
      if (!row) return null
      const full = s.fullDecisions[row.id]
      if (!full) return row
      const attachments = row.bodyAttachments.length > 0 ? row.bodyAttachments : (full.bodyAttachments ?? [])
      return { ...row, bodyText: full.bodyText, bodyHtml: full.bodyHtml, preview: full.preview ?? row.preview, bodyAttachments: attachments }
    },
    /** The snapshot's newest pending decision items, then the older ones read by page. */
    pendingItems: (s): DecisionItemDto[] =>
      withoutDuplicates((s.snapshot?.decisionItems ?? []) as unknown as DecisionItemDto[], s.olderPending),
    /** Every pending decision item in the store, also those not read yet. */
    pendingTotal(): number {
      return Math.max(this.snapshot?.decisionItemsTotal ?? 0, this.pendingItems.length)
    },
    hasOlderPending(): boolean {
      return this.pendingItems.length < this.pendingTotal
    },
    unprocessedCount(): number {
      return this.snapshot?.decisionsUnprocessed ?? this.decisions.filter((d) => !d.aiProcessed).length
    },
    draftMessages: (s): OutgoingMessageDto[] =>
      (s.snapshot?.outgoingMessages ?? [])
        .filter((m) => m.status === 'draft')
        .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0)),
    isEventBusy: (s) => (id: string) => Boolean(s.busyEvents[id]),
    isChannelBusy: (s) => (id: string) => Boolean(s.busyChannels[id]),
    isNotificationBusy: (s) => (id: string) => Boolean(s.busyNotifications[id]),
    isMailboxBusy: (s) => (id: string) => Boolean(s.busyMailboxes[id]),
    isRuleBusy: (s) => (id: string) => Boolean(s.busyRules[id]),
    isThreadLineBusy: (s) => (id: string) => Boolean(s.busyThreadLines[id]),
    isAgentAskBusy: (s) => (id: string) => Boolean(s.busyAgentAsks[id]),
    isFocusProjectBusy: (s) => (id: string) => Boolean(s.busyFocusProjects[id]),
    isAssignmentBusy: (s) => (id: string) => Boolean(s.busyAssignments[id]),
    cloudOn: (s): boolean => s.snapshot?.cloudOn ?? false,
    mailboxStage: (s) => (id: string): SyncStage | null => s.syncStages[id] ?? null,
    activeSyncStages: (s): SyncStage[] => Object.values(s.syncStages).filter((st) => !st.done),
    eventAiTrace: (s) => (id: string): RecentHarnessRunDto[] =>
      s.eventTraceCache[id] ?? (s.snapshot?.recentHarnessRuns ?? []).filter((r) => r.eventId === id),
    isEventAiTraceLoading: (s) => (id: string) => Boolean(s.eventTraceLoading[id]),
    aiEventStage: (s) => (id: string): AiEventProgress | null => s.aiEventProgress[id] ?? null,
    aiBatchLabel: (s): string | null => {
      const b = s.aiBatchProgress
      if (!b) return null
      if (b.stage === 'queued' && b.total > 0) return `准备处理 ${b.total} 封`
      if (b.stage === 'completed') {
        const tail = !b.ok && b.error ? `，部分失败：${b.error}` : ''
        return `已处理 ${b.processed}/${b.total}${tail}`
      }
      if (b.stage === 'failed') return `处理失败：${b.error || '未知错误'}`
      if (b.total > 0) return `AI 处理中 ${Math.max(1, b.processed)}/${b.total}`
      return 'AI 处理中…'
    },
    cloudAuthed: (s): boolean => s.cloudStep === 'connected' && s.cloudMe !== null,
    cloudCanToggle(): boolean {
      return this.cloudAuthed
    },
  },

  actions: {
    // ---- navigation -------------------------------------------------------------------------
    setScreen(screen: ScreenId) {
      // The selected mail belongs to the screen it was chosen on: another screen starts without a drawer.
      if (screen !== this.screen) this.selectedId = null
      this.screen = screen
    },
    setPreview(id: string | null) {
      this.previewId = id
    },
    setFilter(filter: DecisionFilter) {
      this.decisionFilter = filter
    },
    setSelected(id: string | null) {
      this.selectedId = id
      if (id !== null && this.decisionById(id)?.aiProcessed) void this.loadEventAiTrace(id)
    },
    completeOnboarding(target: ScreenId = 'sentinel') {
      this.firstRunCompleted = true
      try {
        storage()?.setItem(FIRST_RUN_KEY, '1')
      } catch {
        // the flag still holds for this page
      }
      this.screen = target
    },
    navigateToPelChat(...args: [prefill?: string | null]) {
      if (args.length > 0) {
        const text = (args[0] ?? '').trim()
        this.pendingChatPrefill = text === '' ? null : text
      }
      this.setScreen('pelchat')
    },
    consumeChatPrefill(): string | null {
      const value = this.pendingChatPrefill
      this.pendingChatPrefill = null
      return value
    },
    consumeInboxScrollId(): string | null {
      const value = this.pendingInboxScrollId
      this.pendingInboxScrollId = null
      return value
    },
    focusAgentAsk(_askId: string) {
      this.setScreen('sentinel')
    },
    async focusMailEvent(id: string) {
      try {
        this.snapshot = plainSnapshot(await ipc.snapshot())
      } catch (error) {
        console.error('focus mail: snapshot failed', error)
      }
      // A mail past the snapshot's window is read alone.
      if (!this.decisions.some((d) => d.id === id)) await this.loadFullDecision(id)
      this.setScreen('inbox')
      this.setSelected(id)
      this.previewId = id
      this.pendingInboxScrollId = id
    },
    async loadEventAiTrace(id: string, force = false) {
      if (this.eventTraceLoading[id]) return
      if (this.eventTraceCache[id] && !force) return
      this.eventTraceLoading[id] = true
      try {
        this.eventTraceCache[id] = await ipc.eventHarnessRuns(id)
      } catch (error) {
        console.error('load AI trace failed', error)
      } finally {
        delete this.eventTraceLoading[id]
      }
    },
    invalidateEventAiTrace(id: string) {
      delete this.eventTraceCache[id]
    },

    // ---- notices ----------------------------------------------------------------------------
    setNotice(text: string) {
      this.notice = text
      this.error = null
      this.scheduleNoticeDismiss(NOTICE_MS)
    },
    setError(text: string) {
      this.error = text
      this.notice = null
      this.scheduleNoticeDismiss(ERROR_MS)
    },
    dismissNotice() {
      this.notice = null
      this.error = null
      this.cancelNoticeTimer()
    },
    cancelNoticeTimer() {
      if (noticeTimer !== null) clearTimeout(noticeTimer)
      noticeTimer = null
      this.noticeTimer = null
    },
    scheduleNoticeDismiss(delayMs: number) {
      this.cancelNoticeTimer()
      const handle = setTimeout(() => {
        if (noticeTimer !== handle) return
        noticeTimer = null
        this.noticeTimer = null
        this.notice = null
        this.error = null
      }, delayMs)
      noticeTimer = handle
      this.noticeTimer = Number(handle)
    },
    failed(error: unknown, log = true) {
      if (log) console.error(error)
      this.setError(errorDisplayText(error))
    },

    // ---- hydration and events ---------------------------------------------------------------
    async hydrate() {
      this.loading = true
      this.error = null
      try {
        const snapshot = plainSnapshot(await ipc.snapshot())
        this.snapshot = snapshot
        this.firstSyncHintIds = noteFirstSyncs(snapshot.mailboxAccounts)
        if (snapshot.mailboxAccounts.length > 0 && !this.firstRunCompleted) this.completeOnboarding()
        this.chatSessions = await ipc.listChatSessions()
        const preferred = this.viewedChatSessionId ?? snapshot.activeChatSession?.id ?? null
        if (preferred && this.chatSessions.some((s) => s.id === preferred)) {
          this.viewedChatSessionId = preferred
          this.chatTurns = await ipc.listChatTurns(preferred)
        } else {
          this.viewedChatSessionId = snapshot.activeChatSession?.id ?? null
          this.chatTurns = []
        }
        await this.rereadDecisionLists()
        await this.rereadPendingLists()
        // A re-read never opens the drawer by itself: only the user's choice selects a mail, and a
        // selected mail that is gone closes it.
        if (this.selectedId !== null && !this.decisionById(this.selectedId)) this.selectedId = null
        const problem = snapshot.audit.find((a) => a.target === 'app_settings' && SETTINGS_PROBLEMS.includes(a.action))
        if (problem) this.setError(`${problem.action}：已恢复默认设置，请检查系统设置。`)
      } catch (error) {
        this.error = rawErrorText(error)
        console.error('hydrate failed', error)
      } finally {
        this.loading = false
        void this.bindSyncProgress()
        void this.bindAiProgress()
        void this.bindChatTurn()
      }
    },
    /**
     * The shell said a background pass changed stored records: read again what it names (everything when
     * it names nothing). Forms keep what the user typed (each keeps its own copy while edited); a toast
     * on screen stays.
     */
    async refreshAfterBackgroundChange(change: ChangedData = {}) {
      const error = this.error
      const before = this.snapshot?.mailboxAccounts ?? []
      await this.refresh(change)
      if (this.error !== null) return
      // hydrate clears the error line: one still on screen (its timer running) stays there.
      if (error !== null && this.noticeTimer !== null) this.error = error
      // The tick may have made an account's first sync: say so as a manual sync would.
      else this.noticeAfterSync('', before)
    },
    /**
     * Re-reads what changed: the rows of the mails named (painted at once), then the bounded snapshot
     * (which holds the asks and reminders named); with nothing named, everything hydrate reads. Actions,
     * chat answers and the background-change event use it.
     */
    async refresh(change: ChangedData = {}) {
      if (!isNamedChange(change)) {
        await this.hydrate()
        return
      }
      await this.rereadRows(change.eventIds ?? [])
      try {
        this.snapshot = plainSnapshot(await ipc.snapshot())
      } catch (error) {
        console.error('refresh: snapshot failed', error)
      }
    },
    /** Reads the named mails' rows again and puts them wherever a list holds them. */
    async rereadRows(ids: string[]) {
      for (const id of ids) {
        let row: DecisionRowDto | null
        try {
          row = plainRow(await ipc.getDecision(id))
        } catch (error) {
          console.error('re-read row failed', error)
          continue
        }
        if (!row) {
          this.olderDecisions = this.olderDecisions.filter((r) => r.id !== id)
          if (this.decisionSearch) this.decisionSearch.rows = this.decisionSearch.rows.filter((r) => r.id !== id)
          delete this.fullDecisions[id]
          continue
        }
        patchRow(this.snapshot?.decisions, row)
        patchRow(this.olderDecisions, row)
        patchRow(this.decisionSearch?.rows, row)
        if (this.fullDecisions[id]) this.fullDecisions[id] = row
      }
    },
    /** The next page of rows past the ones read (the snapshot's window first). */
    async loadOlderDecisions(limit = DECISION_PAGE_ROWS) {
      if (this.olderDecisionsLoading || !this.snapshot || !this.hasOlderDecisions) return
      this.olderDecisionsLoading = true
      try {
        const afterId = this.decisions.at(-1)?.id ?? null
        const page = await ipc.listDecisionPage({ filter: 'all', offset: this.decisions.length, limit, afterId })
        this.olderDecisions = withoutDuplicates(this.olderDecisions, plainRows(page.rows))
        if (this.snapshot) this.snapshot.decisionsTotal = page.total
      } catch (error) {
        this.failed(error)
      } finally {
        this.olderDecisionsLoading = false
      }
    },
    /** Starts a list over every stored mail (filter, mailbox and search text), from its first page. */
    async searchDecisions(query: DecisionSearchQuery) {
      const seq = ++searchSeq
      const state: DecisionSearchState = {
        filter: query.filter ?? 'all',
        mailboxId: query.mailboxId ?? null,
        search: (query.search ?? '').trim(),
        rows: [],
        total: 0,
        loading: true,
        error: null,
      }
      this.decisionSearch = state
      await this.readSearchPage(seq, 0, DECISION_PAGE_ROWS)
    },
    /** The search's next page. */
    async loadMoreSearch() {
      const s = this.decisionSearch
      if (!s || s.loading || s.rows.length >= s.total) return
      s.loading = true
      await this.readSearchPage(searchSeq, s.rows.length, DECISION_PAGE_ROWS)
    },
    clearDecisionSearch() {
      ++searchSeq
      this.decisionSearch = null
    },
    async readSearchPage(seq: number, offset: number, limit: number) {
      const s = this.decisionSearch
      if (!s) return
      try {
        const afterId = offset > 0 ? (s.rows[offset - 1]?.id ?? null) : null
        const page = await ipc.listDecisionPage({ filter: s.filter, mailboxId: s.mailboxId, search: s.search, offset, limit, afterId })
        if (seq !== searchSeq || !this.decisionSearch) return
        plainRows(page.rows)
        const rows = offset === 0 ? page.rows : withoutDuplicates(this.decisionSearch.rows, page.rows)
        this.decisionSearch = { ...this.decisionSearch, rows, total: page.total, loading: false, error: null }
      } catch (error) {
        if (seq !== searchSeq || !this.decisionSearch) return
        const text = errorDisplayText(error)
        this.decisionSearch = { ...this.decisionSearch, loading: false, error: text }
        this.setError(`搜索失败：${text}`)
      }
    },
    /** How many inbox rows the store holds, in all and per mailbox. */
    async loadInboxCounts() {
      const counts: Record<string, number> = {}
      try {
        counts.all = (await ipc.listDecisionPage({ filter: 'inbox', limit: 1 })).total
        for (const a of this.snapshot?.mailboxAccounts ?? [])
          counts[a.id] = (await ipc.listDecisionPage({ filter: 'inbox', mailboxId: a.id, limit: 1 })).total
        this.inboxCounts = counts
        this.inboxCountsError = null
      } catch (error) {
        console.error('inbox counts failed', error)
        // The counts read before stay; a mailbox never counted shows none rather than 0.
        const text = errorDisplayText(error)
        if (this.inboxCountsError !== text) this.setError(`读取邮件数失败：${text}`)
        this.inboxCountsError = text
      }
    },
    /** The next page of pending decision items past the ones read (the snapshot's newest first). */
    async loadOlderPending(limit = PENDING_PAGE_ITEMS) {
      if (this.olderPendingLoading || !this.snapshot || !this.hasOlderPending) return
      this.olderPendingLoading = true
      try {
        const page = await ipc.listDecisionItemPage({ offset: this.pendingItems.length, limit })
        this.olderPending = withoutDuplicates(this.olderPending, plainRows(page.items))
        if (this.snapshot) this.snapshot.decisionItemsTotal = page.total
      } catch (error) {
        this.failed(error)
      } finally {
        this.olderPendingLoading = false
      }
    },
    /** Starts a list over every pending decision item (urgency and search text), from its first page. */
    async searchPending(query: PendingSearchQuery) {
      const seq = ++pendingSeq
      this.pendingSearch = {
        urgency: query.urgency ?? 'all',
        search: (query.search ?? '').trim(),
        items: [],
        total: 0,
        loading: true,
        error: null,
      }
      await this.readPendingSearchPage(seq, 0, PENDING_PAGE_ITEMS)
    },
    async loadMorePendingSearch() {
      const s = this.pendingSearch
      if (!s || s.loading || s.items.length >= s.total) return
      s.loading = true
      await this.readPendingSearchPage(pendingSeq, s.items.length, PENDING_PAGE_ITEMS)
    },
    clearPendingSearch() {
      ++pendingSeq
      this.pendingSearch = null
    },
    async readPendingSearchPage(seq: number, offset: number, limit: number) {
      const s = this.pendingSearch
      if (!s) return
      try {
        const items: DecisionItemDto[] = []
        let total = 0
        // A re-read may cover more than one page: as many items as the list held.
        do {
          const page = await ipc.listDecisionItemPage({ urgency: s.urgency, search: s.search, offset: offset + items.length, limit: Math.min(limit - items.length, PENDING_PAGE_ITEMS) })
          if (seq !== pendingSeq || !this.pendingSearch) return
          items.push(...plainRows(page.items))
          total = page.total
          if (page.items.length === 0) break
        } while (items.length < limit && offset + items.length < total)
        const all = offset === 0 ? items : withoutDuplicates(this.pendingSearch.items, items)
        this.pendingSearch = { ...this.pendingSearch, items: all, total, loading: false, error: null }
      } catch (error) {
        if (seq !== pendingSeq || !this.pendingSearch) return
        const text = errorDisplayText(error)
        this.pendingSearch = { ...this.pendingSearch, loading: false, error: text }
        this.setError(`搜索失败：${text}`)
      }
    },
    /** After a fresh snapshot: the older pending pages and the pending search read again, as far as they went. */
    async rereadPendingLists() {
      const older = this.olderPending.length
      if (older > 0) {
        const items: DecisionItemDto[] = []
        try {
          const start = this.snapshot?.decisionItems.length ?? 0
          while (items.length < older) {
            const page = await ipc.listDecisionItemPage({ offset: start + items.length, limit: PENDING_PAGE_ITEMS })
            items.push(...plainRows(page.items))
            if (page.items.length === 0) break
          }
          this.olderPending = items
        } catch (error) {
          console.error('re-read older pending items failed', error)
        }
      }
      const s = this.pendingSearch
      if (s) await this.readPendingSearchPage(pendingSeq, 0, Math.max(PENDING_PAGE_ITEMS, s.items.length))
    },
    /** Every pending decision item of a query, read page by page (for an export); throws when a read fails. */
    async allPendingItems(query: PendingSearchQuery = {}): Promise<DecisionItemDto[]> {
      const items: DecisionItemDto[] = []
      for (;;) {
        const page = await ipc.listDecisionItemPage({ urgency: query.urgency ?? 'all', search: query.search ?? '', offset: items.length, limit: PENDING_PAGE_ITEMS })
        items.push(...page.items)
        if (page.items.length === 0 || items.length >= page.total) return items
      }
    },
    /** After a fresh snapshot: the older pages and the search read again over as many rows as they held. */
    async rereadDecisionLists() {
      const older = this.olderDecisions.length
      if (older > 0) {
        const rows: DecisionRowDto[] = []
        try {
          const start = this.snapshot?.decisions.length ?? 0
          while (rows.length < older) {
            const page = await ipc.listDecisionPage({ filter: 'all', offset: start + rows.length, limit: DECISION_PAGE_ROWS })
            rows.push(...plainRows(page.rows))
            if (page.rows.length === 0) break
          }
          this.olderDecisions = rows
        } catch (error) {
          console.error('re-read older rows failed', error)
        }
      }
      const s = this.decisionSearch
      if (s) {
        const seq = searchSeq
        await this.readSearchPage(seq, 0, Math.max(DECISION_PAGE_ROWS, s.rows.length))
      }
    },
    async bindSyncProgress() {
      if (this.syncListenerBound) return
      this.syncListenerBound = true
      try {
        await ipc.onSyncProgress((p) => this.recordSyncStage(p))
      } catch (error) {
        this.syncListenerBound = false
        console.error('bind sync_progress failed', error)
      }
    },
    async bindAiProgress() {
      if (this.aiProgressListenerBound) return
      this.aiProgressListenerBound = true
      try {
        await ipc.onAiProgress((p) => this.recordAiProgress(p))
      } catch (error) {
        this.aiProgressListenerBound = false
        console.error('bind ai_progress failed', error)
      }
    },
    async bindChatTurn() {
      if (this.chatTurnListenerBound) return
      this.chatTurnListenerBound = true
      try {
        await ipc.onChatTurn((t) => this.appendStreamedChatTurn(t))
      } catch (error) {
        this.chatTurnListenerBound = false
        console.error('bind chat_turn failed', error)
      }
    },
    recordSyncStage(p: SyncProgressDto) {
      const record: SyncStage = { stage: p.stage, label: p.label, detail: p.detail ?? null, done: p.done, ok: p.ok, at: Date.now() }
      this.syncStages[p.mailboxId] = record
      if (p.done) {
        setTimeout(() => {
          if (this.syncStages[p.mailboxId]?.at === record.at) delete this.syncStages[p.mailboxId]
        }, SYNC_STAGE_LINGER_MS)
      }
    },
    recordAiProgress(p: AiProgressDto) {
      const at = Date.now()
      this.aiBatchProgress = {
        processed: p.processed,
        total: p.total,
        stage: p.stage,
        currentEventId: p.eventId ?? null,
        currentSubject: p.subject ?? null,
        ok: p.ok,
        error: p.error ?? null,
        at,
      }
      const eventId = p.eventId
      if (eventId) {
        this.aiEventProgress[eventId] = { stage: p.stage, ok: p.ok, error: p.error ?? null, at }
        if (p.done || p.stage === 'succeeded' || p.stage === 'skipped') {
          setTimeout(() => {
            if (this.aiEventProgress[eventId]?.at === at) delete this.aiEventProgress[eventId]
          }, AI_PROGRESS_LINGER_MS)
        }
      }
      if (p.done) {
        setTimeout(() => {
          if (this.aiBatchProgress?.at === at) this.aiBatchProgress = null
        }, AI_PROGRESS_LINGER_MS)
      }
    },
    appendStreamedChatTurn(turn: ChatTurnDto) {
      if (!this.chatSending) return
      if (this.viewedChatSessionId && turn.sessionId !== this.viewedChatSessionId) return
      if (this.chatTurns.some((t) => t.id === turn.id)) return
      if (!this.viewedChatSessionId) this.viewedChatSessionId = turn.sessionId
      this.chatTurns.push(turn)
    },

    // ---- the shared pattern of a data action ------------------------------------------------
    isGuarded(guard: Guard): boolean {
      if (!guard) return false
      if ('flag' in guard) return this[guard.flag]
      return Boolean(this[guard.map][guard.key])
    },
    mark(guard: Guard, on: boolean) {
      if (!guard) return
      if ('flag' in guard) this[guard.flag] = on
      else if (on) this[guard.map][guard.key] = true
      else delete this[guard.map][guard.key]
    },
    /** Runs one guarded command; null when refused by the guard or failed, else the result in a box. */
    async guarded<T>(
      guard: Guard,
      command: () => Promise<T>,
      after: (result: T) => Promise<void> | void,
      options: { log?: boolean } = {},
    ): Promise<{ value: T } | null> {
      if (this.isGuarded(guard)) return null
      this.mark(guard, true)
      this.error = null
      try {
        const value = await command()
        // Demo mode answers some commands with no value at all: the action goes on as if it had
        // succeeded. A follow-up that reads the result (it takes a parameter) cannot describe one,
        // so only the data is read again; a follow-up that takes none still runs.
        if (value === undefined && after.length > 0) await this.hydrate()
        else await after(value)
        return { value }
      } catch (error) {
        this.failed(error, options.log ?? true)
        return null
      } finally {
        this.mark(guard, false)
      }
    },
    async simple<T>(guard: Guard, command: () => Promise<T>, notice: string | ((r: T) => string), options: { log?: boolean } = {}) {
      const text = notice
      const after =
        typeof text === 'function'
          ? async (r: T) => {
              await this.hydrate()
              this.setNotice(text(r))
            }
          : async () => {
              await this.hydrate()
              this.setNotice(text)
            }
      return this.guarded(guard, command, after, options)
    },

    // ---- data actions -----------------------------------------------------------------------
    async addMailboxAccount(draft: Json) {
      return (await this.simple({ flag: 'mailboxBusy' }, () => ipc.addMailboxAccount(draft), '邮箱账户已添加')) !== null
    },
    async updateMailboxAccount(input: Json & { id: string }) {
      const guard = { map: 'busyMailboxes' as const, key: input.id }
      return (await this.simple(guard, () => ipc.updateMailboxAccount(input), '邮箱账户已更新')) !== null
    },
    async deleteMailboxAccount(id: string) {
      const r = await this.simple({ map: 'busyMailboxes', key: id }, () => ipc.deleteMailboxAccount(id), (n) => `邮箱已删除，已清除 ${n} 封本地邮件`)
      return r !== null
    },
    async clearMailboxCache(id: string) {
      const r = await this.simple({ map: 'busyMailboxes', key: id }, () => ipc.clearMailboxCache(id), (n) => `已清空 ${n} 封缓存邮件，可重新同步拉取`)
      return r !== null
    },
    async toggleMailboxAccount(id: string) {
      await this.simple({ map: 'busyMailboxes', key: id }, () => ipc.toggleMailboxAccount(id), '邮箱监听状态已更新')
    },
    async toggleTodo(id: string) {
      await this.simple(null, () => ipc.toggleTodo(id), '待办状态已更新')
    },
    async resolveDecisionItem(id: string) {
      await this.simple(null, () => ipc.resolveDecisionItem(id), '已标记为已处理')
    },
    async dismissDecisionItem(id: string) {
      await this.simple(null, () => ipc.dismissDecisionItem(id), '已忽略该决断')
    },
    async answerAgentAsk(id: string, optionKey: string, note: string | null = null) {
      await this.simple({ map: 'busyAgentAsks', key: id }, () => ipc.answerAgentAsk(id, optionKey, note), '已回应 Agent 询问')
    },
    async dismissAgentAsk(id: string) {
      await this.simple({ map: 'busyAgentAsks', key: id }, () => ipc.dismissAgentAsk(id), '已关闭 Agent 询问')
    },
    async saveFocusProject(input: Json & { id?: string | null }) {
      await this.simple({ map: 'busyFocusProjects', key: input.id || 'new' }, () => ipc.saveFocusProject(input), '焦点已保存')
    },
    async archiveFocusProject(id: string) {
      await this.simple({ map: 'busyFocusProjects', key: id }, () => ipc.archiveFocusProject(id), '焦点已归档')
    },
    async saveUserAssignment(input: Json & { id?: string | null }) {
      await this.simple({ map: 'busyAssignments', key: input.id || 'new' }, () => ipc.saveUserAssignment(input), '嘱托已保存')
    },
    async createAssignmentCandidate(input: Json, sourceUtterance: string) {
      await this.simple(
        { map: 'busyAssignments', key: 'candidate:new' },
        () => ipc.createAssignmentCandidate(input, sourceUtterance),
        '嘱托候选已提交',
      )
    },
    async parseAssignmentCandidate(utterance: string) {
      await this.simple({ map: 'busyAssignments', key: 'candidate:parse' }, () => ipc.parseAssignmentCandidate(utterance), '嘱托候选已解析')
    },
    async approveAssignmentCandidate(id: string) {
      await this.simple({ map: 'busyAssignments', key: `candidate:${id}` }, () => ipc.approveAssignmentCandidate(id), '嘱托已创建')
    },
    async rejectAssignmentCandidate(id: string) {
      await this.simple({ map: 'busyAssignments', key: `candidate:${id}` }, () => ipc.rejectAssignmentCandidate(id), '嘱托候选已忽略')
    },
    /** One store page of the pending assignment candidates, newest first; null as `readRuleCandidatePage`. */
    async readAssignmentCandidatePage(offset: number, limit: number): Promise<CandidatePageDto | null> {
      try {
        const page = await ipc.listCandidatePage({ kind: 'assignment', offset, limit })
        return page && Array.isArray(page.assignmentCandidates) && typeof page.total === 'number' ? page : null
      } catch (error) {
        this.failed(error)
        return null
      }
    },
    async reviewUserAssignment(id: string) {
      await this.simple({ map: 'busyAssignments', key: id }, () => ipc.reviewUserAssignment(id), '嘱托已检查')
    },
    async reportThreadLineFeedback(id: string, reason?: string) {
      await this.simple({ map: 'busyThreadLines', key: id }, () => ipc.reportThreadLineFeedback(id, reason), '已生成待审批的主线反馈候选')
    },
    async runManualScan() {
      await this.simple({ flag: 'scanBusy' }, () => ipc.runManualScan(), (text) => text)
    },
    async sendTestDelivery() {
      await this.simple({ flag: 'notifyBusy' }, () => ipc.sendTestDelivery(), (text) => text)
    },
    async retryNotification(id: string) {
      await this.simple({ map: 'busyNotifications', key: id }, () => ipc.retryNotification(id), (text) => text)
    },
    async toggleRule(id: string) {
      await this.simple({ map: 'busyRules', key: id }, () => ipc.toggleRule(id), '规则状态已更新')
    },
    async addRule(draft: Json) {
      return (await this.simple(null, () => ipc.addRule(draft), '规则已创建')) !== null
    },
    async importRules(drafts: Json[]) {
      return (await this.simple(null, () => ipc.importRules(drafts), (n) => `已导入 ${n} 条规则`)) !== null
    },
    async approveRuleCandidate(id: string, edited: Json | null = null) {
      return (await this.simple(null, () => ipc.approveRuleCandidate(id, edited), '规则候选已批准')) !== null
    },
    async rejectRuleCandidate(id: string) {
      return (await this.simple(null, () => ipc.rejectRuleCandidate(id), '规则候选已驳回')) !== null
    },
    /**
     * One store page of the pending rule candidates of one origin, newest first; null when it cannot be
     * read (a failure shows as a notice) or the shell has no such read.
     */
    async readRuleCandidatePage(origin: 'user' | 'system', offset: number, limit: number): Promise<CandidatePageDto | null> {
      try {
        const page = await ipc.listCandidatePage({ kind: 'rule', origin, offset, limit })
        return page && Array.isArray(page.ruleCandidates) && typeof page.total === 'number' ? page : null
      } catch (error) {
        this.failed(error)
        return null
      }
    },
    async addMemoryNote(draft: Json) {
      return (await this.simple(null, () => ipc.addMemoryNote(draft), '手动记忆已记录')) !== null
    },
    async approveMemoryCandidate(id: string) {
      return (await this.simple(null, () => ipc.approveMemoryCandidate(id), '已保存到记忆', { log: false })) !== null
    },
    async archiveMemoryItem(id: string) {
      return (await this.simple(null, () => ipc.archiveMemoryItem(id), '已归档该记忆', { log: false })) !== null
    },
    async rejectMemoryCandidate(id: string) {
      const r = await this.guarded(null, () => ipc.rejectMemoryCandidate(id), () => this.setNotice('已忽略这条建议'), { log: false })
      return r !== null
    },
    async saveSettings(input: Json) {
      // Until the cloud status is known, a save must not switch a running cloud channel off.
      const sent = this.cloudStep === 'unknown' && input.cloudOn === false && this.snapshot?.cloudOn === true
        ? { ...input, cloudOn: true }
        : input
      return (await this.simple({ flag: 'savingSettings' }, () => ipc.updateSettings(sent), '设置已保存')) !== null
    },
    async toggleChannel(id: string) {
      const guard = { map: 'busyChannels' as const, key: id }
      if (this.isGuarded(guard)) return
      this.mark(guard, true)
      this.error = null
      try {
        await ipc.toggleChannel(id)
        await this.hydrate()
        this.setNotice('通知通道已更新')
      } catch (error) {
        this.error = errorDisplayText(error)
        console.error(error)
      } finally {
        this.mark(guard, false)
      }
    },
    async parseRuleUtterance(utterance: string) {
      const r = await this.simple(null, () => ipc.parseRuleUtterance(utterance), '规则候选已生成')
      return r ? r.value : null
    },
    async syncMailbox(id: string) {
      const before = this.snapshot?.mailboxAccounts ?? []
      const r = await this.guarded({ map: 'busyMailboxes', key: id }, () => ipc.syncMailbox(id), async (res) => {
        await this.hydrate()
        if (res.ok) this.noticeAfterSync(`${res.mailboxEmail} 同步完成，新增 ${res.imported} 封`, before, [res])
        else this.setError(`${res.mailboxEmail}：${res.message}`)
      })
      return r !== null && (r.value?.ok ?? true)
    },
    async syncMailboxSince(id: string, since: string) {
      const r = await this.guarded({ map: 'busyMailboxes', key: id }, () => ipc.syncMailboxSince(id, since), async (res) => {
        await this.hydrate()
        if (res.ok) this.setNotice(`${res.mailboxEmail} 拉取 ${since} 起的历史邮件完成，新增 ${res.imported} 封`)
        else this.setError(`${res.mailboxEmail}：${res.message}`)
      })
      return r !== null && (r.value?.ok ?? true)
    },
    async refetchMailboxBodies(id: string) {
      const r = await this.guarded({ map: 'busyMailboxes', key: id }, () => ipc.refetchMailboxBodies(id), async (res) => {
        await this.hydrate()
        if (res.ok) this.setNotice(res.message)
        else this.setError(`${res.mailboxEmail}：${res.message}`)
      })
      return r !== null && (r.value?.ok ?? true)
    },
    /** A sync's notice, with how to get older mail after an account's first sync. */
    noticeAfterSync(text: string, before: MailboxAccountDto[], results: MailboxSyncDto[] = []) {
      const fetched = Object.fromEntries(results.filter((r) => r.ok).map((r) => [r.mailboxId, r.fetched]))
      const note = this.snapshot ? firstSyncNotice(before, this.snapshot, fetched) : null
      if (note === null) {
        if (text !== '') this.setNotice(text)
        return
      }
      this.setNotice(text === '' ? note : `${text}。${note}`)
      this.scheduleNoticeDismiss(FIRST_SYNC_NOTICE_MS)
    },
    async syncAllMailboxes() {
      let outcome = false
      const before = this.snapshot?.mailboxAccounts ?? []
      await this.guarded({ flag: 'syncBusy' }, () => ipc.syncAllMailboxes(), async (results) => {
        await this.hydrate()
        if (results.length === 0) {
          this.setNotice('没有可同步的邮箱账户')
          outcome = true
          return
        }
        const imported = results.reduce((sum, r) => sum + r.imported, 0)
        const failed = results.filter((r) => !r.ok)
        if (failed.length === results.length) {
          this.setError(results.map((r) => `${r.mailboxEmail}：${r.message}`).join('；'))
          return
        }
        this.noticeAfterSync(`同步完成，新增 ${imported} 封，${failed.length} 个邮箱需要处理配置`, before, results)
        outcome = failed.length === 0
      })
      return outcome
    },
    async processEventWithAi(id: string) {
      const r = await this.guarded({ map: 'busyEvents', key: id }, () => ipc.processEventWithAi(id), async () => {
        this.invalidateEventAiTrace(id)
        await this.refresh({ eventIds: [id] })
        await this.loadEventAiTrace(id, true)
        this.setNotice('邮件已交由 AI 处理')
      })
      return r !== null
    },
    async processUnprocessedWithAi() {
      const r = await this.guarded({ flag: 'aiProcessing' }, () => ipc.processUnprocessedWithAi(), async (count) => {
        this.eventTraceCache = {}
        await this.hydrate()
        const selected = this.selectedDecision
        if (selected?.aiProcessed) await this.loadEventAiTrace(selected.id, true)
        this.setNotice(count === 0 ? '没有待 AI 处理的邮件' : `AI 已处理 ${count} 封邮件`)
      })
      return r !== null
    },
    async refreshThreadLines() {
      await this.guarded({ flag: 'threadRefreshBusy' }, () => ipc.refreshThreadLines(), async (s) => {
        await this.hydrate()
        if (s.failedCount > 0) {
          this.setNotice(`主线刷新：成功 ${s.succeededCount} / 暂无主线 ${s.noThreadLineCount} / ${s.clusterTotal} 簇，失败 ${s.failedCount}`)
        } else if (s.clusterTotal === 0) {
          this.setNotice('主线刷新：暂无 ≥2 封同主题候选簇')
        } else {
          this.setNotice(`主线刷新：${s.succeededCount} 条主线已更新，${s.noThreadLineCount} 组暂无主线`)
        }
      })
    },
    async retryThreadLine(id: string) {
      await this.guarded({ map: 'busyThreadLines', key: id }, () => ipc.retryThreadLine(id), async (s) => {
        await this.hydrate()
        if (s.succeededCount > 0) this.setNotice('主线重试成功')
        else if (s.noThreadLineCount > 0) this.setNotice('这组邮件暂无可整理主线')
        else this.setNotice(`主线重试失败：${s.lastError || '稍后再试'}`)
      })
    },
    async runAiDiagnosticProbe() {
      let outcome = false
      await this.guarded({ flag: 'aiDiagnosticBusy' }, () => ipc.aiDiagnosticProbe(), async (r) => {
        await this.hydrate()
        const at = new Date().toISOString()
        if (r.ok) {
          this.aiProbeResult = { ok: true, text: `AI 链路可用：${tierLabel(r.tierUsed)} · ${r.modelUsed ?? ''}`, at }
          this.setNotice(this.aiProbeResult.text)
          outcome = true
        } else {
          this.aiProbeResult = { ok: false, text: `AI 链路不可用：${r.reason ?? ''}`, at }
          this.setError(this.aiProbeResult.text)
        }
      })
      return outcome
    },

    // ---- file exports -----------------------------------------------------------------------
    async exportAuditJsonl() {
      // The snapshot holds only the newest entries; the export asks the back end for all of them.
      let entries: AuditEntryDto[]
      try {
        entries = await ipc.listAudit()
      } catch (error) {
        this.failed(error)
        return
      }
      const text = entries.map((e) => JSON.stringify(e)).join('\n') + '\n'
      downloadText(`pellora-audit-${fileStamp()}-${entries.length}-entries.jsonl`, 'application/jsonl;charset=utf-8', text)
      this.setNotice(`已导出 ${entries.length} 条审计日志`)
    },
    exportConfig() {
      const s = this.snapshot
      if (!s) return
      const body = {
        exportedAt: new Date().toISOString(),
        version: s.version,
        settings: s.settings,
        cloudOn: s.cloudOn,
        channels: s.channels,
        ruleGroups: s.ruleGroups,
      }
      downloadText(`pellora-config-${fileStamp()}.json`, 'application/json;charset=utf-8', JSON.stringify(body, null, 2))
      this.setNotice('配置已导出，API 密钥仅包含掩码')
    },
    async exportDashboardCsv(range: string) {
      this.error = null
      try {
        // demo mode answers with no text at all: the file is then empty rather than "undefined"
        const text = (await ipc.exportDashboardCsv(range)) ?? ''
        downloadText(`pellora-dashboard-${fileStamp()}.csv`, 'text/csv;charset=utf-8', `\uFEFF${text}`)
        this.setNotice('价值看板已导出')
      } catch (error) {
        this.failed(error)
      }
    },

    // ---- chat -------------------------------------------------------------------------------
    async runChat(command: () => Promise<ChatMessageResponseDto>, placeholder: ChatTurnDto | null) {
      if (this.chatSending) return
      this.chatSending = true
      this.error = null
      const before = [...this.chatTurns]
      if (placeholder) this.chatTurns.push(placeholder)
      try {
        const reply = await command()
        this.viewedChatSessionId = reply.session.id
        // The transcript is the truth; a turn already on screen (streamed while the request ran) keeps
        // its object, and the sessions and turns are not read again.
        const shown = new Map(this.chatTurns.map((t) => [t.id, t]))
        const had = new Set(before.map((t) => t.id))
        this.chatTurns = reply.turns.map((t) => {
          const old = shown.get(t.id)
          return old && JSON.stringify(old) === JSON.stringify(t) ? old : t
        })
        this.noteChatSession(reply.session)
        // What a tool of this answer changed is read again: the mails it names and the bounded snapshot.
        const touched = chatToolChanges(reply.turns.filter((t) => !had.has(t.id)))
        if (touched) await this.refresh(touched)
      } catch (error) {
        this.chatTurns = before
        this.failed(error)
      } finally {
        this.chatSending = false
      }
    },
    /** A chat answer's session, put in the list and made the active one without reading either again. */
    noteChatSession(session: ChatSessionDto) {
      const index = this.chatSessions.findIndex((s) => s.id === session.id)
      if (index >= 0) this.chatSessions[index] = session
      else this.chatSessions.unshift(session)
      if (this.snapshot && session.status === 'active') this.snapshot.activeChatSession = session
    },
    async sendChatMessage(request: ChatMessageRequestDto) {
      if (this.chatSending) return
      const last = this.chatTurns[this.chatTurns.length - 1]
      const now = Date.now()
      const placeholder: ChatTurnDto = {
        id: `pending-${now}`,
        sessionId: request.sessionId ?? 'pending',
        seq: last ? last.seq + 1 : 1,
        role: 'user',
        content: { kind: 'user_text', value: { text: request.text } },
        originRunId: null,
        cost: null,
        createdAt: new Date(now).toISOString(),
      }
      await this.runChat(() => ipc.sendChatMessage(request), placeholder)
    },
    async respondChatConfirmation(request: ChatConfirmationRequestDto) {
      await this.runChat(() => ipc.respondChatConfirmation(request), null)
    },
    async runChatSuggestedAction(request: ChatSuggestedActionRequestDto) {
      await this.runChat(() => ipc.runChatSuggestedAction(request), null)
    },
    async loadChatSession(sessionId: string) {
      this.error = null
      this.viewedChatSessionId = sessionId
      try {
        this.chatTurns = await ipc.listChatTurns(sessionId)
      } catch (error) {
        this.failed(error)
      }
    },
    async archiveActiveChatSession() {
      if (this.chatSending) return
      this.chatSending = true
      try {
        await ipc.archiveActiveChatSession()
        this.viewedChatSessionId = null
        this.chatTurns = []
        await this.hydrate()
      } catch (error) {
        this.failed(error)
      } finally {
        this.chatSending = false
      }
    },

    // ---- feedback ---------------------------------------------------------------------------
    async openFeedbackCompose(context: FeedbackComposeContext = {}) {
      if (!this.snapshot) await this.hydrate()
      const snapshot = this.snapshot
      if (!snapshot) {
        this.setError('应用状态还没准备好，暂时无法生成反馈草稿')
        return
      }
      const subject = feedbackSubject(context)
      const bodyText = feedbackBody(context, snapshot.version, new Date().toISOString())
      const account = snapshot.mailboxAccounts.find((a) => a.status === 'connected' && (a.smtpHost ?? '').trim() !== '')
      if (!account) {
        this.feedbackFallback = {
          email: FEEDBACK_EMAIL,
          subject,
          bodyText,
          diagnostic:
            '当前没有已连接且配置了 SMTP 的邮箱账户，无法直接发送。你可以复制下面的内容用任意邮箱发给我们，或点「去添加可发送的邮箱」配置后回到这里直接发送。',
        }
        this.setNotice('已生成反馈内容，请复制后用可用邮箱发送')
        return
      }
      this.composeSaving = true
      try {
        const draft = await ipc.saveOutgoingDraft({
          id: null,
          mailboxId: account.id,
          sourceEventId: null,
          sourceRunId: context.threadLine?.sourceRunId ?? null,
          sourceAssignmentId: null,
          subject,
          bodyText,
          bodyHtml: null,
          recipientsTo: [FEEDBACK_EMAIL],
          recipientsCc: [],
          recipientsBcc: [],
          inReplyTo: null,
          references: [],
          language: (snapshot.settings?.languagePreference as string | null | undefined) || 'zh-CN',
          attachments: [],
        })
        this.composeDraft = draft
        this.composeEditor = editorFrom(draft)
        this.feedbackFallback = null
        await this.hydrate()
        this.setNotice('反馈草稿已生成，请审阅后再发送')
      } catch (error) {
        const text = errorDisplayText(error)
        this.feedbackFallback = {
          email: FEEDBACK_EMAIL,
          subject,
          bodyText,
          diagnostic: `无法保存反馈草稿：${text}。你可以复制下面的内容，用任意邮箱发给我们。`,
        }
        this.setError(`生成反馈草稿失败：${text}`)
      } finally {
        this.composeSaving = false
      }
    },
    closeFeedbackFallback() {
      this.feedbackFallback = null
    },

    // ---- cloud ------------------------------------------------------------------------------
    async loadCloudStatus() {
      if (this.cloudLoading) return
      this.cloudLoading = true
      if (!this.cloudSigningIn) this.cloudError = ''
      try {
        const status = await cloudApi.status()
        this.cloudStatus = status
        // A browser sign-in still waiting owns the step, the pending link and the error line.
        if (this.cloudSigningIn) return
        if (!status?.featureCompiled || !status.enabled) {
          this.cloudStep = 'unavailable'
          this.cloudMe = null
          return
        }
        try {
          await cloudApi.refresh()
        } catch {
          // no stored refresh token simply means nobody is signed in
        }
        try {
          this.cloudMe = await cloudApi.me()
          this.cloudStep = 'connected'
        } catch {
          this.cloudMe = null
          this.cloudStep = 'idle'
          return
        }
        await this.hydrate()
      } catch (error) {
        if (this.cloudSigningIn) return
        this.cloudError = errorDisplayText(error)
        this.cloudStep = 'error'
      } finally {
        this.cloudLoading = false
      }
    },
    async startCloudChannel() {
      if (!this.cloudStatus?.enabled || this.cloudSigningIn || this.cloudStep === 'authorizing') return
      this.cloudSigningIn = true
      try {
        await this.runCloudSignIn()
      } finally {
        this.cloudSigningIn = false
      }
    },
    async runCloudSignIn() {
      this.cloudError = ''
      this.cloudStep = 'authorizing'
      let session
      try {
        session = await cloudApi.startPkce()
      } catch (error) {
        this.cloudError = `获取授权码失败：${errorDisplayText(error)}`
        this.cloudStep = 'error'
        return
      }
      this.cloudPending = {
        deviceCode: '',
        userCode: '',
        verificationUri: session.authorizeUrl,
        verificationUriComplete: session.authorizeUrl,
        intervalSecs: 0,
        expiresInSecs: PKCE_DEADLINE_SECS,
      }
      try {
        await cloudApi.openExternalUrl(session.authorizeUrl)
      } catch (error) {
        this.cloudError = `自动打开浏览器失败，请手动复制链接：${errorDisplayText(error)}`
      }
      try {
        await cloudApi.waitPkce(session.sessionId, PKCE_DEADLINE_SECS)
      } catch (error) {
        this.cloudError = `等待浏览器授权超时或失败：${errorDisplayText(error)}`
        this.cloudStep = 'error'
        this.cloudPending = null
        return
      }
      this.cloudPending = null
      try {
        this.cloudMe = await cloudApi.me()
      } catch (error) {
        this.cloudError = `读取Tovarine账号资料失败：${errorDisplayText(error)}`
        this.cloudStep = 'error'
        return
      }
      try {
        await cloudApi.registerDevice('Pellora桌面端', webviewPlatform(), this.snapshot?.version || '0.0.0')
      } catch (error) {
        this.cloudError = `设备登记失败（已登录但暂时无法同步）：${errorDisplayText(error)}`
      }
      this.cloudStep = 'connected'
      try {
        await this.hydrate()
      } catch (error) {
        console.error('hydrate after sign-in failed', error)
      }
      void this.runCloudSync()
      this.setNotice('Tovarine云账号已登录')
    },
    async manualReopenCloudVerification() {
      const pending = this.cloudPending
      if (!pending) return
      try {
        await cloudApi.openExternalUrl(pending.verificationUriComplete || pending.verificationUri)
      } catch (error) {
        this.cloudError = `打开浏览器失败，请手动复制下面的链接：${errorDisplayText(error)}`
      }
    },
    async disconnectCloud() {
      this.cloudError = ''
      if (this.snapshot?.cloudOn) {
        try {
          await ipc.setCloudOn(false)
          await this.hydrate()
        } catch (error) {
          this.cloudError = errorDisplayText(error)
        }
      }
      // Disconnecting signs out: the stored tokens are forgotten, so the next status read does not sign
      // the user in again without being asked. Outside the desktop program there is nothing to forget.
      try {
        await cloudApi.signOut()
      } catch (error) {
        const text = errorDisplayText(error)
        if (text !== NO_CLOUD_ERROR) this.cloudError = this.cloudError || text
      }
      this.cloudMe = null
      this.cloudPending = null
      this.cloudStep = 'idle'
      this.setNotice('已断开本地云通道')
    },
    async toggleCloud() {
      if (!this.snapshot || this.cloudBusy) return
      if (!this.cloudCanToggle) {
        this.setError('请先登录Tovarine云账号后再开启云通道')
        return
      }
      const next = !this.snapshot.cloudOn
      this.cloudBusy = true
      this.error = null
      try {
        await ipc.setCloudOn(next)
        await this.hydrate()
        this.setNotice(next ? 'Pelcove云通道已开启' : 'Pelcove云通道已关闭')
      } catch (error) {
        this.error = errorDisplayText(error)
      } finally {
        this.cloudBusy = false
      }
    },
    async runCloudSync() {
      if (this.cloudSyncing || this.cloudStep !== 'connected') return
      this.cloudSyncing = true
      try {
        this.cloudSyncReport = await cloudApi.syncNow([...this.cloudSyncKinds])
      } catch (error) {
        this.cloudSyncReport = {
          state: 'disconnected',
          kinds: [],
          lastSyncedMs: this.cloudSyncReport?.lastSyncedMs ?? null,
          error: errorDisplayText(error),
        }
      } finally {
        this.cloudSyncing = false
      }
    },
    async loadCloudSyncStatus() {
      if (this.cloudStep !== 'connected') return
      try {
        this.cloudSyncReport = await cloudApi.syncStatus()
      } catch {
        // the previous report stays
      }
    },
    setCloudSyncKind(kind: CloudSyncKind, on: boolean) {
      const kinds = this.cloudSyncKinds.filter((k) => k !== kind)
      if (on) {
        const index = this.cloudSyncKinds.indexOf(kind)
        if (index >= 0) kinds.splice(index, 0, kind)
        else kinds.push(kind)
      }
      this.cloudSyncKinds = kinds
      try {
        storage()?.setItem(CLOUD_SYNC_KINDS_KEY, JSON.stringify(kinds))
      } catch {
        // the choice still holds until the page ends
      }
    },
    // ---- one mail's full row ------------------------------------------------------------------
    /** Whether a row came without its body: the snapshot carries bodies of the newest mails only. */
    needsFullDecision(row: DecisionRowDto | null): boolean {
      if (!row) return false
      return row.bodyText === null && row.bodyHtml === null && !this.fullDecisions[row.id]
    },
    async loadFullDecision(id: string) {
      if (this.fullDecisionLoading[id] || this.fullDecisions[id]) return
      this.fullDecisionLoading[id] = true
      delete this.fullDecisionErrors[id]
      try {
        const row = plainRow(await ipc.getDecision(id))
        if (row) this.fullDecisions[id] = row
        else this.fullDecisionErrors[id] = '找不到这封邮件'
      } catch (error) {
        this.fullDecisionErrors[id] = errorDisplayText(error)
      } finally {
        delete this.fullDecisionLoading[id]
      }
    },

    // ---- compose ------------------------------------------------------------------------------
    composeLanguage(): string {
      return fallbackLanguage(this.snapshot?.settings)
    },
    openCompose() {
      const accounts = this.snapshot?.mailboxAccounts ?? []
      const mailbox = accounts.find((a) => a.status === 'connected') ?? accounts[0]
      if (!mailbox) {
        this.screen = 'accounts'
        this.setError('请先在邮箱账户中添加一个邮箱后再写信')
        return
      }
      this.composeDraft = null
      this.composeEditor = blankEditor(mailbox.id, this.composeLanguage())
    },
    openDraftForEdit(id: string) {
      const message = (this.snapshot?.outgoingMessages ?? []).find((m) => m.id === id)
      if (!message) {
        this.setError('找不到该草稿')
        return
      }
      this.composeDraft = message
      this.composeEditor = editorFromMessage(message, this.composeLanguage())
    },
    async openReplyCompose(eventId: string, autoGenerate?: boolean) {
      const row = this.decisionById(eventId)
      if (!row) {
        this.setError('找不到要回复的邮件')
        return
      }
      const mailbox = (this.snapshot?.mailboxAccounts ?? []).find((a) => a.id === row.mailboxId)
      if (!mailbox) {
        this.setError('找不到该邮件对应的邮箱账户')
        return
      }
      const draftNow = autoGenerate ?? Boolean(this.snapshot?.settings?.autoGenerateOnReply)
      this.composeDraft = null
      this.composeEditor = {
        ...blankEditor(mailbox.id, this.composeLanguage()),
        sourceEventId: row.id,
        subject: replySubject(row.subject),
        recipientsTo: row.from,
      }
      if (draftNow) await this.generateReplyDraft({ eventId: row.id, instructions: null })
    },
    closeCompose() {
      this.composeDraft = null
      this.composeEditor = null
      this.composeGenerating = false
      this.composeSaving = false
      this.composeSending = false
    },
    async generateReplyDraft(request: { eventId: string; instructions: string | null; language?: string | null }) {
      const editor = this.composeEditor
      if (!editor) return
      this.composeGenerating = true
      editor.errorMessage = null
      editor.needsBodyAuthorization = false
      try {
        const draft = await ipc.generateReplyDraft({ eventId: request.eventId, instructions: request.instructions, language: request.language ?? null })
        if (!draft) return
        const language = editor.language
        this.composeDraft = draft
        this.composeEditor = { ...editorFromMessage(draft, language), language: draft.language || language, aiGenerated: true }
        this.setNotice('AI 起草完成，请审阅后再发送')
      } catch (error) {
        const text = errorDisplayText(error)
        const current = this.composeEditor
        if (text.includes('body_authorization_required')) {
          if (current) {
            current.needsBodyAuthorization = true
            current.errorMessage = '这封邮件的正文还没下载到本地，AI 暂时读不到。点下方按钮授权读取后即可起草。'
          }
        } else {
          if (current) current.errorMessage = text
          this.setError(`AI 起草失败：${text}`)
        }
      } finally {
        this.composeGenerating = false
      }
    },
    async authorizeBodyAndRetry() {
      const editor = this.composeEditor
      const eventId = editor?.sourceEventId
      if (!editor || !eventId) return
      this.composeGenerating = true
      editor.errorMessage = null
      let found: boolean
      try {
        found = await ipc.revealEventBody(eventId)
      } catch (error) {
        editor.errorMessage = `读取正文失败：${errorDisplayText(error)}`
        this.composeGenerating = false
        return
      }
      editor.needsBodyAuthorization = false
      this.composeGenerating = false
      if (!found) {
        editor.errorMessage = '这封邮件没有可读取的正文内容，请直接手动撰写回复。'
        return
      }
      await this.generateReplyDraft({ eventId, instructions: null })
    },
    async saveOutgoingDraft(): Promise<OutgoingMessageDto | null> {
      const editor = this.composeEditor
      if (!editor) return null
      const input = draftInput(editor)
      this.composeSaving = true
      try {
        const stored = await ipc.saveOutgoingDraft(input)
        if (stored) {
          this.composeDraft = stored
          if (this.composeEditor) this.composeEditor.id = stored.id
        }
        await this.hydrate()
        this.setNotice('草稿已保存')
        return stored ?? null
      } catch (error) {
        const text = errorDisplayText(error)
        if (this.composeEditor) this.composeEditor.errorMessage = text
        this.setError(`保存草稿失败：${text}`)
        return null
      } finally {
        this.composeSaving = false
      }
    },
    async sendOutgoingDraft(): Promise<boolean> {
      const saved = await this.saveOutgoingDraft()
      if (!saved) return false
      this.composeSending = true
      try {
        const sent = await ipc.sendOutgoingMessage(saved.id)
        if (sent) this.composeDraft = sent
        const notice = sent?.sentArchiveStatus === 'failed' ? '邮件已发送，但 Sent 归档失败；可在审计里查看原因' : '邮件已发送'
        await this.hydrate()
        this.setNotice(notice)
        this.closeCompose()
        return true
      } catch (error) {
        const text = errorDisplayText(error)
        if (this.composeEditor) this.composeEditor.errorMessage = text
        await this.hydrate()
        const stored = (this.snapshot?.outgoingMessages ?? []).find((m) => m.id === saved.id)
        if (stored) this.composeDraft = stored
        this.setError(`发送失败：${text}`)
        return false
      } finally {
        this.composeSending = false
      }
    },
    async deleteOutgoingDraft(id: string) {
      try {
        await ipc.deleteOutgoingMessage(id)
        if (this.composeEditor?.id === id) this.closeCompose()
        await this.hydrate()
        this.setNotice('草稿已删除')
      } catch (error) {
        this.failed(error)
      }
    },
  },
})

function webviewPlatform(): string {
  const nav = typeof navigator === 'undefined' ? null : (navigator as Navigator & { userAgentData?: { platform?: string } })
  return nav?.userAgentData?.platform || nav?.platform || 'desktop'
}
