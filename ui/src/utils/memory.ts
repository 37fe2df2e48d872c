// Pure helpers of the memory screen: search over the memory lists and the rows of the detail dialog.
import type { Json } from '../api/types'

export type PanelId = 'contacts' | 'projects' | 'todos' | 'commitments' | 'risks' | 'hints'

export interface MemoryLists {
  contacts: Json[]
  projects: Json[]
  todos: Json[]
  completedTodos: Json[]
  commitments: Json[]
  risks: Json[]
  hints: Json[]
}

const FIELDS: Record<keyof MemoryLists, string[]> = {
  contacts: ['name', 'role', 'lastSeen'],
  projects: ['name', 'active', 'members'],
  todos: ['text', 'from', 'due'],
  completedTodos: ['text', 'from', 'due'],
  commitments: ['text', 'due'],
  risks: ['text', 'source'],
  hints: ['title', 'summary'],
}

const list = (v: unknown): Json[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === 'object') as Json[]) : [])
const text = (v: unknown): string => (v === null || v === undefined ? '' : String(v))

export function memoryLists(view: unknown): MemoryLists {
  const m = (view && typeof view === 'object' ? view : {}) as Json
  return {
    contacts: list(m.contacts),
    projects: list(m.projects),
    todos: list(m.todos),
    completedTodos: list(m.completedTodos),
    commitments: list(m.commitments),
    risks: list(m.risks),
    hints: list(m.hints),
  }
}

export function filterMemory(lists: MemoryLists, query: string): MemoryLists {
  const q = query.trim().toLowerCase()
  if (q === '') return lists
  const out = {} as MemoryLists
  for (const key of Object.keys(FIELDS) as Array<keyof MemoryLists>) {
    out[key] = lists[key].filter((item) =>
      FIELDS[key]
        .map((f) => text(item[f]))
        .join(' ')
        .toLowerCase()
        .includes(q),
    )
  }
  return out
}

export const isMemoryEmpty = (l: MemoryLists): boolean => Object.values(l).every((x) => x.length === 0)

export const PANEL_TABS: Array<[PanelId, string]> = [
  ['contacts', '联系人'],
  ['projects', '项目'],
  ['todos', '待办'],
  ['commitments', '承诺'],
  ['risks', '风险'],
  ['hints', '偏好与规则建议'],
]

export function panelCount(l: MemoryLists, id: PanelId): number {
  return id === 'todos' ? l.todos.length + l.completedTodos.length : l[id].length
}

/** Every entry the memory screen lists, over all its panels: what the sidebar's badge counts. */
export function memoryEntryCount(l: MemoryLists): number {
  return PANEL_TABS.reduce((sum, [id]) => sum + panelCount(l, id), 0)
}

export function hintLabel(kind: unknown): string {
  if (kind === 'rule_hint') return '规则建议'
  if (kind === 'focus_link_correction') return '焦点纠错'
  return '偏好'
}

const KIND_LABELS: Record<string, string> = {
  contact: '联系人',
  project: '项目',
  commitment: '承诺',
  todo: '待办',
  risk: '风险',
  preference: '偏好',
  rule_hint: '规则建议',
  focus_link_correction: '焦点纠错',
}
const ACTION_LABELS: Record<string, string> = { remember: '记住', create_task: '生成待办', create_rule_hint: '建议规则', ignore: '忽略' }
export const candidateKindLabel = (k: unknown): string => KIND_LABELS[text(k)] ?? text(k)
export const proposedActionLabel = (a: unknown): string => ACTION_LABELS[text(a)] ?? text(a)

export interface DetailItem {
  id: string
  title: string
  meta: string
  aux: string
  kind: PanelId
  status?: 'done' | 'active'
  priority?: string
  archivable: boolean
}

export function detailItems(l: MemoryLists, tab: PanelId): DetailItem[] {
  switch (tab) {
    case 'contacts':
      return l.contacts.map((c) => ({ id: text(c.name), title: text(c.name), meta: text(c.role), aux: text(c.lastSeen), kind: tab, archivable: false }))
    case 'projects':
      return l.projects.map((p) => ({
        id: text(p.name),
        title: text(p.name),
        meta: `${text(p.members)} 成员`,
        aux: `活跃 ${text(p.active)}`,
        kind: tab,
        archivable: false,
      }))
    case 'todos':
      return [...l.todos, ...l.completedTodos].map((t) => ({
        id: text(t.id),
        title: text(t.text),
        meta: text(t.from) || '未标注来源',
        aux: text(t.due),
        kind: tab,
        status: t.done ? 'done' : 'active',
        priority: text(t.priority),
        archivable: true,
      }))
    case 'commitments':
      return l.commitments.map((c) => ({ id: text(c.id), title: text(c.text), meta: '承诺', aux: text(c.due), kind: tab, archivable: true }))
    case 'risks':
      return l.risks.map((r) => ({ id: text(r.id), title: text(r.text), meta: text(r.source), aux: '风险', kind: tab, archivable: true }))
    case 'hints':
      return l.hints.map((h) => ({
        id: text(h.id),
        title: text(h.title),
        meta: `${hintLabel(h.kind)} · ${text(h.summary)}`,
        aux: text(h.updatedAt),
        kind: tab,
        archivable: true,
      }))
  }
}

export function filterDetail(items: readonly DetailItem[], query: string, filter: string): DetailItem[] {
  const q = query.trim().toLowerCase()
  return items.filter(
    (i) =>
      (q === '' || `${i.title} ${i.meta} ${i.aux}`.toLowerCase().includes(q)) &&
      (filter === 'all' || i.status === filter || i.priority === filter),
  )
}

const AI_RAN = ['classify_importance', 'propose_memory', 'extract_action', 'ClassifyImportance', 'ProposeMemory', 'ExtractAction']
export const aiHasRun = (runs: ReadonlyArray<{ taskType: string }>): boolean => runs.some((r) => AI_RAN.includes(r.taskType))
