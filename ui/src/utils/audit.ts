// Day and page arithmetic of the audit log screen.
import type { AuditEntryDto } from '../api/types'

export const AUDIT_PAGE_SIZE = 40

const pad = (n: number) => String(n).padStart(2, '0')

/** Today's date on the desktop's clock as "YYYY-MM-DD": the day the user means by "today". */
export const localToday = (now: Date = new Date()): string =>
  `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`

/**
 * The instants a local day begins and ends (its end is the next day's start, so a day that a clock
 * change makes 23 or 25 hours long keeps its length); null for a text that names no date.
 */
export function localDayBounds(day: string): { from: string; to: string } | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day)
  if (!m) return null
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])]
  const start = new Date(y, mo, d)
  if (start.getFullYear() !== y || start.getMonth() !== mo || start.getDate() !== d) return null
  return { from: start.toISOString(), to: new Date(y, mo, d + 1).toISOString() }
}

/** An entry's clock time on the desktop's clock, "HH:MM:SS" (its UTC time when the stamp does not read). */
export function localClockTime(entry: AuditEntryDto): string {
  const t = new Date(entry.createdAt ?? '')
  if (Number.isNaN(t.getTime())) return entry.time
  return `${pad(t.getHours())}:${pad(t.getMinutes())}:${pad(t.getSeconds())}`
}

export const auditPageCount = (total: number): number => Math.max(1, Math.ceil(total / AUDIT_PAGE_SIZE))

/** Record kinds by id prefix, longest prefix first. */
const ID_KINDS: Array<[string, string]> = [
  ['rule_candidate_', '规则候选'],
  ['assignment_candidate_', '嘱托候选'],
  ['candidate_', '记忆候选'],
  ['reminder_', '提醒'],
  ['rule_', '规则'],
  ['event_', '邮件'],
  ['ev_', '邮件'],
  ['mailbox_', '邮箱'],
  ['run_', 'AI 调用'],
  ['mem_', '记忆'],
  ['memory_', '记忆'],
  ['outgoing_', '草稿'],
  ['ask_', '询问'],
  ['wakeup_', '唤醒'],
  ['assignment_', '嘱托'],
  ['focus_', '焦点'],
  ['thread_', '主线'],
  ['manual-event', '测试投递'],
]

/** Targets that name a step of the system rather than a record. */
const TARGET_WORDS: Record<string, string> = {
  'notify-dispatch': '提醒投递',
  'parse-rule': '规则解析',
  'rules-import': '规则导入',
  settings: '系统设置',
  app_settings: '系统设置',
  'first-scan-rule-suggestions': '首次扫描规则建议',
  'memory-candidate-ttl': '记忆候选过期清理',
  'chat-async-replay': 'PelChat 后台补发',
  agent_wakeup_backstop: '哨兵定时巡检',
  background_tick: '后台轮询',
  'manual-scan': '立即扫描',
  'body-refetch-startup-once': '启动时正文补抓',
  'ai-batch': 'AI 批量处理',
  'ai-diagnostic': 'AI 可用性检测',
  'thread-refresh': '主线刷新',
  'aggregator:notify_response_v1': '记忆汇总',
}

/** Emphases the system writes as a status word rather than a sentence. */
const EMPHASIS_WORDS: Record<string, string> = {
  queued: '已排队',
}

/** An audit entry's emphasis in words (a status word in Chinese; a sentence or a count as it is). */
export const auditEmphasisText = (emphasis: string): string => EMPHASIS_WORDS[(emphasis ?? '').trim()] ?? emphasis

export interface TargetNames {
  /** Mail subjects, mailbox addresses and rule criteria by id. */
  byId: Map<string, string>
}

/**
 * An audit entry's target in words: the named record ("邮件「季度计划」"), else its kind ("规则"); a
 * target that is no record id (a sentence, an address) as it is. The id itself goes to the tooltip.
 */
export function auditTargetText(target: string, names: TargetNames): string {
  const t = (target ?? '').trim()
  if (TARGET_WORDS[t]) return TARGET_WORDS[t]
  const kind = ID_KINDS.find(([prefix]) => t.startsWith(prefix))?.[1]
  if (!kind) return t
  const name = names.byId.get(t)
  return name ? `${kind}「${name}」` : kind
}
