// Demo mode for an ordinary browser: answers a fixed set of commands from an in-page data set.
// Never consulted inside the desktop shell. Nothing is stored; a reload starts afresh.
import { threadLinePage, auditPage, candidatePage, demoAssignmentCandidates, demoRuleCandidates, SNAPSHOT_CANDIDATES, demoAuditEntries, SNAPSHOT_AUDIT_ENTRIES, decisionItemPage, decisionPage, indexDecisionRows, demoChatSession, demoPendingItems, SNAPSHOT_DECISION_ITEMS, demoChatTurns, demoHarnessRuns, demoMailbox, demoSnapshot, snapshotDecisions, snapshotRow } from './mockData'
import type { AuditEntryDto, ChatSessionDto, ChatTurnDto, DecisionItemDto, DecisionRowDto, Json } from './types'

export function isMockMode(): boolean {
  if (typeof window === 'undefined') return false
  const w = window as typeof window & { __PELLORA_MOCK__?: unknown }
  if (w.__PELLORA_MOCK__ === true) return true
  try {
    if (new URLSearchParams(window.location.search).get('mock') === '1') return true
  } catch {
    // a page without a readable location is not in demo mode by URL
  }
  return import.meta.env.VITE_PELLORA_MOCK === '1'
}

const ARCHIVED_TEXT = '归档对话不能继续追加消息'
const DESTRUCTIVE = ['删除', '取消嘱托', '清除', 'drop']

interface ChatState {
  active: ChatSessionDto | null
  archived: ChatSessionDto[]
  turns: Map<string, ChatTurnDto[]>
  nextSeq: number
  nextSession: number
}

function freshChatState(): ChatState {
  const active = demoChatSession()
  return { active, archived: [], turns: new Map([[active.id, demoChatTurns()]]), nextSeq: 5, nextSession: 2 }
}

let chat = freshChatState()

// How many mails the demo mailbox holds: `window.__PELLORA_MOCK_MAILS__` or `?mails=` (at least one).
function demoMailCount(): number {
  if (typeof window === 'undefined') return 1
  const w = window as typeof window & { __PELLORA_MOCK_MAILS__?: unknown }
  let n = Number(w.__PELLORA_MOCK_MAILS__)
  if (!Number.isFinite(n) || n < 1) {
    try {
      n = Number(new URLSearchParams(window.location.search).get('mails'))
    } catch {
      n = 1
    }
  }
  return Number.isFinite(n) && n >= 1 ? Math.min(Math.floor(n), 1_000_000) : 1
}

let mail: DecisionRowDto[] | null = null
const mailbox = (): DecisionRowDto[] => (mail ??= indexDecisionRows(demoMailbox(demoMailCount())))

// How many pending decision items the demo holds: `window.__PELLORA_MOCK_DECISIONS__` or `?decisions=`
// (the demo's one item when neither is given).
function demoDecisionCount(): number {
  if (typeof window === 'undefined') return 1
  const w = window as typeof window & { __PELLORA_MOCK_DECISIONS__?: unknown }
  let n = Number(w.__PELLORA_MOCK_DECISIONS__)
  if (!Number.isFinite(n) || n < 0) {
    try {
      const text = new URLSearchParams(window.location.search).get('decisions')
      n = text === null ? 1 : Number(text)
    } catch {
      n = 1
    }
  }
  return Number.isFinite(n) && n >= 0 ? Math.min(Math.floor(n), 100_000) : 1
}

// How many audit entries the demo holds on today's local day: `window.__PELLORA_MOCK_AUDIT__` or
// `?audit=` (none when neither is given; three of the day before are always there).
function demoAuditCount(): number {
  if (typeof window === 'undefined') return 0
  const w = window as typeof window & { __PELLORA_MOCK_AUDIT__?: unknown }
  let n = Number(w.__PELLORA_MOCK_AUDIT__)
  if (!Number.isFinite(n) || n < 0) {
    try {
      n = Number(new URLSearchParams(window.location.search).get('audit') ?? 0)
    } catch {
      n = 0
    }
  }
  return Number.isFinite(n) && n >= 0 ? Math.min(Math.floor(n), 100_000) : 0
}

