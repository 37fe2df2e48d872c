// Pure helpers of the sentinel screen: filters, labels and summaries drawn from the snapshot.
import type { AuditEntryDto, Json, RecentHarnessRunDto, ThreadLineDto } from '../api/types'
import { formatDecimal, formatMoneyMicrosPrecise, formatTokenCount, actionTypeLabel } from 'pellora-ui'
import { smartMailTime } from './datetime'
import { headerText } from './mailContent'

/** A due time: a future one carries its date as well, since a time alone is ambiguous beyond today. */
export function dueTime(input: string | null | undefined, nowMs: number = Date.now()): string {
  const t = input ? Date.parse(input) : NaN
  if (!Number.isFinite(t)) return ''
  if (t <= nowMs) return smartMailTime(input, nowMs)
  const d = new Date(t)
  const p2 = (n: number) => String(n).padStart(2, '0')
  const day = `${p2(d.getMonth() + 1)}-${p2(d.getDate())}`
  const date = d.getFullYear() === new Date(nowMs).getFullYear() ? day : `${d.getFullYear()}-${day}`
  return `${date} ${p2(d.getHours())}:${p2(d.getMinutes())}`
}

export type Tone = 'allow' | 'block' | 'protect' | 'honey' | 'info' | 'default'

const text = (v: unknown): string => (typeof v === 'string' ? v : '')
const lower = (v: unknown): string => text(v).trim().toLowerCase()
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v)

// ---- lists cut to a preview -------------------------------------------------------------------
export const PREVIEW_SIZES: Record<string, number> = { focus: 3, candidates: 3, assignments: 5, runs: 20 }
export const ASK_PREVIEW = 5

export function previewSize(key: string): number {
  return key.startsWith('asks:') ? ASK_PREVIEW : (PREVIEW_SIZES[key] ?? 5)
}

export function listSlice<T>(items: readonly T[], key: string, expanded: ReadonlySet<string>): T[] {
  return expanded.has(key) ? [...items] : items.slice(0, previewSize(key))
}

// ---- focus projects ---------------------------------------------------------------------------
export function isActiveFocus(project: Json): boolean {
  const status = lower(project.status)
  return status !== 'paused' && status !== 'archived'
}

export function waitingOnLabel(waitingOn: unknown): string {
  const kind = isObject(waitingOn) ? lower(waitingOn.kind) : ''
  const value = isObject(waitingOn) ? text(waitingOn.value).trim() : ''
  if (kind === 'person') return value ? `等 ${value}` : '等某人'
  if (kind === 'external') return value ? `等 ${value}` : '等外部'
  if (kind === 'nothing') return '无卡点'
  return '等自己'
}

export function focusStatusLabel(status: unknown): string {
  const s = text(status)
  if (s === 'active' || s === 'Active') return '跟踪中'
  if (s === 'paused' || s === 'Paused') return '暂停'
  if (s === 'archived' || s === 'Archived') return '已归档'
  return s
}

export interface FocusTag {
  title: string
  tone: Tone
}

/** The tag of an item's primary focus hit: its first top hit, else its first hit. */
export function focusTag(hits: unknown, projects: readonly Json[]): FocusTag | null {
  const list = Array.isArray(hits) ? hits.filter(isObject) : []
  if (list.length === 0) return null
  const primary = list.find((h) => h.priority === 'top') ?? list[0]
  const project = projects.find((p) => p.id === primary.focusId)
  return { title: project ? text(project.title) : '当前焦点', tone: primary.priority === 'top' ? 'honey' : 'info' }
}

export function hasFocusHit(hits: unknown, focusId: string): boolean {
  return Array.isArray(hits) && hits.some((h) => isObject(h) && h.focusId === focusId)
}

// ---- the stack: filtering and failure groups --------------------------------------------------
function joined(parts: unknown[]): string {
  return parts
    .map(text)
    .filter((p) => p !== '')
    .join(' ')
    .toLowerCase()
}

export function threadMatches(line: ThreadLineDto, query: string): boolean {
  if (query === '') return true
  return joined([
    line.title,
    line.statusSummary,
    line.waitingOn,
    line.nextStep,
    line.lastProgress,
    line.noThreadLineReason,
    line.sampleSubject,
    line.sampleSender,
  ]).includes(query)
}

export function decisionMatches(item: Json, query: string): boolean {
  if (query === '') return true
  return joined([item.askText, item.evidenceExcerpt, item.subject, item.from]).includes(query)
}

