// What the window says: the page's own calendar, a chat source as one line, settings that follow the
// chosen provider, and a model at a local address called local.
import { describe, expect, it } from 'vitest'
import { HOURS, MINUTES, WEEKDAY_NAMES, dateFieldText, dateTimeText, monthGrid, monthTitle, parseDateText, shiftMonth, splitDateTime } from '../../src/utils/calendar'
import { sourceLine } from '../../src/utils/pelchat'
import { PUBLIC_ENDPOINT, fieldsForProvider } from '../../src/utils/settingsForm'
import { isLocalEndpoint, localTiers, processingTag } from '../../src/utils/aiTrace'
import { aiBadge } from '../../src/utils/mailRows'
import type { DecisionRowDto } from '../../src/api/types'

describe('calendar', () => {
  it('shows six weeks from the Sunday on or before the first, in Chinese', () => {
    const grid = monthGrid(2026, 11)
    expect(grid).toHaveLength(42)
    // 1 November 2026 is a Sunday; February 2026 starts on a Sunday too and ends before the sixth week.
    expect(grid[0]).toEqual({ date: '2026-11-01', day: 1, inMonth: true })
    expect(grid.filter((d) => d.inMonth).map((d) => d.day).at(-1)).toBe(30)
    expect(grid[41]).toEqual({ date: '2026-12-12', day: 12, inMonth: false })
    const march = monthGrid(2026, 3)
    expect(march[0]).toEqual({ date: '2026-03-01', day: 1, inMonth: true })
    const dec = monthGrid(2026, 12)
    expect(dec[0]).toEqual({ date: '2026-11-29', day: 29, inMonth: false })
    expect([...WEEKDAY_NAMES].join('')).toBe('日一二三四五六')
    expect(monthTitle(2026, 11)).toBe('2026年11月')
  })

  it('steps over years and reads only real dates', () => {
    expect(shiftMonth(2026, 12, 1)).toEqual({ year: 2027, month: 1 })
    expect(shiftMonth(2026, 1, -1)).toEqual({ year: 2025, month: 12 })
    expect(parseDateText('2024-02-29')).toEqual({ year: 2024, month: 2, day: 29 })
    for (const bad of ['2025-02-29', '2026-13-01', '2026-1-01', '', 'November']) expect(parseDateText(bad)).toBeNull()
  })

  it('reads and writes a date with its time as a datetime-local field does', () => {
    expect(splitDateTime('2026-06-30T18:05')).toEqual({ date: '2026-06-30', time: '18:05' })
    expect(splitDateTime('2026-06-30T18:05:30')).toEqual({ date: '2026-06-30', time: '18:05' })
    expect(splitDateTime('2026-06-30')).toEqual({ date: '2026-06-30', time: null })
    expect(splitDateTime('2026-06-30T24:00')).toEqual({ date: '2026-06-30', time: null })
    for (const bad of ['', '2026-02-30T10:00', 'tomorrow', '2026-06-30 18:05']) expect(splitDateTime(bad)).toEqual({ date: null, time: null })
    const { date, time } = splitDateTime('2026-06-30T18:05')
    expect(dateTimeText(date!, time!)).toBe('2026-06-30T18:05')
    expect(dateFieldText('2026-06-30T18:05', '选择时间')).toBe('2026-06-30 18:05')
    expect(dateFieldText('2026-06-30', '选择日期')).toBe('2026-06-30')
    expect(dateFieldText('', '选择时间')).toBe('选择时间')
    expect([HOURS.length, HOURS[0], HOURS[23], MINUTES.length, MINUTES[59]]).toEqual([24, '00', '23', 60, '59'])
  })
})

describe('a chat source', () => {
  const format = { sender: (f: string) => f.replace(/\s*<.*>$/, ''), date: (iso: string) => iso.slice(5, 10), subject: (s: string) => s.trim() }
  it('reads as its mail row when the page holds it, else as its card', () => {
    const row = { subject: ' Q2 预算 ', from: '田中 太郎 <tanaka@example.jp>', receivedAt: '2026-12-16T09:30:00Z' }
    expect(sourceLine({ snippet: 'Q2 预算 · 田中 · 摘要 · 预览' }, row, format)).toEqual({
      subject: 'Q2 预算', sender: '田中 太郎', date: '12-16', title: 'Q2 预算 · 田中 太郎 · 12-16',
    })
    expect(sourceLine({ snippet: 'Q2 预算 · tanaka@example.jp · 请确认' }, null, format)).toEqual({
      subject: 'Q2 预算', sender: 'tanaka@example.jp', date: '', title: 'Q2 预算 · tanaka@example.jp · 请确认',
    })
    expect(sourceLine({ target_id: 'event_1' }, null, format)).toMatchObject({ subject: 'event_1', sender: '' })
    expect(sourceLine({}, { subject: '', from: '', receivedAt: '' }, format).subject).toBe('（无主题）')
  })
})

