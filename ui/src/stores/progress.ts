// Live progress pushed by the shell: each mailbox's sync stage and the AI batch's and each mail's stage,
// kept a little after they end.
import { ipc } from '../api/ipc'
import type { AiProgressDto, SyncProgressDto } from '../api/types'
import { defineActions, defineGetters } from './part'

export const SYNC_STAGE_LINGER_MS = 4000
export const AI_PROGRESS_LINGER_MS = 2200

export interface SyncStage {
  stage: string
  label: string
  detail: string | null
  done: boolean
  ok: boolean
  at: number
}
export interface AiBatchProgress {
  processed: number
  total: number
  stage: string
  currentEventId: string | null
  currentSubject: string | null
  ok: boolean
  error: string | null
  at: number
}
export interface AiEventProgress {
  stage: string
  ok: boolean
  error: string | null
  at: number
}

export const progressState = () => ({
  syncListenerBound: false,
  aiProgressListenerBound: false,
  syncStages: {} as Record<string, SyncStage>,
  aiBatchProgress: null as AiBatchProgress | null,
  aiEventProgress: {} as Record<string, AiEventProgress>,
})

export const progressGetters = defineGetters({
  mailboxStage: (s) => (id: string): SyncStage | null => s.syncStages[id] ?? null,
  activeSyncStages: (s): SyncStage[] => Object.values(s.syncStages).filter((st) => !st.done),
  aiEventStage: (s) => (id: string): AiEventProgress | null => s.aiEventProgress[id] ?? null,
  aiBatchLabel: (s): string | null => {
    const b = s.aiBatchProgress
    if (!b) return null
    if (b.stage === 'queued' && b.total > 0) return `准备处理 ${b.total} 封`
    if (b.stage === 'completed') {
      const tail = !b.ok && b.error ? `，部分失败：${b.error}` : ''
      return `已处理 ${b.processed}/${b.total}${tail}`
    }
    if (b.stage === 'failed') return `处理失败：${b.error || '未知错误'}`
    if (b.total > 0) return `AI 处理中 ${Math.max(1, b.processed)}/${b.total}`
    return 'AI 处理中…'
  },
})

export const progressActions = defineActions({
  async bindSyncProgress() {
    if (this.syncListenerBound) return
    this.syncListenerBound = true
    try {
      await ipc.onSyncProgress((p) => this.recordSyncStage(p))
    } catch (error) {
      this.syncListenerBound = false
      console.error('bind sync_progress failed', error)
    }
  },
  async bindAiProgress() {
    if (this.aiProgressListenerBound) return
    this.aiProgressListenerBound = true
    try {
      await ipc.onAiProgress((p) => this.recordAiProgress(p))
    } catch (error) {
      this.aiProgressListenerBound = false
      console.error('bind ai_progress failed', error)
    }
  },
  recordSyncStage(p: SyncProgressDto) {
    const record: SyncStage = { stage: p.stage, label: p.label, detail: p.detail ?? null, done: p.done, ok: p.ok, at: Date.now() }
    this.syncStages[p.mailboxId] = record
    if (p.done) {
      setTimeout(() => {
        if (this.syncStages[p.mailboxId]?.at === record.at) delete this.syncStages[p.mailboxId]
      }, SYNC_STAGE_LINGER_MS)
    }
  },
  recordAiProgress(p: AiProgressDto) {
    const at = Date.now()
    this.aiBatchProgress = {
      processed: p.processed,
      total: p.total,
      stage: p.stage,
      currentEventId: p.eventId ?? null,
      currentSubject: p.subject ?? null,
      ok: p.ok,
      error: p.error ?? null,
      at,
    }
    const eventId = p.eventId
    if (eventId) {
      this.aiEventProgress[eventId] = { stage: p.stage, ok: p.ok, error: p.error ?? null, at }
      if (p.done || p.stage === 'succeeded' || p.stage === 'skipped') {
        setTimeout(() => {
          if (this.aiEventProgress[eventId]?.at === at) delete this.aiEventProgress[eventId]
        }, AI_PROGRESS_LINGER_MS)
      }
    }
    if (p.done) {
      setTimeout(() => {
        if (this.aiBatchProgress?.at === at) this.aiBatchProgress = null
      }, AI_PROGRESS_LINGER_MS)
    }
  },
})