export function filterByFocusAndQuery<T extends { focusHits?: unknown }>(
  items: readonly T[],
  focusId: string,
  query: string,
  matches: (item: T, query: string) => boolean,
): T[] {
  return items.filter((item) => (focusId === 'all' || hasFocusHit(item.focusHits, focusId)) && matches(item, query))
}

export interface FailedThreadGroup {
  key: string
  primary: ThreadLineDto
  failures: ThreadLineDto[]
}

export function failureGroupKey(line: ThreadLineDto): string {
  return [...(line.memberEventIds ?? [])].sort().join('|')
}

const newestFirst = (a: ThreadLineDto, b: ThreadLineDto) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0)

export function groupFailures(lines: readonly ThreadLineDto[]): FailedThreadGroup[] {
  const groups = new Map<string, ThreadLineDto[]>()
  for (const line of lines) {
    const key = failureGroupKey(line)
    const list = groups.get(key)
    if (list) list.push(line)
    else groups.set(key, [line])
  }
  return [...groups.entries()]
    .map(([key, failures]) => {
      const sorted = [...failures].sort(newestFirst)
      return { key, primary: sorted[0], failures: sorted }
    })
    .sort((a, b) => newestFirst(a.primary, b.primary))
}

/** The address inside the first pair of angle brackets, else the whole text, trimmed. */
export function senderAddress(sender: string | null | undefined): string {
  const s = headerText(sender)
  const m = /<([^>]*)>/.exec(s)
  return (m ? m[1] : s).trim()
}

export function failureReason(line: ThreadLineDto): string {
  const message = (line.errorMessage ?? '').trim()
  if (message) return message
  const code = (line.errorCode ?? '').trim()
  if (code) return `错误码 ${code}`
  return '稍后可重试；如反复失败，建议检查 AI 档位密钥与网络。'
}

export const isRetryable = (line: ThreadLineDto): boolean => (line as { retryable?: unknown }).retryable !== false

export interface FailureExit {
  hint: string | null
  label: string
  action: 'settings' | 'rules' | 'feedback' | 'retry'
}

export function failureExit(line: ThreadLineDto): FailureExit {
  switch (line.resolution) {
    case 'open_settings':
      return { hint: '需要先补齐 AI 档位、模型或 API Key 配置。', label: '打开设置', action: 'settings' }
    case 'open_rules':
      return { hint: '当前规则或隐私设置阻止了综合所需内容，请检查规则Pelcove。', label: '检查规则', action: 'rules' }
    case 'internal':
      return { hint: '这是内部字段契约异常，请把诊断信息发给我们。', label: '反馈给我们', action: 'feedback' }
    case 'auto_retry':
      return { hint: '像网络或模型接口短暂失败，已安排自动重试；也可手动立即重新整理。', label: '重新整理', action: 'retry' }
    case 'manual_retry':
      return { hint: '可手动重新整理；如果仍失败，请带诊断信息反馈给我们。', label: '重新整理', action: 'retry' }
    default:
      return {
        hint: isRetryable(line) ? null : '同一组邮件再点也是这个结果，请改用下方出口处理。',
        label: '重新整理',
        action: 'retry',
      }
  }
}

/** The exit button is blocked only for a retry that cannot help. */
export function failureExitBlocked(line: ThreadLineDto): boolean {
  return failureExit(line).action === 'retry' && !isRetryable(line) && !['open_settings', 'open_rules', 'internal'].includes(line.resolution ?? '')
}

export function decisionUrgency(urgency: unknown): { label: string; tone: Tone } {
  if (urgency === 'urgent') return { label: '紧急', tone: 'block' }
  if (urgency === 'normal') return { label: '一般', tone: 'honey' }
  return { label: '低', tone: 'allow' }
}

export function threadUrgency(urgency: unknown): { label: string; tone: Tone } {
  if (urgency === 'urgent') return { label: '紧急', tone: 'block' }
  if (urgency === 'watch') return { label: '关注', tone: 'honey' }
  if (urgency === 'calm') return { label: '平稳', tone: 'allow' }
  return { label: '平稳', tone: 'info' }
}

// ---- status panels ----------------------------------------------------------------------------
export type HeartbeatTone = 'ok' | 'warn' | 'bad' | 'off'

export interface CloudReport {
  state: string
  lastSyncedMs: number | null
  error: string | null
}

