import { describe, expect, it } from 'vitest'
import { decisionDeadlineText } from '../../src/utils/mailRows'
import { projectMeta } from '../../src/utils/focusEditor'

const now = new Date(2026, 11, 15, 12, 0).getTime()
const at = (...p: [number, number, number, number, number]) => new Date(...p).toISOString()

describe('decision card deadline', () => {
  it.each([
    ['no deadline', null, 'mail', ''],
    ['later today', at(2026, 11, 15, 18, 0), 'mail', '截止 12-15 18:00'],
    ['in three days', at(2026, 11, 18, 18, 0), 'mail', '截止 12-18 18:00'],
    ['next year', at(2027, 0, 2, 8, 5), 'mail', '截止 2027-01-02 08:05'],
    ['earlier today', at(2026, 11, 15, 8, 0), 'mail', '截止 08:00'],
    ['from a focus project', at(2026, 11, 18, 18, 0), 'focus_project', '参考焦点截止 12-18 18:00'],
  ])('%s', (_name, deadline, source, text) => {
    expect(decisionDeadlineText({ deadline, deadlineSource: source } as never, now)).toBe(text)
  })
})

describe('focus project meta line', () => {
  const project = (over: Record<string, unknown>) =>
    ({ id: 'f', title: 'Q3', waitingOn: { kind: 'person', value: '王总' }, desiredOutcome: null, dueAt: null, priority: 'top', status: 'active', keywords: [], mailboxScope: null, ...over }) as never
  it.each([
    ['waiting only', {}, '等 王总'],
    ['with the outcome', { desiredOutcome: '拿到签字' }, '等 王总 · 拿到签字'],
    ['due on a later day', { dueAt: at(2026, 11, 18, 18, 0) }, '等 王总 · 12-18 18:00'],
    ['due earlier today', { dueAt: at(2026, 11, 15, 9, 30) }, '等 王总 · 09:30'],
  ])('%s', (_name, over, text) => expect(projectMeta(project(over), now)).toBe(text))
})
