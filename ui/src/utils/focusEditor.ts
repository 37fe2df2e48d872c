// The focus project editor: normalising stored projects and building the saved input.
import type { FocusProjectDto } from '../api/types'
import { dueTime } from './sentinel'

export type WaitingKind = 'self' | 'person' | 'external' | 'nothing'

export interface FocusEditor {
  id: string | null
  title: string
  waitingKind: WaitingKind
  waitingValue: string
  desiredOutcome: string
  dueAtLocal: string
  priority: 'top' | 'normal'
  status: 'active' | 'paused' | 'archived'
  keywords: string
  mailboxScope: string
}

export const emptyFocusEditor = (): FocusEditor => ({
  id: null,
  title: '',
  waitingKind: 'self',
  waitingValue: '',
  desiredOutcome: '',
  dueAtLocal: '',
  priority: 'normal',
  status: 'active',
  keywords: '',
  mailboxScope: '',
})

export function normStatus(s: unknown): 'active' | 'paused' | 'archived' {
  const v = typeof s === 'string' ? s.trim().toLowerCase() : ''
  return v === 'paused' || v === 'archived' ? v : 'active'
}
export const normPriority = (p: unknown): 'top' | 'normal' => (typeof p === 'string' && p.trim().toLowerCase() === 'top' ? 'top' : 'normal')

export function normWaiting(w: unknown): { kind: WaitingKind; value: string } {
  if (!w || typeof w !== 'object') return { kind: 'self', value: '' }
  const o = w as { kind?: unknown; value?: unknown }
  const k = typeof o.kind === 'string' ? o.kind.toLowerCase() : ''
  const kind: WaitingKind = k === 'person' || k === 'external' || k === 'nothing' ? k : 'self'
  return { kind, value: typeof o.value === 'string' ? o.value : '' }
}

export function waitingLabel(w: unknown): string {
  const { kind, value } = normWaiting(w)
  if (kind === 'person') return value ? `等 ${value}` : '等某人'
  if (kind === 'external') return value ? `等 ${value}` : '等外部'
  if (kind === 'nothing') return '无卡点'
  return '等自己'
}

export function splitKeywords(text: string): string[] {
  return text.split(/[,，\n]/u).map((k) => k.trim()).filter((k) => k !== '')
}

const pad = (n: number) => String(n).padStart(2, '0')
export function toLocalInput(iso: string | null | undefined): string {
  if (!iso) return ''
  const t = Date.parse(iso)
  if (!Number.isFinite(t)) return ''
  const d = new Date(t)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`
}
export function fromLocalInput(text: string): string | null {
  if (text.trim() === '') return null
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text.trim())
  if (!m) return null
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]))
  return Number.isFinite(d.getTime()) ? d.toISOString() : null
}

export function editorFromProject(p: FocusProjectDto): FocusEditor {
  const w = normWaiting(p.waitingOn)
  return {
    id: p.id,
    title: p.title,
    waitingKind: w.kind,
    waitingValue: w.value,
    desiredOutcome: p.desiredOutcome ?? '',
    dueAtLocal: toLocalInput(p.dueAt),
    priority: normPriority(p.priority),
    status: normStatus(p.status),
    keywords: (p.keywords ?? []).join(', '),
    mailboxScope: p.mailboxScope ?? '',
  }
}

export function inputFromEditor(e: FocusEditor): Record<string, unknown> {
  const waitingOn =
    e.waitingKind === 'person' || e.waitingKind === 'external'
      ? { kind: e.waitingKind, value: e.waitingValue.trim() }
      : e.waitingKind === 'nothing'
        ? { kind: 'nothing' }
        : { kind: 'self_' }
  const outcome = e.desiredOutcome.trim()
  return {
    id: e.id,
    title: e.title.trim(),
    waitingOn,
    desiredOutcome: outcome === '' ? null : outcome,
    dueAt: fromLocalInput(e.dueAtLocal),
    priority: e.priority,
    status: e.status,
    keywords: splitKeywords(e.keywords),
    mailboxScope: e.mailboxScope === '' ? null : e.mailboxScope,
  }
}

/** A listed project saved again with another status only. */
export function inputWithStatus(p: FocusProjectDto, status: 'active' | 'paused'): Record<string, unknown> {
  return {
    id: p.id,
    title: p.title,
    waitingOn: p.waitingOn,
    desiredOutcome: p.desiredOutcome ?? null,
    dueAt: p.dueAt ?? null,
    priority: normPriority(p.priority),
    status,
    keywords: [...(p.keywords ?? [])],
    mailboxScope: p.mailboxScope ?? null,
  }
}

/** A listed project's meta line: who it waits on, the outcome and the due time, a future one with its date. */
export function projectMeta(p: FocusProjectDto, nowMs: number = Date.now()): string {
  let line = waitingLabel(p.waitingOn)
  if (p.desiredOutcome) line += ` · ${p.desiredOutcome}`
  if (p.dueAt) line += ` · ${dueTime(p.dueAt, nowMs)}`
  return line
}