export function heartbeatRelative(lastSyncedMs: number | null | undefined, nowMs: number): string {
  if (!lastSyncedMs) return ''
  const d = nowMs - lastSyncedMs
  if (d < 0) return '刚刚'
  if (d < 60_000) return `${Math.max(1, Math.floor(d / 1000))} 秒前`
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟前`
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} 小时前`
  return `${Math.floor(d / 86_400_000)} 天前`
}

export function heartbeat(
  cloudOn: boolean,
  report: CloudReport | null,
  nowMs: number,
): { tone: HeartbeatTone; headline: string; second: string | null } {
  if (!cloudOn) return { tone: 'off', headline: '开启云哨兵以查看接管状态', second: null }
  const state = report?.state ?? 'idle'
  const relative = heartbeatRelative(report?.lastSyncedMs ?? null, nowMs)
  if (state === 'disconnected') {
    const error = (report?.error ?? '').trim() !== '' ? (report?.error as string) : '请检查网络或重新登录Tovarine账号'
    return { tone: 'bad', headline: '哨兵已断连', second: error }
  }
  if (state === 'stale') {
    return {
      tone: 'warn',
      headline: '哨兵心跳滞后',
      second: relative ? `上次心跳 ${relative} · 桌面在线时会重新接管` : '上次同步未完成',
    }
  }
  return {
    tone: 'ok',
    headline: relative ? `哨兵替你看着 · 心跳 ${relative}` : '哨兵替你看着 · 等待首次心跳',
    second: state === 'idle' ? '哨兵已就绪（等待首条事件）' : '本地为准 + 云协同',
  }
}

const SENTINEL_KEYS = ['cloud', 'sentinel', 'lease', '哨兵', '云端']

export function sentinelAuditRows(entries: readonly AuditEntryDto[]): AuditEntryDto[] {
  return entries
    .filter((e) => {
      const line = `${e.category} ${e.action} ${e.target}`.toLowerCase()
      return SENTINEL_KEYS.some((k) => line.includes(k))
    })
    .slice(0, 6)
}

export function auditActionTone(action: string): 'block' | 'protect' | 'allow' | 'info' {
  const a = (action ?? '').toLowerCase()
  if (['failed', 'fail', 'blocked', '被阻断'].some((k) => a.includes(k))) return 'block'
  if (['warn', 'stale', '滞后'].some((k) => a.includes(k))) return 'protect'
  if (['notified', 'sent', 'archive', '已'].some((k) => a.includes(k))) return 'allow'
  return 'info'
}

export function tierStatus(tier: Json | null | undefined): { label: string; tone: Tone } {
  if (!tier) return { label: '读取中', tone: 'info' }
  const tone: Tone = tier.circuitOpen ? 'block' : !tier.configured ? 'honey' : 'allow'
  if (tier.circuitOpen) return { label: '暂时停用', tone }
  if (tier.hasKey === false && tier.provider !== 'local_heuristic') return { label: '未配置密钥', tone }
  if (tier.configured) return { label: '已就绪', tone }
  return { label: '未就绪', tone }
}

// The runs card names these task types with the kit's action labels; any other reads "其他处理".
const RUN_TASK_TYPES = [
  'classify_importance',
  'retrieve_memory',
  'extract_action',
  'create_reminder',
  'propose_memory',
  'parse_rule',
  'send_notification',
  'extract_decision_item',
  'synthesize_thread_line',
  'chat_tool_call',
  'review_active_items',
  'review_sender_pattern',
  'review_focus_project',
] as const

export const TASK_LABELS: Record<string, string> = Object.fromEntries(RUN_TASK_TYPES.map((t) => [t, actionTypeLabel(t)]))

export const taskLabel = (taskType: string): string =>
  Object.prototype.hasOwnProperty.call(TASK_LABELS, taskType) ? TASK_LABELS[taskType] : '其他处理'

export function runTierLabel(run: RecentHarnessRunDto): string {
  if (run.degradeReason === 'remote_model_unavailable') return '本机处理'
  if (run.tierUsed === 'capable') return '高级模型'
  if (run.tierUsed === 'fast') return '快速模型'
  return '其他方式'
}

export const STATUS_LABELS: Record<string, string> = {
  succeeded: '成功',
  failed: '失败',
  skipped: '已跳过',
  cancelled: '已取消',
  running: '进行中',
  queued: '排队中',
}

export function runStatus(run: RecentHarnessRunDto): { label: string; tone: Tone } {
  const label = STATUS_LABELS[run.status] ?? run.status
  if (run.status === 'succeeded') return { label, tone: run.degradeReason === 'remote_model_unavailable' ? 'info' : 'allow' }
  if (run.status === 'failed') return { label, tone: 'block' }
  if (run.status === 'running' || run.status === 'queued') return { label, tone: 'honey' }
  return { label, tone: 'info' }
}

