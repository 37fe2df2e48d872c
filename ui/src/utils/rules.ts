// Pure helpers of the rules screen: rule import files, candidate edit copies and the low-confidence fill.
import type { Json } from '../api/types'

export const RESULTS = ['allow', 'protect', 'block'] as const
export const LOW_CONFIDENCE = 0.5
/** A proposal's result as its card and the compact list name it. */
export const CARD_RESULTS: Array<[string, string]> = [
  ['allow', 'Pellora可深读'],
  ['protect', '只提醒不细读'],
  ['block', '请Pellora忽略'],
]

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown): string => (typeof v === 'string' ? v : '')

export interface RuleDraft {
  kind: string
  value: string
  result: string
  note: string | null
}

/** The valid rules of an import file, or the reason there are none. */
export function parseRuleImport(source: string): { drafts: RuleDraft[] } | { error: string } {
  let doc: unknown
  try {
    doc = JSON.parse(source)
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) }
  }
  const list = Array.isArray(doc) ? doc : isObject(doc) && Array.isArray(doc.rules) ? doc.rules : []
  const drafts: RuleDraft[] = []
  for (const el of list) {
    if (!isObject(el)) continue
    if (!RESULTS.includes(el.result as never)) continue
    const value = el.value !== undefined ? el.value : el.pattern
    if (typeof value !== 'string' || value.trim() === '') continue
    drafts.push({
      kind: typeof el.kind === 'string' ? el.kind : '自定义',
      value,
      result: el.result as string,
      note: typeof el.note === 'string' ? el.note : null,
    })
  }
  if (drafts.length === 0) return { error: '导入文件中没有有效规则' }
  return { drafts }
}

export interface CandidateEdit {
  sender: string
  senderDomain: string
  mailboxId: string
  subjectContains: string
  result: string
  action: string
  priority: number | string
  rationale: string
}

const draftOf = (candidate: Json): Json => (isObject(candidate.draft) ? candidate.draft : {})
const predicateOf = (draft: Json): Json => (isObject(draft.predicate) ? draft.predicate : {})
const keywordsOf = (p: Json): string[] => (Array.isArray(p.subjectContains) ? p.subjectContains.map(String) : [])

export const confidenceOf = (candidate: Json): number => {
  const c = draftOf(candidate).parserConfidence
  return typeof c === 'number' ? c : 0
}

export function makeEdit(candidate: Json): CandidateEdit {
  const d = draftOf(candidate)
  const p = predicateOf(d)
  return {
    sender: text(p.sender),
    senderDomain: text(p.senderDomain),
    mailboxId: text(p.mailboxId),
    subjectContains: keywordsOf(p).join('，'),
    result: text(d.result) || 'allow',
    action: text(d.action) || 'ai',
    priority: typeof d.priority === 'number' ? d.priority : 0,
    rationale: text(d.rationale),
  }
}

const orNull = (v: string): string | null => (v.trim() === '' ? null : v.trim())

export function editedDraft(candidate: Json, edit: CandidateEdit): Json {
  const d = draftOf(candidate)
  const typed = Number(edit.priority)
  return {
    predicate: {
      sender: orNull(edit.sender),
      senderDomain: orNull(edit.senderDomain),
      subjectContains: edit.subjectContains
        .split(/[，,;；+、]/)
        .map((k) => k.trim())
        .filter((k) => k !== ''),
      mailboxId: orNull(edit.mailboxId),
    },
    result: edit.result,
    action: edit.action,
    priority: String(edit.priority).trim() === '' || !Number.isFinite(typed) || typed === 0 ? d.priority : typed,
    rationale: edit.rationale.trim() || d.rationale,
    sourceUtterance: d.sourceUtterance,
    parserConfidence: d.parserConfidence,
  }
}

/** The form filled from a low-confidence candidate. */
export function formFromCandidate(candidate: Json): RuleDraft {
  const d = draftOf(candidate)
  const p = predicateOf(d)
  const keywords = keywordsOf(p)
  let kind = '自定义'
  let value = ''
  if (text(p.mailboxId)) [kind, value] = ['邮箱', text(p.mailboxId)]
  else if (text(p.senderDomain)) [kind, value] = ['域名', text(p.senderDomain)]
  else if (keywords.length > 0) [kind, value] = ['关键词', keywords.join('，')]
  else if (text(p.sender)) [kind, value] = ['联系人', text(p.sender)]
  return { kind, value, result: text(d.result) || 'allow', note: text(d.sourceUtterance) || null }
}

/** Marker of the proposals the first scan makes for frequent automated senders. */
export const FIRST_SCAN_MARKER = 'first_scan_sender_cluster'

/**
 * A proposal the system made on its own (the first scan's, or one stamped with a "kind:id" marker such
 * as a thread's feedback) rather than one parsed from the user's own sentence.
 */
export function isSystemCandidate(candidate: Json): boolean {
  const by = text(candidate.createdByRunId)
  return by === FIRST_SCAN_MARKER || by.includes(':')
}

/** The pending proposals, the user's own first (newest first) and the system's after them. */
export function splitCandidates(candidates: Json[]): { own: Json[]; system: Json[] } {
  const pending = candidates.filter((c) => c.status === 'pending')
  const newestFirst = (a: Json, b: Json) => text(b.createdAt).localeCompare(text(a.createdAt))
  return {
    own: pending.filter((c) => !isSystemCandidate(c)).sort(newestFirst),
    system: pending.filter(isSystemCandidate),
  }
}

/** One line for a proposal in the compact list: its criterion. */
export function candidateCriterion(candidate: Json): string {
  const p = predicateOf(draftOf(candidate))
  const keywords = keywordsOf(p)
  if (text(p.sender)) return `发件人 ${text(p.sender)}`
  if (text(p.senderDomain)) return `域名 ${text(p.senderDomain)}`
  if (keywords.length > 0) return `主题含 ${keywords.join(' + ')}`
  return text(draftOf(candidate).sourceUtterance) || '未说明条件'
}
