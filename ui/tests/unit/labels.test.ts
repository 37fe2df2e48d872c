import { describe, expect, it } from 'vitest'
import * as l from '../../src/utils/labels'
import { smartMailTime, fullMailTimestamp } from '../../src/utils/datetime'

describe('label tables', () => {
  const cases: Array<[string, (v: string | null | undefined) => string, string | null | undefined, string]> = [
    ['rule result', l.ruleResultLabel, 'block', '拦截'],
    ['rule result empty text', l.ruleResultLabel, '', ''],
    ['rule result absent', l.ruleResultLabel, null, ''],
    ['verdict', l.decisionVerdictLabel, 'reminder', '提醒'],
    ['account status', l.accountStatusLabel, 'paused', '已暂停'],
    ['provider known', l.providerLabel, 'local_heuristic', '本地规则引擎'],
    ['provider unknown passes through', l.providerLabel, 'exchange', 'exchange'],
    ['auth type', l.authTypeLabel, 'app_password', '应用专用密码'],
    ['data class', l.dataClassLabel, 'S4', '邮件正文'],
    ['action type', l.actionTypeLabel, 'chat_plan_turn', 'PelChat规划'],
    ['action type of the cloud', l.actionTypeLabel, 'sent_smtp_from_cloud', '云端代发邮件'],
    ['rule kind', l.ruleKindLabel, 'privacy', '隐私保护'],
    ['cloud auth', l.cloudAuthLabel, 'C2', '哨兵临时读取正文'],
    ['cloud auth unknown', l.cloudAuthLabel, 'C9', 'C9'],
    ['cloud auth desc unknown', l.cloudAuthDesc, 'C9', ''],
    ['no prototype keys', l.ruleResultLabel, 'toString', 'toString'],
  ]
  it.each(cases)('%s', (_name, fn, input, expected) => {
    expect(fn(input)).toBe(expected)
  })

  it.each([
    ['application/zip', '压缩包'],
    ['application/PDF', 'PDF 文档'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', '表格'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'Word 文档'],
    ['image/png', '图片'],
    ['text/plain; charset=utf-8', '文本'],
    ['text/calendar', '日程邀请'],
    ['application/octet-stream', '文件'],
    ['', '文件'],
    [null, '文件'],
  ])('attachment kind of %j reads %j', (type, text) => {
    expect(l.attachmentKindLabel(type)).toBe(text)
  })

  it.each([
    ['application/octet-stream', 'statement.PDF', 'PDF 文档'],
    ['application/octet-stream', 'a.tar.gz', '压缩包'],
    ['image/png', 'photo.pdf', '图片'],
    ['application/octet-stream', 'noending', '文件'],
  ])('a bare %j named %j reads %j', (type, name, text) => {
    expect(l.attachmentKindLabel(type, name)).toBe(text)
  })

  it('summarises data classes, keeping unknown codes', () => {
    expect(l.dataClassSummary(['S0', 'S3', 'S9'])).toBe('设置、邮件元数据、S9')
  })

  it('maps delivery statuses to tones', () => {
    expect(['已送达', '投递失败', '待投递', '其他'].map(l.deliveryStatusTone)).toEqual(['allow', 'block', 'honey', 'default'])
  })
})

describe('mail times', () => {
  it.each([
    ['yesterday late evening read just after midnight', new Date(2026, 5, 9, 23, 50), new Date(2026, 5, 10, 0, 10), '昨天'],
    ['today shows the time', new Date(2026, 5, 10, 8, 5), new Date(2026, 5, 10, 12, 0), '08:05'],
    ['tomorrow shows the time of day', new Date(2026, 5, 11, 9, 30), new Date(2026, 5, 10, 12, 0), '09:30'],
    ['this week', new Date(2026, 5, 6, 9, 0), new Date(2026, 5, 10, 12, 0), '4 天前'],
    ['same year', new Date(2026, 0, 2, 9, 0), new Date(2026, 5, 10, 12, 0), '01-02'],
    ['earlier year', new Date(2025, 11, 30, 9, 0), new Date(2026, 5, 10, 12, 0), '2025-12-30'],
  ])('%s', (_name, mail, now, expected) => {
    expect(smartMailTime(mail.toISOString(), now.getTime())).toBe(expected)
  })

  it('writes the full local stamp and tolerates bad input', () => {
    expect(fullMailTimestamp(new Date(2026, 5, 10, 7, 4).toISOString())).toBe('2026-06-10 07:04')
    expect(fullMailTimestamp('garbage')).toBe('')
    expect(smartMailTime(null)).toBe('')
  })
})