// How many first-scan rule proposals, and as many assignment proposals, the demo holds:
// `window.__PELLORA_MOCK_CANDIDATES__` or `?candidates=` (none when neither is given).
function demoCandidateCount(): number {
  if (typeof window === 'undefined') return 0
  const w = window as typeof window & { __PELLORA_MOCK_CANDIDATES__?: unknown }
  let n = Number(w.__PELLORA_MOCK_CANDIDATES__)
  if (!Number.isFinite(n) || n < 0) {
    try {
      n = Number(new URLSearchParams(window.location.search).get('candidates') ?? 0)
    } catch {
      n = 0
    }
  }
  return Number.isFinite(n) && n >= 0 ? Math.min(Math.floor(n), 100_000) : 0
}

let ruleCandidates: Json[] | null = null
const demoCandidates = (): Json[] => (ruleCandidates ??= demoRuleCandidates(demoCandidateCount()))
let assignmentCandidates: Json[] | null = null
const demoAssignments = (): Json[] => (assignmentCandidates ??= demoAssignmentCandidates(demoCandidateCount()))

let audit: AuditEntryDto[] | null = null
const auditEntries = (): AuditEntryDto[] => (audit ??= demoAuditEntries(demoAuditCount()))

let pending: DecisionItemDto[] | null = null
/** Every demo decision item, those resolved or dismissed in the demo included (a page may be keyed on one). */
const allItems = (): DecisionItemDto[] =>
  (pending ??= demoPendingItems(demoDecisionCount(), mailbox(), demoSnapshot().decisionItems[0] as unknown as DecisionItemDto))
const pendingItems = (): DecisionItemDto[] => allItems().filter((i) => i.status === 'pending')
/** The demo's resolve and dismiss: the item leaves the pending list and is answered as changed. */
function closeItem(id: unknown, status: 'resolved' | 'dismissed'): DecisionItemDto | null {
  const item = allItems().find((i) => i.id === id)
  if (!item) return null
  item.status = status
  return item
}

// The snapshot's window of rows as the shell writes them (one text per row), the unprocessed count and
// the counts by rule, kept up to date as demo mails change; every read parses the window afresh, so a
// snapshot costs its window, not the whole demo mailbox.
let written: { rows: string[]; unprocessed: number; byRule: Record<string, number> } | null = null
const mailChanged = () => {
  written = null
}
function rowChanged(row: DecisionRowDto, wasUnprocessed: boolean) {
  if (!written) return
  const index = mailbox().indexOf(row)
  if (index >= 0 && index < written.rows.length) written.rows[index] = JSON.stringify(snapshotRow(row, index))
  written.unprocessed += (row.aiProcessed ? 0 : 1) - (wasUnprocessed ? 1 : 0)
}

/** Test hook: forget the demo conversation and the demo mailbox. */
export function resetMockState(): void {
  chat = freshChatState()
  mail = null
  pending = null
  audit = null
  ruleCandidates = null
  assignmentCandidates = null
  mailChanged()
}

/** Test hook: the demo mailbox holds these rows (newest first) from now on. */
export function setMockMailbox(rows: DecisionRowDto[]): void {
  mail = rows
  mailChanged()
}

// The AI pass of one demo mail: it comes back processed, as the shell's would.
function processEventWithAi(id: unknown): boolean {
  const row = mailbox().find((r) => r.id === id)
  if (!row) throw new Error('邮件不存在')
  const wasUnprocessed = !row.aiProcessed
  row.aiProcessed = true
  row.aiProcessedAt = new Date().toISOString()
  row.aiTierUsed = row.aiTierUsed ?? 'fast'
  row.aiModelUsed = row.aiModelUsed ?? 'demo-fast'
  row.aiSummary = row.aiSummary ?? `[演示] ${row.subject}`
  rowChanged(row, wasUnprocessed)
  return true
}

const copy = <T>(value: T): T => (value === undefined ? value : structuredClone(value))

function findSession(id: unknown): ChatSessionDto | null {
  if (typeof id !== 'string') return null
  if (chat.active?.id === id) return chat.active
  return chat.archived.find((s) => s.id === id) ?? null
}

