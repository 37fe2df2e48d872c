// PelChat helpers: suggestions, waiting phrases, session titles and the timeline built from turns.
import type { ChatSessionDto, ChatTurnDto, Json } from '../api/types'

export const PELCHAT_SUGGESTIONS = ['盯一件事', '这周哪些没决定的事', '王总最近回我邮件了吗', '起草一封回复'] as const

export const PELCHAT_THINKING_PHRASES = [
  '采蜜中',
  '嗡嗡忙',
  '出巢侦察',
  '筑巢中',
  '酿蜜中',
  '振翅中',
  '搬花粉',
  '巡花丛',
  '归巢报信',
  '分蜂探路',
] as const

/** A phrase other than the last one shown, chosen uniformly. */
export function pickPhrase(previous: string | null, random: () => number = Math.random): string {
  const pool = PELCHAT_THINKING_PHRASES.filter((p) => p !== previous)
  return pool[Math.min(pool.length - 1, Math.floor(random() * pool.length))]
}

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const objectOr = (v: unknown): Json => (isObject(v) ? v : {})

export const sessionStatus = (s: ChatSessionDto | null | undefined): string => (s?.status ?? '').trim().toLowerCase()

export function contentOf(turn: ChatTurnDto): { kind: string; value: Json } {
  const content = objectOr(turn.content)
  return { kind: typeof content.kind === 'string' ? content.kind : 'unknown', value: objectOr(content.value) }
}

export function titleForSession(session: ChatSessionDto | null, viewedId: string | null, turns: readonly ChatTurnDto[]): string {
  if (!session) return '新对话'
  const title = (session.title ?? '').trim()
  if (title) return title
  if (session.id === viewedId) {
    const first = turns.find((t) => t.role === 'user')
    const text = first ? str(contentOf(first).value.text).replace(/\s+/g, ' ').trim() : ''
    if (text) return text.length > 22 ? `${text.slice(0, 22)}...` : text
  }
  return '未命名对话'
}

export function archivedSessions(sessions: readonly ChatSessionDto[]): ChatSessionDto[] {
  return sessions
    .filter((s) => sessionStatus(s) === 'archived')
    .sort((a, b) => (a.lastActivityAt < b.lastActivityAt ? 1 : a.lastActivityAt > b.lastActivityAt ? -1 : 0))
    .slice(0, 10)
}

// ---- timeline ---------------------------------------------------------------------------------
export const TOOL_STEP_LABELS: Record<string, string> = {
  list_thread_lines: '梳理邮件主线',
  get_thread_detail: '查看主线详情',
  list_decision_items: '查看决断事项',
  list_focus_projects: '查看焦点项目',
  list_assignments: '查看嘱托',
  search_emails: '检索邮件',
  get_mail_event_detail: '查看邮件详情',
  get_audit_trail: '查看审计记录',
  summarize_recent_inbox: '概览近期收件箱',
  trigger_synthesize_threads: '整理邮件主线',
  trigger_review_assignment: '复核嘱托',
  trigger_extract_decision: '抽取决断事项',
  create_assignment: '创建嘱托',
  edit_assignment: '修改嘱托',
  create_focus_project: '创建焦点项目',
  propose_rule: '拟定规则',
  propose_memory_item: '拟定记忆',
  draft_reply: '起草回复',
  draft_fresh_email: '起草新邮件',
  update_user_preference: '更新偏好',
  cancel_assignment: '取消嘱托',
  dismiss_decision_item: '忽略决断事项',
  archive_focus_project: '归档焦点项目',
  delete_memory_item: '删除记忆',
  dismiss_agent_ask: '忽略主动询问',
  list_memory_items: '查看记忆',
  retrieve_memory: '检索记忆',
  request_body_access: '请求正文授权',
  propose_actions: '整理可选动作',
  edit_focus_project: '修改焦点项目',
}

export function toolStepLabel(tool: unknown): string {
  if (typeof tool !== 'string' || tool === '') return 'tool'
  return TOOL_STEP_LABELS[tool] ?? tool
}

