// Columns of the cloud capability card, derived from the snapshot and the last sync report.
import type { CloudSyncReportDto } from '../api/cloud'
import type { AppSnapshot } from '../api/types'
import { relativeAge } from '../utils/relative'

export type CardTone = 'ok' | 'warn' | 'bad' | 'off'
export interface CardColumn {
  title: string
  value: string
  tone: CardTone
  hint: string | null
}

const PAUSED_HINT = '在账户页开启云通道'

export function lastSyncText(report: CloudSyncReportDto | null, nowMs = Date.now()): string {
  const ms = report?.lastSyncedMs
  if (!ms) return '尚未同步'
  const age = nowMs - ms
  // A time in the future reads as just now; below a minute counts seconds.
  return `最近同步：${age < 0 ? '刚刚' : relativeAge(ms, nowMs)}`
}

export function cloudCardColumns(
  snapshot: AppSnapshot | null,
  report: CloudSyncReportDto | null,
  nowMs = Date.now(),
): CardColumn[] {
  const cloudOn = snapshot?.cloudOn ?? false
  const state = report?.state

  let sync: CardColumn
  if (!cloudOn) sync = { title: '云同步', value: '已暂停', tone: 'off', hint: PAUSED_HINT }
  else if (state === 'synced') sync = { title: '云同步', value: '已同步', tone: 'ok', hint: lastSyncText(report, nowMs) }
  else if (state === 'stale') sync = { title: '云同步', value: '滞后', tone: 'warn', hint: lastSyncText(report, nowMs) }
  else if (state === 'disconnected') sync = { title: '云同步', value: '断连', tone: 'bad', hint: report?.error || '检查网络' }
  else sync = { title: '云同步', value: '就绪', tone: 'ok', hint: '尚未触发首次同步' }

  let ai: CardColumn
  const rt = snapshot?.aiRuntimeStatus
  if (!rt) ai = { title: '托管 AI', value: '本地', tone: 'off', hint: null }
  else {
    const open = (t: typeof rt.capable) => Boolean(t?.circuitOpen && t.lastFailureReason)
    if (open(rt.capable) || open(rt.fast) || (!rt.capable?.configured && !rt.fast?.configured)) {
      const hint = open(rt.capable)
        ? rt.capable.lastFailureReason
        : open(rt.fast)
          ? rt.fast.lastFailureReason
          : '未配置 AI 模型'
      ai = { title: '托管 AI', value: '已停摆', tone: 'bad', hint }
    } else ai = { title: '托管 AI', value: '已托管', tone: 'ok', hint: null }
  }

  let sentinel: CardColumn
  if (!cloudOn) sentinel = { title: '云哨兵', value: '已暂停', tone: 'off', hint: PAUSED_HINT }
  else if (state === 'disconnected') sentinel = { title: '云哨兵', value: '断连', tone: 'bad', hint: '检查网络' }
  else if (state === 'stale') sentinel = { title: '云哨兵', value: '滞后', tone: 'warn', hint: '同步滞后，检查连接' }
  else sentinel = { title: '云哨兵', value: '看着呢', tone: 'ok', hint: '离线时云端代守' }

  return [sync, ai, sentinel]
}