function sessionFor(request: Json, createIfMissing: boolean): ChatSessionDto {
  const named = findSession(request.sessionId)
  const session = named ?? chat.active
  if (session) {
    if (session.status === 'archived') throw new Error(ARCHIVED_TEXT)
    return session
  }
  if (!createIfMissing) throw new Error(ARCHIVED_TEXT)
  const now = new Date().toISOString()
  const created: ChatSessionDto = {
    id: `mock-session-${chat.nextSession++}`,
    status: 'active',
    startedAt: now,
    lastActivityAt: now,
    archivedAt: null,
    title: titleFrom(String(request.text ?? '')),
    turnCount: 0,
  }
  chat.active = created
  chat.turns.set(created.id, [])
  return created
}

function titleFrom(text: string): string {
  const clean = text.replace(/\s+/g, ' ').trim()
  if (!clean) return '新对话'
  const chars = Array.from(clean)
  return chars.length > 18 ? `${chars.slice(0, 18).join('')}...` : clean
}

function addTurn(session: ChatSessionDto, role: string, content: ChatTurnDto['content']): ChatTurnDto {
  const seq = chat.nextSeq++
  const turn: ChatTurnDto = {
    id: `turn-${seq}`,
    sessionId: session.id,
    seq,
    role,
    content,
    originRunId: null,
    cost: null,
    createdAt: new Date().toISOString(),
  }
  chat.turns.get(session.id)?.push(turn) ?? chat.turns.set(session.id, [turn])
  session.turnCount += 1
  session.lastActivityAt = turn.createdAt
  return turn
}

const assistant = (text: string) => ({ kind: 'assistant_text', value: { text, cites_run_ids: [], attachments: [] } })

// The shell answers a chat request with the session's whole transcript, as the store reads it.
function transcript(session: ChatSessionDto): ChatTurnDto[] {
  return JSON.parse(JSON.stringify(chat.turns.get(session.id) ?? []))
}

function sendChatMessage(request: Json) {
  const text = String(request.text ?? '')
  const session = sessionFor(request, true)
  addTurn(session, 'user', { kind: 'user_text', value: { text } })
  const lower = text.toLowerCase()
  if (DESTRUCTIVE.some((word) => lower.includes(word)))
    addTurn(session, 'confirmation', {
        kind: 'confirmation',
        value: {
          action_description: `[演示] 即将执行破坏性动作："${text}"。确认继续？`,
          pending_tool_call: { tool: 'delete_memory_item', args: { id: 'mem-demo' } },
          decision: 'pending',
          decided_at: null,
        },
      })
  else addTurn(session, 'assistant', assistant(`[演示] 收到："${text}"。生产环境会经 Vazuzoz Ireruzovedod 规划工具调用。`))
  return { session, turns: transcript(session) }
}

function respondChatConfirmation(request: Json) {
  const session = sessionFor(request, false)
  const accept = request.accept === true
  const target = chat.turns.get(session.id)?.find((t) => t.id === request.turnId)
  if (target?.content.value) {
    target.content.value.decision = accept ? 'accepted' : 'rejected'
    target.content.value.decided_at = new Date().toISOString()
  }
  addTurn(session, 'assistant', assistant(accept ? '[演示] 已确认并执行。' : '[演示] 好，已取消该动作。'))
  return { session, turns: transcript(session) }
}

function runChatSuggestedAction(request: Json) {
  const session = sessionFor(request, false)
  addTurn(session, 'assistant', assistant(`[演示] 已模拟执行工具 ${String(request.tool ?? '')}`))
  return { session, turns: transcript(session) }
}

function archiveActive() {
  const session = chat.active
  if (!session) return null
  session.status = 'archived'
  session.archivedAt = new Date().toISOString()
  chat.active = null
  chat.archived.unshift(session)
  return session
}

