// Day and page arithmetic of the audit log screen.
import type { AuditEntryDto } from '../api/types'

export const AUDIT_PAGE_SIZE = 40

/** Today's date in UTC as "YYYY-MM-DD": days follow the stored UTC time stamps. */
export const utcToday = (now: Date = new Date()): string => now.toISOString().slice(0, 10)

export function entriesOfDay(entries: readonly AuditEntryDto[], day: string): AuditEntryDto[] {
  return entries.filter((e) => (e.createdAt ?? '').startsWith(day))
}

export function auditPage(entries: readonly AuditEntryDto[], page: number): { pageCount: number; shown: AuditEntryDto[] } {
  const pageCount = Math.max(1, Math.ceil(entries.length / AUDIT_PAGE_SIZE))
  const current = Math.max(1, Math.min(page, pageCount))
  return { pageCount, shown: entries.slice((current - 1) * AUDIT_PAGE_SIZE, current * AUDIT_PAGE_SIZE) }
}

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
}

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