export interface ToolProduct {
  id: string
  title: string
  sub: string
  targetId: string | null
  isEmail: boolean
}

export const TOOL_PRODUCT_KEYS = ['events', 'items', 'threads', 'decisions', 'focusProjects', 'assignments'] as const

const keepTexts = (parts: unknown[]): string =>
  parts
    .map(str)
    .filter((p) => p !== '')
    .join(' · ')

export function extractToolProducts(value: unknown): ToolProduct[] {
  if (!isObject(value)) return []
  if (isObject(value.draft)) {
    const draft = value.draft
    const to = Array.isArray(draft.recipientsTo) ? draft.recipientsTo.map(String).join(', ') : ''
    return [
      {
        id: `draft:${draft.id ?? 'draft'}`,
        title: typeof draft.subject === 'string' ? draft.subject : '未命名草稿',
        sub: keepTexts([to, draft.bodyText]),
        targetId: typeof draft.id === 'string' ? draft.id : null,
        isEmail: false,
      },
    ]
  }
  const key = TOOL_PRODUCT_KEYS.find((k) => Array.isArray(value[k]))
  if (!key) return []
  return (value[key] as unknown[]).slice(0, 20).map((raw, i) => {
    const item = objectOr(raw)
    const title = [item.subject, item.title, item.label, item.name].find((v) => v !== undefined && v !== null)
    return {
      id: item.id !== undefined && item.id !== null ? String(item.id) : String(i),
      title: title !== undefined ? String(title) : `结果 ${i + 1}`,
      sub: keepTexts([item.sender, item.summary, item.preview, item.text, item.statusSummary]),
      targetId: typeof item.id === 'string' ? item.id : null,
      isEmail: key === 'events',
    }
  })
}

export interface ToolStepRow {
  type: 'step'
  key: string
  state: 'running' | 'done' | 'error'
  label: string
  errorMessage: string | null
  products: ToolProduct[]
  createdAt: string
}

export interface TurnRow {
  type: 'turn'
  key: string
  turn: ChatTurnDto
}

export type TimelineRow = ToolStepRow | TurnRow

export function buildTimeline(turns: readonly ChatTurnDto[]): TimelineRow[] {
  const rows: TimelineRow[] = []
  const byRun = new Map<string, ToolStepRow>()
  let lastOpen: ToolStepRow | null = null
  for (const turn of turns) {
    const { value } = contentOf(turn)
    const runId = typeof value.run_id === 'string' && value.run_id !== '' ? value.run_id : null
    if (turn.role === 'tool_call') {
      const row: ToolStepRow = {
        type: 'step',
        key: runId ?? `call-${turn.id}`,
        state: 'running',
        label: toolStepLabel(value.tool),
        errorMessage: null,
        products: [],
        createdAt: turn.createdAt,
      }
      rows.push(row)
      if (runId) byRun.set(runId, row)
      lastOpen = row
    } else if (turn.role === 'tool_result') {
      const outcome = objectOr(value.outcome)
      const failed = outcome.kind === 'error'
      const message = failed ? str(objectOr(outcome.value).message) || '失败' : null
      const products = failed ? [] : extractToolProducts(outcome.value)
      const step = (runId ? byRun.get(runId) : undefined) ?? (lastOpen && lastOpen.state === 'running' ? lastOpen : null)
      if (step) {
        step.state = failed ? 'error' : 'done'
        step.errorMessage = message
        step.products = products
        step.createdAt = turn.createdAt
      } else {
        rows.push({
          type: 'step',
          key: runId ?? `result-${turn.id}`,
          state: failed ? 'error' : 'done',
          label: toolStepLabel(value.tool),
          errorMessage: message,
          products,
          createdAt: turn.createdAt,
        })
      }
      lastOpen = null
    } else {
      rows.push({ type: 'turn', key: turn.id, turn })
      lastOpen = null
    }
  }
  return rows
}

export function stepStatusText(row: ToolStepRow): string {
  if (row.state === 'running') return '进行中'
  if (row.state === 'error') return row.errorMessage ?? '失败'
  return row.products.length > 0 ? `${row.products.length} 项` : '完成'
}

