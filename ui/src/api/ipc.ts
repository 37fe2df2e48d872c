// The command client: one function per application command. No state, no cache, no retry.
import { hasBridge } from './bridge/host'
import { loadCore, loadEvent, loadOnce } from './bridge/load'
import type {
  AiDiagnosticProbeDto,
  AiProgressDto,
  AiRuntimeStatusDto,
  AppSnapshot,
  AuditEntryDto,
  AuditPageDto,
  AuditPageQuery,
  CandidatePageDto,
  CandidatePageQuery,
  ChannelDto,
  ChatConfirmationRequestDto,
  ChatMessageRequestDto,
  ChatMessageResponseDto,
  ChatSessionDto,
  ChatSuggestedActionRequestDto,
  ChatTurnDto,
  DecisionItemHistoryQuery,
  DecisionItemHistoryPageDto,
  DecisionItemPageQuery,
  DecisionPageQuery,
  DecisionRowPageDto,
  DecisionRowDto,
  Json,
  MailboxAccountDto,
  MailboxSyncDto,
  NotifyHistoryPageDto,
  NotifyHistoryPageQuery,
  OutgoingDraftInputDto,
  OutgoingMessageDto,
  RecentHarnessRunDto,
  RefetchSummaryDto,
  SettingsDto,
  SyncProgressDto,
  ThreadLineDto,
  ThreadLinePageDto,
  ThreadLinePageQuery,
  ThreadRefreshSummaryDto,
} from './types'

export const SYNC_PROGRESS_EVENT = 'sync_progress'
export const AI_PROGRESS_EVENT = 'ai_progress'
export const CHAT_TURN_EVENT = 'chat_turn'
export const BUBBLE_SHOW_EVENT = 'bubble_show'
export const BUBBLE_DISMISS_EVENT = 'bubble_dismiss'
export const BUBBLE_FOCUS_EVENT = 'bubble_focus_event'
export const BUBBLE_FOCUS_ASK_EVENT = 'bubble_focus_ask'
/** The shell's word that the user clicked a web link in a frame of the page ({ url }); the page opens it. */
export const LINK_OPEN_EVENT = 'link_open'
/** The link under the pointer ({ url }, "" when none), for the status line. */
export const LINK_HOVER_EVENT = 'link_hover'

export const NO_BRIDGE_ERROR = '真实后端仅在 Pellora 桌面端内可用：请用 scripts/run 启动桌面程序，或在地址后加 ?mock=1 查看演示数据。'

export type Unsubscribe = () => void

/** Where an ask was answered: the sentinel's list in the main window, or the bubble window. */
export type AnsweredVia = 'sentinel_list' | 'bubble'

const loadDemo = loadOnce(() => import('./mockIpc'))

export async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (hasBridge()) {
    const { invoke } = await loadCore()
    return invoke<T>(cmd, args)
  }
  const demo = await loadDemo()
  if (demo.isMockMode()) return (await demo.mockInvoke(cmd, args)) as T
  throw new Error(NO_BRIDGE_ERROR)
}

async function subscribe<T>(name: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  if (!hasBridge()) return () => {}
  const { listen } = await loadEvent()
  return listen<T>(name, handler)
}