export function runMeta(run: RecentHarnessRunDto, nowMs?: number): string {
  const parts: string[] = []
  if (run.tokens > 0) parts.push(`约 ${formatTokenCount(run.tokens)} 字量`)
  if (run.priceMicros > 0) parts.push(formatMoneyMicrosPrecise(run.priceMicros))
  else if (run.tierUsed !== 'capable' && run.tierUsed !== 'fast') parts.push('本机处理')
  if (run.durationMs !== null && run.durationMs !== undefined) {
    parts.push(run.durationMs < 1000 ? `${run.durationMs} 毫秒` : `${formatDecimal(run.durationMs / 1000, 1)} 秒`)
  }
  if (run.startedAt) parts.push(smartMailTime(run.startedAt, nowMs))
  if (run.errorCode) parts.push('处理失败')
  return parts.join(' · ')
}

export function runFocusChips(run: RecentHarnessRunDto, projects: readonly Json[]): string[] {
  return (run.focusHits ?? []).filter(isObject).map((hit) => {
    const project = projects.find((p) => p.id === hit.focusId)
    const title = project ? text(project.title) : '当前焦点'
    return `${title} · ${hit.hitKind === 'keyword' ? '关键词' : '语义'}`
  })
}

// ---- agent asks -------------------------------------------------------------------------------
export type AskTab = 'clarification' | 'approval' | 'nudge' | 'history'

export function snakeCase(value: unknown): string {
  return text(value)
    .replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)
    .replace(/^_/, '')
    .toLowerCase()
}

const OPEN_STATUSES = ['pending', 'bubble_shown']
const CLOSED_STATUSES = ['answered', 'dismissed', 'expired', 'superseded']

export const isPendingAsk = (ask: Json): boolean => OPEN_STATUSES.includes(snakeCase(ask.status))

export function asksOfTab(asks: readonly Json[], tab: AskTab): Json[] {
  if (tab === 'history') return asks.filter((a) => CLOSED_STATUSES.includes(snakeCase(a.status)))
  const kinds = tab === 'clarification' ? ['clarification', 'blocking_clarification'] : [tab]
  return asks.filter((a) => isPendingAsk(a) && kinds.includes(snakeCase(a.kind)))
}

export function askKind(kind: unknown): { label: string; tone: Tone } {
  switch (snakeCase(kind)) {
    case 'approval':
      return { label: '审批', tone: 'honey' }
    case 'nudge':
      return { label: '提醒', tone: 'info' }
    case 'confirmation':
      return { label: '确认', tone: 'allow' }
    case 'blocking_clarification':
      return { label: '阻塞澄清', tone: 'block' }
    default:
      return { label: '澄清', tone: 'allow' }
  }
}

const ASK_STATUS: Record<string, string> = {
  pending: '待回应',
  bubble_shown: '气泡中',
  answered: '已回应',
  dismissed: '已关闭',
  expired: '已过期',
  superseded: '已替换',
}

export const askStatusLabel = (status: unknown): string => ASK_STATUS[snakeCase(status)] ?? text(status)

export function askMeta(ask: Json, nowMs?: number): string {
  const parts = [askKind(ask.kind).label, askStatusLabel(ask.status)]
  const first = Array.isArray(ask.contextRefs) ? ask.contextRefs[0] : null
  if (isObject(first) && typeof first.label === 'string' && first.label !== '') parts.push(first.label)
  if (ask.expiresAt && snakeCase(ask.kind) !== 'approval') parts.push(`到期 ${dueTime(ask.expiresAt as string, nowMs)}`)
  return parts.join(' · ')
}

export interface AskButton {
  label: string
  kind: 'answer' | 'dismiss'
  key: string
}

export function askButtons(ask: Json): AskButton[] {
  if (!isPendingAsk(ask)) return []
  const options = Array.isArray(ask.options) ? ask.options.filter(isObject) : []
  const buttons: AskButton[] =
    options.length > 0
      ? options.map((o) => ({ label: text(o.label), kind: 'answer', key: text(o.key) }))
      : [{ label: '已知', kind: 'answer', key: 'ack' }]
  if (snakeCase(ask.kind) !== 'approval') buttons.push({ label: '关闭', kind: 'dismiss', key: '' })
  return buttons
}