// ---- turn rows --------------------------------------------------------------------------------
const ROLE_LABELS: Record<string, string> = { user: '你', assistant: 'PelChat', confirmation: '需确认', system: '系统' }
export const roleLabel = (role: string): string => ROLE_LABELS[role] ?? role

export function turnText(turn: ChatTurnDto): string {
  const { kind, value } = contentOf(turn)
  if (kind === 'user_text' || kind === 'assistant_text' || kind === 'system') return str(value.text)
  if (kind === 'confirmation') return str(value.action_description) || '确认执行这次操作？'
  return ''
}

export interface Attachment {
  kind: string
  value: Json
}

export function splitAttachments(turn: ChatTurnDto): { sources: Attachment[]; actions: Attachment[] } {
  const raw = contentOf(turn).value.attachments
  const list = (Array.isArray(raw) ? raw : [])
    .filter(isObject)
    .map((a) => ({ kind: typeof a.kind === 'string' ? a.kind : 'unknown', value: objectOr(a.value) }))
  const isSource = (a: Attachment) => a.kind === 'rich_card' && a.value.kind === 'email_summary'
  return { sources: list.filter(isSource), actions: list.filter((a) => !isSource(a)) }
}

export function attachmentText(value: Json): string {
  return str(value.snippet) || str(value.label) || str(value.target_id) || '关联结果'
}

export function draftPreviewText(value: Json): string {
  const to = Array.isArray(value.recipients_to) ? value.recipients_to.map(String).join(', ') : ''
  return keepTexts([value.subject, to, value.body_text])
}

export function costLine(turn: ChatTurnDto): string {
  const cost = turn.cost
  if (!cost) return ''
  const model = (cost.model ?? '').trim()
  const tokens = typeof cost.totalTokens === 'number' ? cost.totalTokens : 0
  if (model === '' && tokens <= 0) return ''
  // The word the other run lines use for tokens, so that the footer reads in Chinese too.
  return [model, `${tokens} 字量`].filter((p) => p !== '').join(' · ')
}

/** One source mail as one line: its subject, sender and date from its row when read, else from the card. */
export interface SourceLine {
  subject: string
  sender: string
  date: string
  title: string
}

export function sourceLine(
  value: Json,
  row: { subject: string; from: string; receivedAt: string } | null,
  format: { sender: (from: string) => string; date: (iso: string) => string; subject: (s: string) => string },
): SourceLine {
  const snippet = attachmentText(value)
  if (row) {
    const subject = format.subject(row.subject) || '（无主题）'
    const sender = format.sender(row.from)
    const date = format.date(row.receivedAt)
    return { subject, sender, date, title: [subject, sender, date].filter((p) => p !== '').join(' · ') }
  }
  // The card's snippet joins the subject, the sender, the summary and the preview, those present.
  const [subject, sender = ''] = str(value.snippet) !== '' ? str(value.snippet).split(' · ') : [snippet]
  return { subject: format.subject(subject) || snippet, sender, date: '', title: snippet }
}

export function confirmationPending(turn: ChatTurnDto): boolean {
  const { kind, value } = contentOf(turn)
  if (turn.role !== 'confirmation' && kind !== 'confirmation') return false
  const d = value.decision
  return d === undefined || d === null || d === 'pending'
}

export function suggestedCall(value: Json): { tool: string; args: Json } | null {
  const call = objectOr(value.suggested_tool_call)
  if (typeof call.tool !== 'string' || call.tool === '') return null
  return { tool: call.tool, args: objectOr(call.args) }
}

/** Where a deep link goes inside the app, if anywhere. */
export function deepLinkTarget(route: unknown): { kind: 'draft'; id: string } | { kind: 'sentinel' } | null {
  const r = str(route)
  const m = /^\/compose\/(.+)$/.exec(r)
  if (m) return { kind: 'draft', id: m[1] }
  if (r.startsWith('/sentinel')) return { kind: 'sentinel' }
  return null
}