describe('settings follow the provider', () => {
  const cases: Array<[string, string, { baseUrl: unknown; model: unknown }, { baseUrl: string; model: string }]> = [
    ['the local engine’s fields give way to a remote provider', 'openai_compatible', { baseUrl: 'local', model: 'heuristic-keywords-v1' }, { baseUrl: PUBLIC_ENDPOINT, model: 'gpt-4o-mini' }],
    ['the rule parser’s model too', 'custom', { baseUrl: ' LOCAL ', model: 'rule-parser-heuristic-v1' }, { baseUrl: PUBLIC_ENDPOINT, model: 'gpt-4o-mini' }],
    ['what the user typed stays', 'openai_compatible', { baseUrl: 'http://127.0.0.1:8080/v1', model: 'qwen2.5' }, { baseUrl: 'http://127.0.0.1:8080/v1', model: 'qwen2.5' }],
    ['the local engine takes "local" for the public endpoint', 'local_heuristic', { baseUrl: PUBLIC_ENDPOINT, model: 'gpt-4o-mini' }, { baseUrl: 'local', model: 'gpt-4o-mini' }],
    ['and for an empty address', 'local_heuristic', { baseUrl: null, model: null }, { baseUrl: 'local', model: '' }],
  ]
  it.each(cases)('%s', (_name, provider, fields, expected) => {
    expect(fieldsForProvider(provider, fields, 'gpt-4o-mini')).toEqual(expected)
  })
})

describe('a local model is called local', () => {
  it.each([
    ['http://127.0.0.1:11434/v1', true],
    ['http://localhost:8080', true],
    ['http://api.localhost/v1', true],
    ['http://[::1]:8000/v1', true],
    ['http://10.0.0.5/v1', true],
    ['http://172.16.3.4/v1', true],
    ['http://172.32.0.1/v1', false],
    ['https://192.168.1.20/v1', true],
    ['https://api.openai-compatible.example/v1', false],
    ['https://127.0.0.1.example.com/v1', false],
    ['local', false],
    ['', false],
  ])('%s → %s', (url, local) => expect(isLocalEndpoint(url)).toBe(local))

  it('labels a run on a local tier as local processing, a remote one as cloud', () => {
    const tiers = localTiers({ aiCapableBaseUrl: 'https://api.example.com/v1', aiFastBaseUrl: 'http://127.0.0.1:9000/v1' })
    expect([...tiers]).toEqual(['fast'])
    const row = { aiTierUsed: 'fast', aiModelUsed: 'fake-pro', aiDegradedFromTier: null } as unknown as DecisionRowDto
    expect(processingTag(row, null, tiers).text).toBe('本地模型处理')
    expect(processingTag({ ...row, aiTierUsed: 'capable' }, null, tiers).text).toBe('云端处理')
    expect(processingTag(row, null).text).toBe('云端处理')
  })

  it('badges an inbox row a local tier judged as local, every other row as before', () => {
    const tiers = localTiers({ aiCapableBaseUrl: 'https://api.example.com/v1', aiFastBaseUrl: 'http://127.0.0.1:9000/v1' })
    const row = { aiProcessed: true, aiTierUsed: 'fast', aiDegradedFromTier: null } as unknown as DecisionRowDto
    for (const [name, r, set, text] of [
      ['local tier', row, tiers, 'AI · 本地模型'],
      ['remote tier', { ...row, aiTierUsed: 'capable' }, tiers, 'AI · 远程'],
      ['no endpoints known', row, new Set<string>(), 'AI · 远程'],
      ['degraded first', { ...row, aiDegradedFromTier: 'capable' }, tiers, 'AI · 降级'],
      ['heuristic', { ...row, aiTierUsed: 'local_heuristic' }, tiers, 'AI · 本地'],
      ['not yet judged', { ...row, aiProcessed: false }, tiers, '待 AI 处理'],
    ] as const)
      expect(aiBadge(r as DecisionRowDto, set).text, name).toBe(text)
  })
})
