import { localDate, localMidnight, parseTime, type TimeInput } from 'pellora-ui'

const pad2 = (n: number) => String(n).padStart(2, '0')

function clock(ms: number): string {
  const d = new Date(ms)
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

/** Time shown in mail lists: the hour today, "昨天", days this week, then the date. */
export function smartMailTime(input: TimeInput, nowMs?: number): string {
  const t = parseTime(input)
  if (t === null) return ''
  const now = nowMs ?? Date.now()
  const days = Math.floor((localMidnight(now) - localMidnight(t)) / 86_400_000)
  if (days <= 0) return clock(t)
  if (days === 1) return '昨天'
  if (days < 7) return `${days} 天前`
  const d = new Date(t)
  if (d.getFullYear() === new Date(now).getFullYear()) return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
  return localDate(t)
}

export function fullMailTimestamp(input: TimeInput): string {
  const t = parseTime(input)
  if (t === null) return ''
  return `${localDate(t)} ${clock(t)}`
}