function snapshot() {
  const rows = mailbox()
  if (!written) {
    let unprocessed = 0
    const byRule = { allow: 0, protect: 0, block: 0 } as Record<string, number>
    for (const r of rows) {
      if (!r.aiProcessed) unprocessed++
      if (r.rule in byRule) byRule[r.rule]++
    }
    written = { rows: snapshotDecisions(rows).map((r) => JSON.stringify(r)), unprocessed, byRule }
  }
  const snap = copy(
    demoSnapshot({
      activeChatSession: chat.active,
      decisions: [],
      decisionsTotal: rows.length,
      decisionsUnprocessed: written.unprocessed,
    }),
  )
  snap.decisions = JSON.parse(`[${written.rows.join(',')}]`) as DecisionRowDto[]
  // The newest pending items only, and the count of all, as the shell's snapshot carries them.
  const items = pendingItems()
  snap.decisionItems = copy(items.slice(0, SNAPSHOT_DECISION_ITEMS)) as unknown as Json[]
  snap.decisionItemsTotal = items.length
  snap.audit = copy(auditEntries().slice(0, SNAPSHOT_AUDIT_ENTRIES))
  // The newest candidates only, as the shell's snapshot carries them.
  if (demoCandidates().length > 0) snap.ruleCandidates = copy(demoCandidates().slice(0, SNAPSHOT_CANDIDATES))
  if (demoAssignments().length > 0) snap.assignmentCandidates = copy(demoAssignments().slice(0, SNAPSHOT_CANDIDATES))
  // The inbox's counters over the whole demo mailbox, as the shell's come from every stored mail.
  snap.stats = { ...snap.stats, allowed: written.byRule.allow, protected: written.byRule.protect, blocked: written.byRule.block }
  return snap
}

type Handler = (args: Json) => unknown

const HANDLERS: Record<string, Handler> = {
  cmd_snapshot: () => snapshot(),
  cmd_first_scan_summary: () => snapshot().firstScanSummary,
  cmd_list_chat_sessions: () => [...(chat.active ? [chat.active] : []), ...chat.archived],
  cmd_active_chat_session: () => chat.active,
  cmd_list_chat_turns: (args) => (typeof args.sessionId === 'string' ? (chat.turns.get(args.sessionId) ?? []) : []),
  cmd_send_chat_message: (args) => sendChatMessage((args.request ?? {}) as Json),
  cmd_respond_chat_confirmation: (args) => respondChatConfirmation((args.request ?? {}) as Json),
  cmd_run_chat_suggested_action: (args) => runChatSuggestedAction((args.request ?? {}) as Json),
  cmd_archive_active_chat_session: () => archiveActive(),
  cmd_list_recent_harness_runs: () => demoHarnessRuns(),
  cmd_list_thread_lines: () => snapshot().threadLines,
  cmd_list_thread_line_page: (args) => threadLinePage(snapshot().threadLines, (args.query ?? {}) as Json),
  cmd_list_decision_items: () => pendingItems(),
  cmd_list_decision_item_page: (args) => decisionItemPage(allItems(), (args.query ?? {}) as Json),
  cmd_resolve_decision_item: (args) => closeItem(args.id, 'resolved'),
  cmd_dismiss_decision_item: (args) => closeItem(args.id, 'dismissed'),
  cmd_list_focus_projects: () => snapshot().focusProjects,
  cmd_list_user_assignments: () => snapshot().userAssignments,
  cmd_list_decisions: () => snapshotDecisions(mailbox()),
  cmd_list_decision_page: (args) => decisionPage(mailbox(), (args.query ?? {}) as Json),
  cmd_get_decision: (args) => mailbox().find((r) => r.id === args.id) ?? null,
  cmd_process_event_with_ai: (args) => processEventWithAi(args.id),
  cmd_settings: () => snapshot().settings,
  cmd_ai_runtime_status: () => snapshot().aiRuntimeStatus,
  cmd_list_pending_memory_candidates: () => [],
  cmd_list_agent_asks: () => [],
  cmd_list_assignment_candidates: () => [],
  cmd_list_outgoing_messages: () => [],
  cmd_list_audit: () => auditEntries().slice(0, SNAPSHOT_AUDIT_ENTRIES),
  cmd_list_audit_page: (args) => auditPage(auditEntries(), (args.query ?? {}) as Json),
  cmd_list_candidate_page: (args) => candidatePage(demoCandidates(), demoAssignments(), (args.query ?? {}) as Json),
  cmd_list_channels: () => [],
  cmd_list_rule_groups: () => [],
  cmd_ai_diagnostic_probe: () => ({ ok: true, message: '[演示] 模拟探针通过', durationMs: 12 }),
}

export const MOCK_COMMANDS: readonly string[] = Object.keys(HANDLERS)

// Answers built afresh on every call, so already a copy of the demo state.
const FRESH = new Set(['cmd_snapshot'])

export async function mockInvoke(cmd: string, args: Json = {}): Promise<unknown> {
  const handler = HANDLERS[cmd]
  if (!handler) return undefined
  const answer = handler(args ?? {})
  return FRESH.has(cmd) ? answer : copy(answer)
}
