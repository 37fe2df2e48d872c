import { describe, expect, it } from 'vitest'
import * as f from '../../src/utils/formatters'

type Case = [name: string, fn: (v: number | undefined) => string, input: number | undefined, expected: string]

const cases: Case[] = [
  ['integer groups', f.formatInteger, 1234567, '1,234,567'],
  ['integer truncates negatives', f.formatInteger, -1234.9, '-1,234'],
  ['integer missing', f.formatInteger, undefined, '0'],
  ['integer NaN', f.formatInteger, NaN, '0'],
  ['tokens plain', f.formatTokenCount, 999, '999'],
  ['tokens thousands', f.formatTokenCount, 1234, '1.23 千'],
  ['tokens promote to next tier', f.formatTokenCount, 999999, '1 百万'],
  ['tokens millions', f.formatTokenCount, 12345678, '12.3 百万'],
  ['tokens hundred millions', f.formatTokenCount, 150000000, '1.5 亿'],
  ['tokens negative', f.formatTokenCount, -5, '0'],
  ['count alias', f.formatCount, 1234, '1.23 千'],
  ['money below a yuan', f.formatMoneyMicros, 1500, '0.00 元'],
  ['money ten-thousands', f.formatMoneyMicros, 200000000000, '20 万元'],
  ['money hundred-millions', f.formatMoneyMicros, 1.5e14, '1.5 亿元'],
  ['precise small', f.formatMoneyMicrosPrecise, 1500, '0.0015 元'],
  ['precise cents', f.formatMoneyMicrosPrecise, 25000, '0.025 元'],
  ['precise yuan', f.formatMoneyMicrosPrecise, 2500000, '2.50 元'],
  ['precise zero', f.formatMoneyMicrosPrecise, 0, '0 元'],
  ['precise tiny', f.formatMoneyMicrosPrecise, 12, '0.000012 元'],
  ['percent', f.formatPercent, 0.943, '94.3%'],
  ['percent whole', f.formatPercent, 1, '100%'],
  ['percent zero', f.formatPercent, 0, '0%'],
  ['percent above one', f.formatPercent, 1.5, '150.0%'],
  ['percent int', f.formatPercentInt, 0.734, '73%'],
  ['delta positive', f.formatPercentDelta, 0.032, '+3.2%'],
  ['delta negative', f.formatPercentDelta, -0.015, '-1.5%'],
  ['delta zero', f.formatPercentDelta, 0, '0.0%'],
  ['decimal keeps zeros', (v) => f.formatDecimal(v), 2, '2.0'],
  ['cents', f.formatMoneyCents, 150, '1.50 元'],
  ['bytes', f.formatBytes, 500, '500 B'],
  ['kilobytes', f.formatBytes, 1536, '1.5 KB'],
  ['megabytes', f.formatBytes, 1048576, '1 MB'],
  ['seconds', f.formatDurationSeconds, 45, '45 秒'],
  ['minutes', f.formatDurationSeconds, 90, '1.5 分钟'],
  ['rounded unit choice', f.formatDurationSeconds, 3599, '1 小时'],
  ['hours', f.formatDurationSeconds, 5400, '1.5 小时'],
  ['days', f.formatDurationSeconds, 86400, '1 天'],
]

describe('formatters', () => {
  it.each(cases)('%s', (_name, fn, input, expected) => {
    expect(fn(input)).toBe(expected)
  })
})

describe('formatRelativeTime', () => {
  // A fixed local noon keeps the calendar-day cases away from midnight.
  const now = new Date(2026, 5, 10, 12, 0, 0).getTime()
  const h = 3_600_000
  const cases: Array<[string, number | string, string]> = [
    ['30 seconds is just now', now - 30_000, '刚刚'],
    ['minutes', now - 5 * 60_000, '5 分钟前'],
    ['23 hours even across midnight', now - 23 * h, '23 小时前'],
    ['30 hours on the previous day', now - 30 * h, '昨天'],
    ['days this week', now - 3 * 24 * h, '3 天前'],
    ['older gives the date', new Date(2026, 4, 1, 9, 0).getTime(), '2026-05-01'],
    ['future gives the date', new Date(2026, 5, 12, 9, 0).getTime(), '2026-06-12'],
    ['unreadable text', 'not a time', ''],
    ['empty text', '', ''],
  ]
  it.each(cases)('%s', (_name, input, expected) => {
    expect(f.formatRelativeTime(input, now)).toBe(expected)
  })
})
