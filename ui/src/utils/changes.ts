// What a change names: the shell's "changed" payload, a chat answer's tool turns, an action on one mail.
import type { ChatTurnDto } from '../api/types'

/**
 * What an action or a background change names: the mails whose rows to read again, and the asks and
 * reminders it touched (those live in the bounded snapshot). Nothing named means anything may have
 * changed.
 */
export interface ChangedData {
  eventIds?: string[]
  askIds?: string[]
  reminderIds?: string[]
}

const KEYS = ['eventIds', 'askIds', 'reminderIds'] as const

/** Whether the change names what it touched (else everything is read again). */
export function isNamedChange(change: ChangedData): boolean {
  return KEYS.some((k) => Array.isArray(change[k]))
}

/**
 * The change a "changed" payload names: its id lists, or nothing named for null, for another shape
 * and for a list that holds anything but texts.
 */
export function changeFromPayload(payload: unknown): ChangedData {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return {}
  const p = payload as Record<string, unknown>
  const out: ChangedData = {}
  for (const k of KEYS) {
    const value = p[k]
    if (value === undefined) continue
    if (!Array.isArray(value) || !value.every((id) => typeof id === 'string')) return {}
    out[k] = [...value]
  }
  return out
}

/** Two changes as one: the ids of both, each once; nothing named when either names nothing. */
export function mergeChanges(a: ChangedData, b: ChangedData): ChangedData {
  if (!isNamedChange(a) || !isNamedChange(b)) return {}
  const out: ChangedData = {}
  for (const k of KEYS) {
    if (a[k] === undefined && b[k] === undefined) continue
    out[k] = [...new Set([...(a[k] ?? []), ...(b[k] ?? [])])]
  }
  return out
}

const EVENT_KEYS = new Set(['event_id', 'eventId', 'source_event_id', 'sourceEventId'])
const EVENT_LIST_KEYS = new Set(['event_ids', 'eventIds', 'source_event_ids', 'sourceEventIds'])

function collectEventIds(value: unknown, into: Set<string>, depth = 0) {
  if (depth > 6 || !value || typeof value !== 'object') return
  if (Array.isArray(value)) {
    for (const v of value) collectEventIds(v, into, depth + 1)
    return
  }
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    if (EVENT_KEYS.has(key) && typeof v === 'string' && v !== '') {
      into.add(v)
    } else if (EVENT_LIST_KEYS.has(key) && Array.isArray(v)) {
      for (const id of v) if (typeof id === 'string' && id !== '') into.add(id)
    } else {
      collectEventIds(v, into, depth + 1)
    }
  }
}

/**
 * What the tools of a chat answer's new turns may have changed: null when no tool ran or was confirmed
 * (the answer changed no row the page shows), else the mails their calls and results name; what else a
 * tool made (a draft, an ask, a rule) is in the bounded snapshot.
 */
export function chatToolChanges(turns: ChatTurnDto[]): ChangedData | null {
  const tools = turns.filter((t) => ['tool_call', 'tool_result', 'confirmation'].includes(t.content.kind))
  if (tools.length === 0) return null
  const ids = new Set<string>()
  for (const t of tools) collectEventIds(t.content.value, ids)
  return { eventIds: [...ids] }
}