export const ipc = {
  snapshot: () => call<AppSnapshot>('cmd_snapshot'),
  firstScanSummary: () => call<Json>('cmd_first_scan_summary'),
  setCloudOn: (value: boolean) => call<boolean>('cmd_set_cloud_on', { value }),
  runManualScan: () => call<string>('cmd_run_manual_scan'),
  sendTestDelivery: () => call<string>('cmd_send_test_delivery'),
  toggleChannel: (id: string) => call<boolean>('cmd_toggle_channel', { id }),
  retryNotification: (id: string) => call<string>('cmd_retry_notification', { id }),
  bubbleAction: (bubbleId: string, action: string) => call<null>('cmd_bubble_action', { bubbleId, action }),
  bubbleFocusEvent: (bubbleId: string, eventId: string) => call<null>('cmd_bubble_focus_event', { bubbleId, eventId }),
  bubbleOpenAsk: (bubbleId: string, askId: string) => call<null>('cmd_bubble_open_ask', { bubbleId, askId }),
  setBubbleWindowState: (visible: boolean, height: number, stackCount: number) =>
    call<null>('cmd_set_bubble_window_state', { visible, height: Math.max(1, Math.ceil(height)), stackCount }),
  listNotificationEvents: (eventId: string) => call<Json[]>('cmd_list_notification_events', { eventId }),
  listPendingMemoryCandidates: () => call<Json[]>('cmd_list_pending_memory_candidates'),
  approveMemoryCandidate: (candidateId: string) => call<null>('cmd_approve_memory_candidate', { candidateId }),
  rejectMemoryCandidate: (candidateId: string) => call<null>('cmd_reject_memory_candidate', { candidateId }),
  archiveMemoryItem: (id: string) => call<null>('cmd_archive_memory_item', { id }),
  listThreadLines: () => call<ThreadLineDto[]>('cmd_list_thread_lines'),
  listDecisionItems: () => call<Json[]>('cmd_list_decision_items'),
  listDecisionItemsHistory: (query: Partial<DecisionItemHistoryQuery> = {}) =>
    call<Json>('cmd_list_decision_items_history', {
      query: {
        statuses: query.statuses ?? [],
        search: query.search ?? '',
        offset: query.offset ?? 0,
        limit: query.limit ?? 0,
        ...(query.afterId ? { afterId: query.afterId } : {}),
      },
    }),
  listDecisionItemPage: (query: Partial<DecisionItemPageQuery> = {}) =>
    call<DecisionItemHistoryPageDto>('cmd_list_decision_item_page', {
      query: {
        urgency: query.urgency ?? 'all',
        search: query.search ?? '',
        offset: query.offset ?? 0,
        limit: query.limit ?? 0,
        ...(query.focusId ? { focusId: query.focusId } : {}),
        ...(query.afterId ? { afterId: query.afterId } : {}),
      },
    }),
  listThreadLinePage: (query: Partial<ThreadLinePageQuery> = {}) =>
    call<ThreadLinePageDto>('cmd_list_thread_line_page', {
      query: {
        focusId: query.focusId ?? '',
        search: query.search ?? '',
        offset: query.offset ?? 0,
        limit: query.limit ?? 0,
        ...(query.afterUpdatedAt && query.afterId ? { afterUpdatedAt: query.afterUpdatedAt, afterId: query.afterId } : {}),
      },
    }),
  resolveDecisionItem: (id: string) => call<Json>('cmd_resolve_decision_item', { id }),
  dismissDecisionItem: (id: string) => call<Json>('cmd_dismiss_decision_item', { id }),
  refreshThreadLines: () => call<ThreadRefreshSummaryDto>('cmd_refresh_thread_lines'),
  retryThreadLine: (id: string) => call<ThreadRefreshSummaryDto>('cmd_retry_thread_line', { id }),
  reportThreadLineFeedback: (id: string, reason?: string) =>
    call<Json>('cmd_report_thread_line_feedback', reason === undefined ? { id } : { id, reason }),
  addMailboxAccount: (draft: Json) => call<MailboxAccountDto>('cmd_add_mailbox_account', { draft }),
  updateMailboxAccount: (input: Json) => call<MailboxAccountDto>('cmd_update_mailbox_account', { input }),
  deleteMailboxAccount: (id: string) => call<number>('cmd_delete_mailbox_account', { id }),
  clearMailboxCache: (id: string) => call<number>('cmd_clear_mailbox_cache', { id }),
  syncMailbox: (id: string) => call<MailboxSyncDto>('cmd_sync_mailbox_account', { id }),
  syncAllMailboxes: () => call<MailboxSyncDto[]>('cmd_sync_all_mailboxes'),
  syncMailboxSince: (id: string, since: string) => call<MailboxSyncDto>('cmd_sync_mailbox_since', { id, since }),
  refetchMailboxBodies: (id: string) => call<RefetchSummaryDto>('cmd_refetch_mailbox_bodies', { id }),
  fetchAttachment: (eventId: string, partPath: string) => call<Json>('cmd_fetch_attachment', { eventId, partPath }),
  saveAttachment: (eventId: string, partPath: string, suggestedFilename: string) =>
    call<string | null>('cmd_save_attachment', { eventId, partPath, suggestedFilename }),
  processEventWithAi: (id: string) => call<boolean>('cmd_process_event_with_ai', { id }),
  processUnprocessedWithAi: () => call<number>('cmd_process_unprocessed_with_ai'),
  aiRuntimeStatus: () => call<AiRuntimeStatusDto>('cmd_ai_runtime_status'),
  aiDiagnosticProbe: () => call<AiDiagnosticProbeDto>('cmd_ai_diagnostic_probe'),
  listRecentHarnessRuns: (limit = 20) => call<RecentHarnessRunDto[]>('cmd_list_recent_harness_runs', { limit }),
  eventHarnessRuns: (eventId: string) => call<RecentHarnessRunDto[]>('cmd_event_harness_runs', { eventId }),
  toggleMailboxAccount: (id: string) => call<MailboxAccountDto>('cmd_toggle_mailbox_account', { id }),
  toggleTodo: (id: string) => call<boolean>('cmd_toggle_todo', { id }),
  toggleRule: (id: string) => call<boolean>('cmd_toggle_rule', { id }),
  addRule: (draft: Json) => call<Json>('cmd_add_rule', { draft }),
  importRules: (drafts: Json[]) => call<number>('cmd_import_rules', { drafts }),
  parseRuleUtterance: (utterance: string) => call<Json>('cmd_parse_rule_utterance', { utterance }),
  approveRuleCandidate: (id: string, edited: Json | null = null) =>
    call<Json>('cmd_approve_rule_candidate', { id, edited }),
  rejectRuleCandidate: (id: string) => call<Json>('cmd_reject_rule_candidate', { id }),
  listCandidatePage: (query: Partial<CandidatePageQuery> = {}) =>
    call<CandidatePageDto>('cmd_list_candidate_page', {
      query: {
        kind: query.kind ?? 'rule',
        status: query.status ?? '',
        origin: query.origin ?? '',
        offset: query.offset ?? 0,
        limit: query.limit ?? 0,
        ...(query.afterId ? { afterId: query.afterId } : {}),
      },
    }),
  addMemoryNote: (draft: Json) => call<string>('cmd_add_memory_note', { draft }),
  listDecisions: (filter: string | null = null) => call<DecisionRowDto[]>('cmd_list_decisions', { filter }),
  /** One mail's row; `bodyBytes` cuts each body to that many bytes (0: none, for a re-read of what changed). */
  getDecision: (id: string, bodyBytes: number | null = null) =>
    call<DecisionRowDto | null>('cmd_get_decision', bodyBytes === null ? { id } : { id, bodyBytes }),
  listDecisionPage: (query: Partial<DecisionPageQuery> = {}) =>
    call<DecisionRowPageDto>('cmd_list_decision_page', {
      query: {
        filter: query.filter ?? 'all',
        mailboxId: query.mailboxId ?? null,
        search: query.search ?? '',
        offset: query.offset ?? 0,
        limit: query.limit ?? 0,
        ...(query.afterId ? { afterId: query.afterId } : {}),
      },
    }),
  listRuleGroups: () => call<Json[]>('cmd_list_rule_groups'),
  listAudit: () => call<AuditEntryDto[]>('cmd_list_audit'),
  listAuditPage: (query: AuditPageQuery) => call<AuditPageDto>('cmd_list_audit_page', { query }),
  listNotifyHistoryPage: (query: Partial<NotifyHistoryPageQuery> = {}) =>
    call<NotifyHistoryPageDto | null>('cmd_list_notify_history_page', {
      query: {
        status: query.status ?? '',
        limit: query.limit ?? 0,
        ...(query.afterScheduledAt && query.afterId ? { afterScheduledAt: query.afterScheduledAt, afterId: query.afterId } : {}),
      },
    }),
  listChannels: () => call<ChannelDto[]>('cmd_list_channels'),
  /** The dashboard's CSV written where the user picks: its path, or null when the dialog was cancelled. */
  saveDashboardCsv: (range: string, suggestedFilename: string) =>
    call<string | null>('cmd_save_dashboard_csv', { range, suggestedFilename }),
  settings: () => call<SettingsDto>('cmd_settings'),
  updateSettings: (input: Json) => call<SettingsDto>('cmd_update_settings', { input }),
  getDashboardOverview: () => call<Json>('cmd_get_dashboard_overview'),
  getDashboardTrend: (metricId: string, range: string) => call<Json[]>('cmd_get_dashboard_trend', { metricId, range }),
  getDashboardBreakdown: (metricId: string, range: string, dimension: string) =>
    call<Json[]>('cmd_get_dashboard_breakdown', { metricId, range, dimension }),
  exportDashboardCsv: (range: string) => call<string>('cmd_export_dashboard_csv', { range }),
  generateReplyDraft: (request: Json) => call<OutgoingMessageDto>('cmd_generate_reply_draft', { request }),
  revealEventBody: (eventId: string) => call<boolean>('cmd_reveal_event_body', { eventId }),
  saveOutgoingDraft: (input: OutgoingDraftInputDto) => call<OutgoingMessageDto>('cmd_save_outgoing_draft', { input }),
  sendOutgoingMessage: (id: string) => call<OutgoingMessageDto>('cmd_send_outgoing_message', { id }),
  listOutgoingMessages: (filter: string | null = null) =>
    call<OutgoingMessageDto[]>('cmd_list_outgoing_messages', { filter }),
  getOutgoingMessage: (id: string) => call<OutgoingMessageDto | null>('cmd_get_outgoing_message', { id }),
  deleteOutgoingMessage: (id: string) => call<null>('cmd_delete_outgoing_message', { id }),
  listFocusProjects: () => call<Json[]>('cmd_list_focus_projects'),
  saveFocusProject: (input: Json) => call<Json>('cmd_save_focus_project', { input }),
  archiveFocusProject: (id: string) => call<Json>('cmd_archive_focus_project', { id }),
  listAgentAsks: () => call<Json[]>('cmd_list_agent_asks'),
  answerAgentAsk: (id: string, optionKey: string, note: string | null = null, answeredVia: AnsweredVia = 'sentinel_list') =>
    call<Json>('cmd_answer_agent_ask', { id, optionKey, note, answeredVia }),
  dismissAgentAsk: (id: string) => call<Json>('cmd_dismiss_agent_ask', { id }),
  listUserAssignments: () => call<Json[]>('cmd_list_user_assignments'),
  listAssignmentCandidates: () => call<Json[]>('cmd_list_assignment_candidates'),
  createAssignmentCandidate: (input: Json, sourceUtterance: string) =>
    call<Json>('cmd_create_assignment_candidate', { input, sourceUtterance }),
  parseAssignmentCandidate: (utterance: string) => call<Json>('cmd_parse_assignment_candidate', { utterance }),
  approveAssignmentCandidate: (id: string) => call<Json>('cmd_approve_assignment_candidate', { id }),
  rejectAssignmentCandidate: (id: string) => call<Json>('cmd_reject_assignment_candidate', { id }),
  saveUserAssignment: (input: Json) => call<Json>('cmd_save_user_assignment', { input }),
  reviewUserAssignment: (id: string) => call<Json>('cmd_review_user_assignment', { id }),
  activeChatSession: () => call<ChatSessionDto | null>('cmd_active_chat_session'),
  listChatSessions: () => call<ChatSessionDto[]>('cmd_list_chat_sessions'),
  archiveActiveChatSession: () => call<ChatSessionDto | null>('cmd_archive_active_chat_session'),
  listChatTurns: (sessionId: string) => call<ChatTurnDto[]>('cmd_list_chat_turns', { sessionId }),
  sendChatMessage: (request: ChatMessageRequestDto) =>
    call<ChatMessageResponseDto>('cmd_send_chat_message', { request }),
  respondChatConfirmation: (request: ChatConfirmationRequestDto) =>
    call<ChatMessageResponseDto>('cmd_respond_chat_confirmation', { request }),
  runChatSuggestedAction: (request: ChatSuggestedActionRequestDto) =>
    call<ChatMessageResponseDto>('cmd_run_chat_suggested_action', { request }),

  onSyncProgress: (handler: (payload: SyncProgressDto) => void) => subscribe(SYNC_PROGRESS_EVENT, handler),
  onAiProgress: (handler: (payload: AiProgressDto) => void) => subscribe(AI_PROGRESS_EVENT, handler),
  onChatTurn: (handler: (payload: ChatTurnDto) => void) => subscribe(CHAT_TURN_EVENT, handler),
  onLinkOpen: (handler: (payload: { url?: unknown }) => void) => subscribe(LINK_OPEN_EVENT, handler),
  onLinkHover: (handler: (payload: { url?: unknown }) => void) => subscribe(LINK_HOVER_EVENT, handler),
  openExternalUrl: (url: string) => call<null>('cmd_open_external_url', { url }),
}

/** The one command the frame invokes directly. */
export const openDevtools = () => call<null>('cmd_open_devtools')
