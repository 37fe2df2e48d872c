import { describe, expect, it } from 'vitest'
import { cloudCardColumns, lastSyncText } from '../../src/components/cloudCard'
import { demoSnapshot } from '../../src/api/mockData'
import { relativeAge } from '../../src/utils/relative'

const now = 1_800_000_000_000

describe('cloud capability card', () => {
  it('pauses both cloud columns while the cloud is off', () => {
    const [sync, ai, sentinel] = cloudCardColumns(demoSnapshot({ cloudOn: false }), null, now)
    expect([sync.value, sync.tone, sentinel.value, sentinel.tone]).toEqual(['已暂停', 'off', '已暂停', 'off'])
    expect(ai).toMatchObject({ value: '已托管', tone: 'ok' })
  })

  it('follows the report state with the cloud on', () => {
    const s = demoSnapshot({ cloudOn: true })
    const cases: Array<[string | null, string, string, string]> = [
      ['synced', '已同步', '看着呢', '最近同步：30 秒前'],
      ['stale', '滞后', '滞后', '最近同步：30 秒前'],
      ['disconnected', '断连', '断连', 'net down'],
      [null, '就绪', '看着呢', '尚未触发首次同步'],
    ]
    for (const [state, syncValue, sentinelValue, hint] of cases) {
      const report = state ? { state, kinds: [], lastSyncedMs: now - 30_000, error: 'net down' } : null
      const [sync, , sentinel] = cloudCardColumns(s, report, now)
      expect([sync.value, sentinel.value, sync.hint], String(state)).toEqual([syncValue, sentinelValue, hint])
    }
  })

  it('stops the AI column on an open circuit with a reason, or without any configured tier', () => {
    const s = demoSnapshot()
    s.aiRuntimeStatus!.fast = { ...s.aiRuntimeStatus!.fast, circuitOpen: true, lastFailureReason: 'endpoint_error_503' }
    expect(cloudCardColumns(s, null, now)[1]).toMatchObject({ value: '已停摆', tone: 'bad', hint: 'endpoint_error_503' })
    s.aiRuntimeStatus!.fast.lastFailureReason = null
    expect(cloudCardColumns(s, null, now)[1].value).toBe('已托管')
    s.aiRuntimeStatus!.capable.configured = false
    s.aiRuntimeStatus!.fast.configured = false
    expect(cloudCardColumns(s, null, now)[1].hint).toBe('未配置 AI 模型')
    expect(cloudCardColumns(demoSnapshot({ aiRuntimeStatus: null }), null, now)[1]).toMatchObject({ value: '本地', tone: 'off' })
  })

  it('words the age of the last sync', () => {
    expect(lastSyncText(null, now)).toBe('尚未同步')
    expect(lastSyncText({ state: 'synced', kinds: [], lastSyncedMs: now + 5000, error: null }, now)).toBe('最近同步：刚刚')
    expect(relativeAge(now - 200, now)).toBe('1 秒前')
    expect(relativeAge(now - 3 * 86_400_000, now)).toBe('3 天前')
  })
})
