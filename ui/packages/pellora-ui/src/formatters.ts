// Number, money, size, duration and relative-time formatting shared by every screen.
// All functions are pure; a missing or NaN input counts as 0.

type Num = number | null | undefined

function num(value: Num): number {
  return typeof value === 'number' && !Number.isNaN(value) ? value : 0
}

// toFixed rounds the exact binary value, ties away from zero.
function fixed(value: number, digits: number): string {
  return value.toFixed(digits)
}

export function trimZeros(text: string): string {
  if (!text.includes('.')) return text
  return text.replace(/0+$/, '').replace(/\.$/, '')
}

function compactDigits(value: number): number {
  if (value < 10) return 2
  if (value < 100) return 1
  return 0
}

function roundedForDisplay(value: number): number {
  return Number(fixed(value, compactDigits(value)))
}

export function formatInteger(value: Num): string {
  const n = Math.trunc(num(value))
  const digits = String(Math.abs(n))
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',')
  return n < 0 ? `-${grouped}` : grouped
}

const TOKEN_TIERS: Array<[number, string]> = [
  [1, ''],
  [1_000, '千'],
  [1_000_000, '百万'],
  [100_000_000, '亿'],
]

export function formatTokenCount(value: Num): string {
  const n = Math.max(0, Math.floor(num(value)))
  if (n < 1000) return String(n)
  let tier = 0
  for (let i = TOKEN_TIERS.length - 1; i >= 0; i--) {
    if (n >= TOKEN_TIERS[i][0]) {
      tier = i
      break
    }
  }
  while (tier + 1 < TOKEN_TIERS.length) {
    const base = TOKEN_TIERS[tier][0]
    const next = TOKEN_TIERS[tier + 1][0]
    if (roundedForDisplay(n / base) < next / base) break
    tier += 1
  }
  const [base, suffix] = TOKEN_TIERS[tier]
  const scaled = n / base
  const text = trimZeros(fixed(scaled, compactDigits(scaled)))
  return suffix ? `${text} ${suffix}` : text
}

export const formatCount = formatTokenCount

export function formatMoneyMicros(value: Num): string {
  const yuan = Math.max(0, num(value)) / 1_000_000
  if (yuan >= 100_000_000) return `${trimZeros(fixed(yuan / 100_000_000, 2))} 亿元`
  if (yuan >= 10_000) return `${trimZeros(fixed(yuan / 10_000, 2))} 万元`
  return `${fixed(yuan, 2)} 元`
}

export function formatMoneyMicrosPrecise(value: Num): string {
  const micros = Math.max(0, Math.floor(num(value)))
  if (micros === 0) return '0 元'
  const yuan = micros / 1_000_000
  if (yuan >= 1) return `${fixed(yuan, 2)} 元`
  if (yuan >= 0.01) return `${trimZeros(fixed(yuan, 4))} 元`
  return `${trimZeros(fixed(yuan, 6))} 元`
}

export function formatPercent(value: Num): string {
  const p = Math.max(0, num(value)) * 100
  return `${p === 0 || p === 100 ? fixed(p, 0) : fixed(p, 1)}%`
}

export function formatPercentInt(value: Num): string {
  return `${Math.floor(Math.max(0, num(value)) * 100 + 0.5)}%`
}

export function formatPercentDelta(value: Num): string {
  const p = num(value) * 100
  return `${p > 0 ? '+' : ''}${fixed(p, 1)}%`
}

export function formatDecimal(value: Num, digits = 1): string {
  return fixed(num(value), digits)
}

export function formatMoneyCents(value: Num): string {
  return formatMoneyMicros(Math.max(0, num(value)) * 10_000)
}

const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB']

export function formatBytes(value: Num): string {
  const n = num(value)
  if (n < 1024) return `${Math.round(n)} B`
  let size = n / 1024
  let unit = 0
  while (size >= 1024 && unit < BYTE_UNITS.length - 1) {
    size /= 1024
    unit += 1
  }
  return `${trimZeros(fixed(size, size >= 10 ? 0 : 1))} ${BYTE_UNITS[unit]}`
}

function durationPart(value: number): { text: string; rounded: number } {
  const text = fixed(value, value < 10 ? 2 : 1)
  return { text: trimZeros(text), rounded: Number(text) }
}

export function formatDurationSeconds(value: Num): string {
  const s = Math.max(0, Math.floor(num(value)))
  if (s < 60) return `${s} 秒`
  const m = durationPart(s / 60)
  if (m.rounded < 60) return `${m.text} 分钟`
  const h = durationPart(s / 3600)
  if (h.rounded < 24) return `${h.text} 小时`
  return `${durationPart(s / 86400).text} 天`
}

export type TimeInput = Date | string | number | null | undefined

export function parseTime(input: TimeInput): number | null {
  if (input === null || input === undefined || input === '') return null
  const ms = input instanceof Date ? input.getTime() : typeof input === 'number' ? input : Date.parse(input)
  return Number.isFinite(ms) ? ms : null
}

const pad2 = (n: number) => String(n).padStart(2, '0')

export function localDate(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
}

export function localMidnight(ms: number): number {
  const d = new Date(ms)
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
}

export function formatRelativeTime(input: TimeInput, nowMs?: number): string {
  const t = parseTime(input)
  if (t === null) return ''
  const now = nowMs ?? Date.now()
  const diff = now - t
  if (diff < 0) return localDate(t)
  if (diff < 60_000) return '刚刚'
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`
  const days = Math.round((localMidnight(now) - localMidnight(t)) / 86_400_000)
  if (days === 1) return '昨天'
  if (days < 7) return `${days} 天前`
  return localDate(t)
}