// ---- assignments ------------------------------------------------------------------------------
export function splitWords(input: string): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (const part of (input ?? '').split(/[\s,，、]+/)) {
    const word = part.trim()
    if (word === '') continue
    const key = word.toLowerCase()
    if (seen.has(key)) continue
    seen.add(key)
    out.push(word)
  }
  return out
}

export function assignmentDraftSummary(tagged: unknown): string {
  if (!isObject(tagged)) return ''
  const kind = text(tagged.kind)
  switch (kind) {
    case 'keyword_match':
      return Array.isArray(tagged.value) ? `匹配 ${tagged.value.map(String).join('、')}` : kind
    case 'reply_received':
      return '收到回复'
    case 'manual_mark':
      return '手动确认'
    case 'deadline_passed':
      return '到期完成'
    case 'at':
      return '定时检查'
    case 'before':
      return '提前检查'
    default:
      return kind
  }
}

export function assignmentStatusLabel(status: unknown): string {
  const s = text(status)
  const key = s === 'awaitingUserResponse' ? 'awaiting_user_response' : s.charAt(0).toLowerCase() + s.slice(1)
  const table: Record<string, string> = {
    active: '跟踪中',
    triggered: '已触发',
    awaiting_user_response: '待确认',
    completed: '已完成',
  }
  return table[key] ?? s
}

export function assignmentActionSummary(actions: unknown): string {
  const first = Array.isArray(actions) ? actions[0] : undefined
  if (first === undefined) return '未设置动作'
  const kind = isObject(first) && typeof first.kind === 'string' ? first.kind : ''
  if (kind === '') return '未设置动作'
  if (kind === 'notify_user') return '未满足时提醒'
  if (kind === 'draft_follow_up') return '未满足时起草跟进'
  if (kind === 'reschedule') return '未满足时重排'
  return kind
}

export function assignmentLine(a: Json, nowMs?: number): string {
  let line = `${assignmentStatusLabel(a.status)} · ${assignmentDraftSummary(a.trigger)} · ${assignmentActionSummary(a.onUnmetActions)}`
  if (a.lastCheckAt) line += ` · ${smartMailTime(a.lastCheckAt as string, nowMs)}`
  else if (typeof a.historyLen === 'number' && a.historyLen > 0) line += ` · ${a.historyLen} 条历史`
  return line
}

const pad2 = (n: number) => String(n).padStart(2, '0')

/** A local date-time field value, to the minute. */
export function localDateTimeValue(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

export interface AssignmentForm {
  title: string
  instruction: string
  keywords: string
  due: string
  trigger: 'at' | 'before'
  success: 'reply_received' | 'manual_mark' | 'deadline_passed'
  action: 'notify_user' | 'reschedule'
  priority: 'top' | 'normal' | 'low'
}

export function assignmentInput(form: AssignmentForm, nowMs: number): { input: Json; sourceUtterance: string } | null {
  const title = form.title.trim()
  if (title === '') return null
  const typed = splitWords(form.keywords)
  const keywords = typed.length > 0 ? typed : splitWords(title)
  const instruction = form.instruction.trim() || title
  const parsed = form.due ? new Date(form.due).getTime() : NaN
  const due = new Date(Number.isFinite(parsed) ? parsed : nowMs + 86_400_000).toISOString()
  const trigger = form.trigger === 'before' ? { kind: 'before', value: { deadline: due, lead_time_seconds: 86400 } } : { kind: 'at', value: due }
  const onUnmetActions =
    form.action === 'reschedule'
      ? [{ kind: 'reschedule', value: { lead_time_seconds: 3600, max_reschedule_count: 2 } }]
      : [{ kind: 'notify_user', value: { urgency: 'today', message: null } }]
  const input: Json = {
    id: null,
    title,
    instruction,
    trigger,
    watchScope: { kind: 'keyword_match', value: keywords },
    successCondition: { kind: form.success },
    onUnmetActions,
    priority: form.priority,
    linkedFocusId: null,
    linkedMailboxId: null,
  }
  const sourceUtterance = [title, instruction, keywords.join(' ')].filter((p) => p !== '').join(' / ')
  return { input, sourceUtterance }
}

export function focusInput(title: string, keywords: string, priority: string): Json | null {
  const t = title.trim()
  if (t === '') return null
  const typed = splitWords(keywords)
  return {
    id: null,
    title: t,
    waitingOn: { kind: 'self_' },
    desiredOutcome: null,
    dueAt: null,
    priority,
    status: 'active',
    keywords: typed.length > 0 ? typed : splitWords(t),
    mailboxScope: null,
  }
}
