// Pure helpers of the value dashboard: drill-down dimension, bar heights and the token tiles.
import { formatMoneyMicros, formatPercentDelta, formatTokenCount } from 'pellora-ui'
import type { Json } from '../api/types'

export type Dimension = 'mailbox' | 'rule' | 'tier'

export function trendDimension(metricId: string): Dimension {
  if (metricId.startsWith('rule')) return 'rule'
  if (['cost', 'degraded', 'thread_synthesis'].some((k) => metricId.includes(k))) return 'tier'
  return 'mailbox'
}

/** Bar heights in percent of the largest value; a non-zero share is drawn at least 4 % tall. */
export function barHeights(values: readonly number[]): number[] {
  const max = Math.max(0, ...values.map((v) => (Number.isFinite(v) ? v : 0)))
  if (max === 0) return values.map(() => 0)
  return values.map((v) => Math.max(4, Math.round(((Number.isFinite(v) ? v : 0) / max) * 100)))
}

const n = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

export function tierTotal(tier: Json | null | undefined): number {
  if (!tier) return 0
  return n(tier.uncachedIn) + n(tier.cacheRead) + n(tier.cacheWrite) + n(tier.output)
}

export function tierTooltip(name: string, tier: Json | null | undefined): string {
  if (!tier) return `${name}: 0`
  return [
    name,
    `总用量：${formatTokenCount(tierTotal(tier))}`,
    `实际输入：${formatTokenCount(n(tier.uncachedIn))}`,
    `缓存复用：${formatTokenCount(n(tier.cacheRead))}`,
    `缓存写入：${formatTokenCount(n(tier.cacheWrite))}`,
    `生成输出：${formatTokenCount(n(tier.output))}`,
    `费用：${formatMoneyMicros(n(tier.costMicros))}`,
  ].join('\n')
}

export const rawTooltip = (label: string, value: unknown): string => `${label}: ${n(value)}`

/** One figure on a dashboard band; a tile with a trend opens that metric's trend panel. */
export interface DashTile {
  label: string
  value: string
  sub: string
  tip?: string
  trend?: readonly [string, string]
}

/**
 * A change against a reference period as shown. The service answers 1.0 (+100 %) when the reference
 * count is 0, so a ratio over no base says nothing: such a tile shows "—". `base` is the reference
 * count when known; `null` when only its absence can be told (`hasBase` false).
 */
export function deltaText(ratio: unknown, base: number | null, hasBase = true): string {
  if ((base !== null && base <= 0) || !hasBase) return '—'
  return formatPercentDelta(typeof ratio === 'number' && Number.isFinite(ratio) ? ratio : 0)
}

/**
 * The year-over-year tile: whether the store holds mail a year old or older, and the mail scanned in
 * the same period a year before, both as the service counted them over every stored mail (the page
 * holds only the newest rows, so it cannot tell by itself).
 */
export function yearAgoFigures(comparison: { hasYearAgoMail?: unknown; yearAgoScanned?: unknown }): { has: boolean; scanned: number } {
  const scanned = typeof comparison.yearAgoScanned === 'number' && Number.isFinite(comparison.yearAgoScanned) ? comparison.yearAgoScanned : 0
  return { has: comparison.hasYearAgoMail === true, scanned }
}
