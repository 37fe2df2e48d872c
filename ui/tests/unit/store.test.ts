import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { CLOUD_SYNC_KINDS_KEY, FIRST_RUN_KEY, readCloudSyncKinds, useAppStore } from '../../src/stores/app'
import { SNAPSHOT_DECISION_ROWS, decisionPage, demoDecisionRow, demoMailbox, demoSnapshot, snapshotDecisions } from '../../src/api/mockData'
import type { AppSnapshot, ChatTurnDto, MailboxSyncDto } from '../../src/api/types'
import { installBridge, type FakeBridge } from './fakeBridge'
import { backgroundRefresher } from '../../src/api/events'
import { changeFromPayload } from '../../src/utils/changes'

let bridge: FakeBridge
let snapshot: AppSnapshot

function fresh() {
  setActivePinia(createPinia())
  return useAppStore()
}

function turn(id: string, sessionId = 'mock-session-1', seq = 9): ChatTurnDto {
  return { id, sessionId, seq, role: 'assistant', content: { kind: 'assistant_text', value: { text: id } }, originRunId: null, cost: null, createdAt: '2026-06-10T00:00:00Z' }
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  snapshot = demoSnapshot()
  bridge = installBridge({
    cmd_snapshot: () => snapshot,
    cmd_list_chat_sessions: () => (snapshot.activeChatSession ? [snapshot.activeChatSession] : []),
    cmd_list_chat_turns: () => [],
  })
})

afterEach(() => {
  bridge.remove()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('hydration', () => {
  it('never selects a mail by itself, keeps a valid selection, clears one that is gone', async () => {
    const store = fresh()
    const second = demoDecisionRow({ id: 'event_2' })
    snapshot.decisions = [demoDecisionRow(), second]
    await store.hydrate()
    expect(store.selectedId).toBeNull()
    store.selectedId = 'event_2'
    await store.hydrate()
    expect(store.selectedId).toBe('event_2')
    snapshot.decisions = [demoDecisionRow({ id: 'event_3' })]
    await store.hydrate()
    expect(store.selectedId).toBeNull()
    store.selectedId = 'event_3'
    snapshot.decisions = []
    await store.hydrate()
    expect(store.selectedId).toBeNull()
  })

  it('closes the drawer on a switch to another screen, not on the same one', () => {
    const store = fresh()
    store.setScreen('inbox')
    store.selectedId = 'event_demo_plan'
    store.setScreen('inbox')
    expect(store.selectedId).toBe('event_demo_plan')
    store.setScreen('rules')
    expect(store.selectedId).toBeNull()
  })

  it('finishes onboarding once at the first snapshot with a mailbox', async () => {
    const store = fresh()
    store.setScreen('rules')
    await store.hydrate()
    expect(localStorage.getItem(FIRST_RUN_KEY)).toBe('1')
    expect(store.screen).toBe('sentinel')
    store.setScreen('rules')
    await store.hydrate()
    expect(store.screen).toBe('rules')
  })

  it('treats a stored "0" as not done and leaves onboarding up without a mailbox', async () => {
    localStorage.setItem(FIRST_RUN_KEY, '0')
    snapshot.mailboxAccounts = []
    const store = fresh()
    expect(store.firstRunCompleted).toBe(false)
    await store.hydrate()
    expect(store.firstRunCompleted).toBe(false)
  })

  it('keeps the previous snapshot on failure, shows the raw text without a timer and still binds events', async () => {
    vi.useFakeTimers()
    const store = fresh()
    await store.hydrate()
    const before = store.snapshot
    bridge.answers.cmd_snapshot = () => {
      throw 'core: storage error: server 503: locked'
    }
    await store.hydrate()
    expect(store.snapshot).toBe(before)
    expect(store.error).toBe('core: storage error: server 503: locked')
    vi.advanceTimersByTime(60_000)
    expect(store.error).not.toBeNull()
    expect(store.syncListenerBound && store.aiProgressListenerBound && store.chatTurnListenerBound).toBe(true)
  })

  it('reports unusable stored settings from the audit log', async () => {
    snapshot.audit = [{ id: 'a', time: '', createdAt: '', category: 'other', action: '解析应用设置失败', emphasis: '', target: 'app_settings' }]
    const store = fresh()
    await store.hydrate()
    expect(store.error).toBe('解析应用设置失败：已恢复默认设置，请检查系统设置。')
  })

  it('loads the viewed session turns, or falls back to the active session', async () => {
    bridge.answers.cmd_list_chat_turns = (args) => [turn(`t-${String(args.sessionId)}`)]
    const store = fresh()
    await store.hydrate()
    expect(store.viewedChatSessionId).toBe('mock-session-1')
    expect(store.chatTurns.map((t) => t.id)).toEqual(['t-mock-session-1'])
    store.viewedChatSessionId = 'gone'
    snapshot.activeChatSession = null
    await store.hydrate()
    expect(store.viewedChatSessionId).toBeNull()
    expect(store.chatTurns).toEqual([])
  })

  it('reads the chat between the snapshot and the mail lists, and a failed chat read is the raw error of hydrate', async () => {
    const active = snapshot.activeChatSession!
    bridge.answers.cmd_list_chat_sessions = () => [active, { ...active, id: 'older', status: 'archived' }]
    bridge.answers.cmd_list_chat_turns = (args) => [turn(`t-${String(args.sessionId)}`, String(args.sessionId))]
    bridge.answers.cmd_list_decision_page = () => ({ total: 0, rows: [], limit: 500, offset: 0 })
    const store = fresh()
    await store.searchDecisions({ search: '预算' })
    store.viewedChatSessionId = 'older'
    bridge.calls.length = 0
    await store.hydrate()
    expect(bridge.calls.map((c) => [c.cmd, c.args.sessionId])).toEqual([
      ['cmd_snapshot', undefined],
      ['cmd_list_chat_sessions', undefined],
      ['cmd_list_chat_turns', 'older'],
      ['cmd_list_decision_page', undefined],
    ])
    expect(store.chatTurns.map((t) => t.id)).toEqual(['t-older'])

    bridge.answers.cmd_list_chat_turns = () => {
      throw 'core: storage error: locked'
    }
    bridge.calls.length = 0
    await store.hydrate()
    expect(store.error).toBe('core: storage error: locked')
    expect(store.noticeTimer).toBeNull()
    expect(store.chatTurns.map((t) => t.id)).toEqual(['t-older'])
    expect(bridge.commands()).not.toContain('cmd_list_decision_page')
  })
})

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers())

  it('an error after a notice stays its full 5000 ms; a click clears it at once', () => {
    const store = fresh()
    store.setNotice('已保存')
    vi.advanceTimersByTime(2000)
    store.setError('失败了')
    vi.advanceTimersByTime(4999)
    expect(store.error).toBe('失败了')
    expect(store.notice).toBeNull()
    vi.advanceTimersByTime(1)
    expect(store.error).toBeNull()
    store.setError('再次失败')
    store.dismissNotice()
    expect(store.error).toBeNull()
  })

  it('a notice leaves after 3500 ms and only the last timer runs', () => {
    const store = fresh()
    store.setNotice('一')
    vi.advanceTimersByTime(3000)
    store.setNotice('二')
    vi.advanceTimersByTime(3000)
    expect(store.notice).toBe('二')
    vi.advanceTimersByTime(500)
    expect(store.notice).toBeNull()
  })
})

describe('progress events', () => {
  beforeEach(() => vi.useFakeTimers())

  it('drops a finished sync stage after 4000 ms unless a newer event replaced it', async () => {
    const store = fresh()
    await store.bindSyncProgress()
    const stage = { mailboxEmail: 'a@example.com', label: '完成', detail: null, ok: true }
    bridge.emit('sync_progress', { ...stage, mailboxId: 'm1', stage: 'done', done: true })
    bridge.emit('sync_progress', { ...stage, mailboxId: 'm2', stage: 'done', done: true })
    vi.advanceTimersByTime(1000)
    bridge.emit('sync_progress', { ...stage, mailboxId: 'm2', stage: 'fetch', done: false })
    vi.advanceTimersByTime(3000)
    expect(store.mailboxStage('m1')).toBeNull()
    expect(store.mailboxStage('m2')?.stage).toBe('fetch')
    expect(store.activeSyncStages).toHaveLength(1)
  })

  it('keeps a failed mail stage, drops a skipped one after 2200 ms, and clears a finished batch', () => {
    const store = fresh()
    const base = { subject: 's', processed: 1, total: 2, ok: true, error: null }
    store.recordAiProgress({ ...base, eventId: 'e1', stage: 'failed', done: false, ok: false, error: 'x' })
    store.recordAiProgress({ ...base, eventId: 'e2', stage: 'skipped', done: false })
    vi.advanceTimersByTime(2200)
    expect(store.aiEventStage('e1')?.stage).toBe('failed')
    expect(store.aiEventStage('e2')).toBeNull()
    store.recordAiProgress({ ...base, eventId: null, stage: 'completed', processed: 2, done: true })
    expect(store.aiBatchLabel).toBe('已处理 2/2')
    vi.advanceTimersByTime(2200)
    expect(store.aiBatchProgress).toBeNull()
  })

  it('labels the AI batch by its stage', () => {
    const store = fresh()
    const cases: Array<[Partial<{ stage: string; processed: number; total: number; ok: boolean; error: string | null }>, string]> = [
      [{ stage: 'queued', total: 5 }, '准备处理 5 封'],
      [{ stage: 'completed', processed: 3, total: 5, ok: false, error: '超时' }, '已处理 3/5，部分失败：超时'],
      [{ stage: 'failed', error: null }, '处理失败：未知错误'],
      [{ stage: 'processing', processed: 0, total: 4 }, 'AI 处理中 1/4'],
      [{ stage: 'processing', processed: 0, total: 0 }, 'AI 处理中…'],
    ]
    expect(store.aiBatchLabel).toBeNull()
    for (const [p, label] of cases) {
      store.recordAiProgress({ eventId: null, subject: null, processed: 0, total: 0, ok: true, error: null, done: false, stage: 'x', ...p })
      expect(store.aiBatchLabel, label).toBe(label)
    }
  })
})

describe('chat', () => {
  it('streams turns only while a request runs, once each, and replaces them with the reply', async () => {
    const store = fresh()
    await store.hydrate()
    store.appendStreamedChatTurn(turn('idle'))
    expect(store.chatTurns).toEqual([])
    let release!: () => void
    bridge.answers.cmd_send_chat_message = async () => {
      await new Promise<void>((r) => (release = r))
      return { session: { ...snapshot.activeChatSession!, id: 'mock-session-1' }, turns: [turn('final')] }
    }
    const sending = store.sendChatMessage({ sessionId: 'mock-session-1', text: '你好' })
    await flush()
    expect(store.chatTurns[0].id).toMatch(/^pending-/)
    store.appendStreamedChatTurn(turn('step'))
    store.appendStreamedChatTurn(turn('step'))
    store.appendStreamedChatTurn(turn('other', 'another-session'))
    expect(store.chatTurns.map((t) => t.id).slice(1)).toEqual(['step'])
    await store.sendChatMessage({ sessionId: null, text: 'ignored while sending' })
    expect(bridge.commands().filter((c) => c === 'cmd_send_chat_message')).toHaveLength(1)
    release()
    await sending
    expect(store.chatSending).toBe(false)
  })

  it('leaves no orphan user turn when the request fails', async () => {
    const store = fresh()
    bridge.answers.cmd_send_chat_message = () => {
      throw 'PelChat对话任务执行失败：planner down'
    }
    await store.sendChatMessage({ sessionId: null, text: '帮我查' })
    expect(store.chatTurns).toEqual([])
    expect(store.error).toBe('PelChat对话任务执行失败：planner down')
  })

  it('adopts the session of a new conversation', async () => {
    const store = fresh()
    snapshot.activeChatSession = null
    const created = { id: 's-new', status: 'active', startedAt: '', lastActivityAt: '', archivedAt: null, title: 't', turnCount: 2 }
    bridge.answers.cmd_send_chat_message = () => ({ session: created, turns: [turn('a', 's-new')] })
    bridge.answers.cmd_list_chat_sessions = () => [created]
    bridge.answers.cmd_list_chat_turns = () => [turn('a', 's-new')]
    await store.sendChatMessage({ sessionId: null, text: '新问题' })
    expect(store.viewedChatSessionId).toBe('s-new')
    expect(store.chatTurns.map((t) => t.id)).toEqual(['a'])
  })

  function toolTurn(id: string, kind: 'tool_call' | 'tool_result', value: unknown): ChatTurnDto {
    return { ...turn(id), role: kind, content: { kind, value: value as never } }
  }

  it('an answer arrives once: no snapshot, sessions or turns read again, and a streamed turn stays as shown', async () => {
    const store = fresh()
    await store.hydrate()
    const session = { ...snapshot.activeChatSession!, id: 'mock-session-1', title: '预算', turnCount: 2 }
    bridge.answers.cmd_send_chat_message = () => {
      store.appendStreamedChatTurn(turn('step'))
      return { session, turns: [{ ...turn('user'), role: 'user' }, turn('step')] }
    }
    bridge.calls.length = 0
    await store.sendChatMessage({ sessionId: 'mock-session-1', text: '你好' })
    expect(store.chatTurns.map((t) => t.id)).toEqual(['user', 'step'])
    expect(bridge.commands()).toEqual(['cmd_send_chat_message'])
    expect(store.chatSessions.find((s) => s.id === 'mock-session-1')?.title).toBe('预算')
    expect(store.snapshot?.activeChatSession?.turnCount).toBe(2)
  })

  it('re-reads the mails and the snapshot a tool of the answer changed, never the chat lists', async () => {
    const cases = [
      { name: 'a tool changed a mail', turns: [toolTurn('c1', 'tool_call', { tool: 'mark_mail', args: { event_id: 'event_1' } }), toolTurn('r1', 'tool_result', { tool: 'mark_mail', outcome: { kind: 'success', value: true } })], rows: ['event_1'] },
      { name: 'a tool made a draft', turns: [toolTurn('r2', 'tool_result', { tool: 'draft_reply', outcome: { kind: 'success', value: { id: 'outgoing_1', source_event_id: 'event_2' } } })], rows: ['event_2'] },
      { name: 'a tool naming no mail', turns: [toolTurn('r3', 'tool_result', { tool: 'search_memory', outcome: { kind: 'success', value: [] } })], rows: [] },
    ]
    for (const c of cases) {
      const store = fresh()
      await store.hydrate()
      bridge.answers.cmd_send_chat_message = () => ({ session: { ...snapshot.activeChatSession!, id: 'mock-session-1' }, turns: [turn('old'), ...c.turns] })
      store.chatTurns = [turn('old')]
      bridge.calls.length = 0
      await store.sendChatMessage({ sessionId: 'mock-session-1', text: '处理一下' })
      const got = bridge.calls.filter((x) => x.cmd === 'cmd_get_decision').map((x) => x.args.id)
      expect(got, c.name).toEqual(c.rows)
      expect(bridge.commands().filter((x) => x === 'cmd_snapshot'), c.name).toHaveLength(1)
      expect(bridge.commands(), c.name).not.toContain('cmd_list_chat_turns')
      expect(bridge.commands(), c.name).not.toContain('cmd_list_chat_sessions')
    }
  })
})

describe('a background change', () => {
  const cases = [
    { name: 'a pass that names its mails', payload: { eventIds: ['event_1'], askIds: ['agent_ask_1'], reminderIds: [] }, rows: ['event_1'], full: false },
    { name: 'a pass that names only asks', payload: { eventIds: [], askIds: ['agent_ask_1'], reminderIds: [] }, rows: [], full: false },
    { name: 'a pass not described by ids', payload: null, rows: [], full: true },
    { name: 'an unknown push', payload: { eventIds: 'event_1' }, rows: [], full: true },
    { name: 'another shape', payload: [1, 2], rows: [], full: true },
  ]
  it('re-reads the named rows and the snapshot, or everything when it names nothing', async () => {
    for (const c of cases) {
      const store = fresh()
      bridge.answers.cmd_get_decision = (args) => demoDecisionRow({ id: args.id as string })
      await store.hydrate()
      bridge.calls.length = 0
      await store.refreshAfterBackgroundChange(changeFromPayload(c.payload))
      const cmds = bridge.commands()
      expect(bridge.calls.filter((x) => x.cmd === 'cmd_get_decision').map((x) => x.args.id), c.name).toEqual(c.rows)
      expect(cmds.filter((x) => x === 'cmd_snapshot'), c.name).toHaveLength(1)
      expect(cmds.includes('cmd_list_chat_sessions'), c.name).toBe(c.full)
    }
  })

  it('events close together make one re-read with what they name together; one naming nothing makes it full', async () => {
    vi.useFakeTimers()
    const seen: unknown[] = []
    const refresher = backgroundRefresher(async (change) => void seen.push(change))
    refresher.notify(changeFromPayload({ eventIds: ['e1'], askIds: [] }))
    refresher.notify(changeFromPayload({ eventIds: ['e2', 'e1'], reminderIds: ['r1'] }))
    await vi.runAllTimersAsync()
    refresher.notify(changeFromPayload({ eventIds: ['e3'] }))
    refresher.notify(changeFromPayload(null))
    await vi.runAllTimersAsync()
    refresher.dispose()
    expect(seen).toEqual([{ eventIds: ['e1', 'e2'], askIds: [], reminderIds: ['r1'] }, {}])
  })
})

describe('data actions', () => {
  it('sends one sync per mailbox while it runs, and another mailbox in parallel', async () => {
    const store = fresh()
    const result = (id: string): MailboxSyncDto => ({ mailboxId: id, mailboxEmail: `${id}@example.com`, ok: true, fetched: 1, imported: 1, skipped: 0, message: '' })
    bridge.answers.cmd_sync_mailbox_account = (args) => result(String(args.id))
    const runs = [store.syncMailbox('m1'), store.syncMailbox('m1'), store.syncMailbox('m2')]
    expect(await Promise.all(runs)).toEqual([true, false, true])
    expect(bridge.calls.filter((c) => c.cmd === 'cmd_sync_mailbox_account').map((c) => c.args.id)).toEqual(['m1', 'm2'])
    expect(store.isMailboxBusy('m1')).toBe(false)
  })

  it('reports a partial and a total sync failure', async () => {
    const store = fresh()
    const ok: MailboxSyncDto = { mailboxId: 'a', mailboxEmail: 'a@example.com', ok: true, fetched: 3, imported: 3, skipped: 0, message: '' }
    const bad: MailboxSyncDto = { ...ok, mailboxId: 'b', mailboxEmail: 'b@example.com', ok: false, imported: 0, message: '登录失败' }
    bridge.answers.cmd_sync_all_mailboxes = () => [ok, bad]
    expect(await store.syncAllMailboxes()).toBe(false)
    expect(store.notice).toBe('同步完成，新增 3 封，1 个邮箱需要处理配置')
    bridge.answers.cmd_sync_all_mailboxes = () => [{ ...bad, mailboxEmail: 'c@example.com' }, bad]
    expect(await store.syncAllMailboxes()).toBe(false)
    expect(store.error).toBe('c@example.com：登录失败；b@example.com：登录失败')
  })

  it('words thread refreshes and empty AI batches as notices', async () => {
    const store = fresh()
    bridge.answers.cmd_refresh_thread_lines = () => ({ archivedCount: 0, clusterTotal: 0, succeededCount: 0, failedCount: 0, noThreadLineCount: 0, lastError: null })
    await store.refreshThreadLines()
    expect(store.notice).toBe('主线刷新：暂无 ≥2 封同主题候选簇')
    bridge.answers.cmd_process_unprocessed_with_ai = () => 0
    await store.processUnprocessedWithAi()
    expect(store.notice).toBe('没有待 AI 处理的邮件')
  })

  it('keeps a failing channel toggle error until clicked, and does not hydrate after a failure', async () => {
    vi.useFakeTimers()
    const store = fresh()
    bridge.answers.cmd_toggle_channel = () => {
      throw 'not found: channel x'
    }
    await store.toggleChannel('x')
    vi.advanceTimersByTime(10_000)
    expect(store.error).toBe('not found: channel x')
    expect(bridge.commands()).not.toContain('cmd_snapshot')
  })

  it('never turns the cloud off by saving while the cloud status is unknown', async () => {
    const store = fresh()
    snapshot.cloudOn = true
    await store.hydrate()
    bridge.answers.cmd_update_settings = (args) => args.input
    await store.saveSettings({ pollSeconds: 60, cloudOn: false })
    const sent = bridge.calls.find((c) => c.cmd === 'cmd_update_settings')!.args.input as Record<string, unknown>
    expect(sent.cloudOn).toBe(true)
    store.cloudStep = 'connected'
    await store.saveSettings({ pollSeconds: 60, cloudOn: false })
    const second = bridge.calls.filter((c) => c.cmd === 'cmd_update_settings')[1].args.input as Record<string, unknown>
    expect(second.cloudOn).toBe(false)
  })
})

describe('feedback mail', () => {
  it('falls back to copyable text without a connected SMTP account and saves nothing', async () => {
    snapshot.mailboxAccounts = snapshot.mailboxAccounts.map((a) => ({ ...a, smtpHost: '  ' }))
    const store = fresh()
    await store.openFeedbackCompose({ source: 'sidebar', threadLine: snapshot.threadLines[0] })
    expect(store.feedbackFallback?.subject).toBe('[Pellora 反馈] 使用反馈')
    expect(store.feedbackFallback?.bodyText).toContain('主线 ID：thread_demo_plan')
    expect(store.feedbackFallback?.diagnostic).toMatch(/^当前没有已连接且配置了 SMTP 的邮箱账户/)
    expect(bridge.commands()).not.toContain('cmd_save_outgoing_draft')
  })

  it('saves a draft to the feedback address for a thread failure and never sends it', async () => {
    const store = fresh()
    bridge.answers.cmd_save_outgoing_draft = (args) => ({ ...(args.input as object), id: 'out_1', mailboxEmail: 'x', status: 'draft', updatedAt: '', createdAt: '' })
    const line = { ...snapshot.threadLines[0], state: 'extraction_failed', errorMessage: null, noThreadLineReason: '证据不足' }
    await store.openFeedbackCompose({ source: 'thread_failure', threadLine: line, reason: '主线不对' })
    const input = bridge.calls.find((c) => c.cmd === 'cmd_save_outgoing_draft')!.args.input as Record<string, unknown>
    expect(input.subject).toBe('[Pellora 反馈] 主线综合失败 thread_demo_plan')
    expect(input.sourceRunId).toBe('run_demo_decision')
    expect(input.bodyText).toContain('错误说明：证据不足')
    expect(input.bodyText).toContain('用户选择原因：主线不对')
    expect(store.composeDraft?.id).toBe('out_1')
    expect(bridge.commands()).not.toContain('cmd_send_outgoing_message')
  })
})

describe('cloud', () => {
  it('reads the device sync kinds: known entries in order, defaults for bad values', () => {
    localStorage.setItem(CLOUD_SYNC_KINDS_KEY, JSON.stringify(['rule', 'bogus', 'mail_event']))
    expect(readCloudSyncKinds()).toEqual(['rule', 'mail_event'])
    localStorage.setItem(CLOUD_SYNC_KINDS_KEY, 'not json')
    expect(readCloudSyncKinds()).toEqual(['settings', 'rule', 'reminder', 'memory'])
    localStorage.setItem(CLOUD_SYNC_KINDS_KEY, '{"rule":1}')
    expect(readCloudSyncKinds()).toEqual(['settings', 'rule', 'reminder', 'memory'])
  })

  it('ends unavailable without refresh or profile when the cloud is not configured', async () => {
    bridge.answers.cmd_cloud_status = () => ({ featureCompiled: true, enabled: false, baseUrl: '', accountUrl: '', deviceId: 'd' })
    const store = fresh()
    await store.loadCloudStatus()
    expect(store.cloudStep).toBe('unavailable')
    expect(bridge.commands()).toEqual(['cmd_cloud_status'])
  })

  it('a browser sign-in that times out ends in error and forgets the pending link', async () => {
    const store = fresh()
    store.cloudStatus = { featureCompiled: true, enabled: true, baseUrl: '', accountUrl: '', deviceId: 'd' }
    store.cloudStep = 'idle'
    bridge.answers.cmd_cloud_start_pkce = () => ({ sessionId: 's1', authorizeUrl: 'https://account.example.com/authorize?x=1', redirectUri: 'http://127.0.0.1:5/cb' })
    bridge.answers.cmd_cloud_wait_pkce = () => {
      throw 'http: timed out'
    }
    await store.startCloudChannel()
    expect(store.cloudStep).toBe('error')
    expect(store.cloudError).toBe('等待浏览器授权超时或失败：http: timed out')
    expect(store.cloudPending).toBeNull()
    expect(bridge.calls.find((c) => c.cmd === 'cmd_open_external_url')?.args).toEqual({ url: 'https://account.example.com/authorize?x=1' })
  })

  it('a pending browser sign-in survives status reads, and a second one is refused', async () => {
    const store = fresh()
    const enabled = { featureCompiled: true, enabled: true, baseUrl: '', accountUrl: '', deviceId: 'd' }
    store.cloudStatus = enabled
    store.cloudStep = 'idle'
    bridge.answers.cmd_cloud_status = () => enabled
    bridge.answers.cmd_cloud_refresh = () => {
      throw 'no refresh token'
    }
    bridge.answers.cmd_cloud_me = () => {
      throw 'unauthorized'
    }
    bridge.answers.cmd_open_external_url = () => {
      throw 'no browser'
    }
    bridge.answers.cmd_cloud_start_pkce = () => ({ sessionId: 's1', authorizeUrl: 'https://a.example.com/authorize', redirectUri: '' })
    let failWait: (reason: string) => void = () => {}
    bridge.answers.cmd_cloud_wait_pkce = () =>
      new Promise((_, reject) => {
        failWait = reject
      })
    const first = store.startCloudChannel()
    await vi.waitFor(() => expect(bridge.commands()).toContain('cmd_cloud_wait_pkce'))
    const openError = store.cloudError

    // Opening the accounts screen reads the status twice while the browser is still open.
    await store.loadCloudStatus()
    await store.loadCloudStatus()
    expect(store.cloudStep).toBe('authorizing')
    expect(store.cloudPending?.verificationUri).toBe('https://a.example.com/authorize')
    expect(store.cloudError).toBe(openError)

    // Even a step changed under it does not let a second sign-in start.
    store.cloudStep = 'idle'
    await store.startCloudChannel()
    expect(bridge.commands().filter((c) => c === 'cmd_cloud_start_pkce')).toHaveLength(1)

    failWait('http: timed out')
    await first
    expect(store.cloudStep).toBe('error')
    expect(store.cloudPending).toBeNull()
    // The wait has ended: a new sign-in may start, and a status read decides the step again.
    bridge.answers.cmd_cloud_wait_pkce = () => {
      throw 'http: timed out'
    }
    await store.startCloudChannel()
    expect(bridge.commands().filter((c) => c === 'cmd_cloud_start_pkce')).toHaveLength(2)
    await store.loadCloudStatus()
    expect(store.cloudStep).toBe('idle')
  })

  it('stays connected when only the device registration fails', async () => {
    const store = fresh()
    store.cloudStatus = { featureCompiled: true, enabled: true, baseUrl: '', accountUrl: '', deviceId: 'd' }
    bridge.answers.cmd_cloud_start_pkce = () => ({ sessionId: 's1', authorizeUrl: 'https://a.example.com/authorize', redirectUri: '' })
    bridge.answers.cmd_cloud_me = () => ({ id: 'u1', nickname: '小林', avatarUrl: '', role: '', adminLevel: '' })
    bridge.answers.cmd_cloud_register_device = () => {
      throw 'server 500: boom'
    }
    bridge.answers.cmd_cloud_sync_now = () => ({ state: 'synced', kinds: [], lastSyncedMs: 5, error: null })
    await store.startCloudChannel()
    expect(store.cloudStep).toBe('connected')
    expect(store.cloudAuthed).toBe(true)
    expect(store.cloudError).toBe('设备登记失败（已登录但暂时无法同步）：Tovarine云服务暂时不可用，请稍后再试。')
  })

  it('disconnecting turns the cloud off and signs out, and a failed sign-out is shown', async () => {
    const store = fresh()
    store.snapshot = { ...(store.snapshot ?? {}), cloudOn: true } as never
    store.cloudStep = 'connected'
    bridge.answers.cmd_set_cloud_on = () => false
    bridge.answers.cmd_cloud_sign_out = () => null
    await store.disconnectCloud()
    // Between the two the store re-reads its data (snapshot, chat); the order of the two calls is what counts.
    expect(bridge.commands().filter((c) => c === 'cmd_set_cloud_on' || c === 'cmd_cloud_sign_out')).toEqual([
      'cmd_set_cloud_on',
      'cmd_cloud_sign_out',
    ])
    expect(store.cloudStep).toBe('idle')
    expect(store.cloudMe).toBeNull()
    expect(store.cloudError).toBe('')

    bridge.answers.cmd_cloud_sign_out = () => {
      throw 'keyring: locked'
    }
    await store.disconnectCloud()
    expect(store.cloudStep).toBe('idle')
    expect(store.cloudError).toBe('keyring: locked')
  })

  it('a failed sync keeps the earlier lastSyncedMs in a disconnected report', async () => {
    const store = fresh()
    store.cloudStep = 'connected'
    bridge.answers.cmd_cloud_sync_now = () => ({ state: 'synced', kinds: [], lastSyncedMs: 1234, error: null })
    await store.runCloudSync()
    bridge.answers.cmd_cloud_sync_now = () => {
      throw 'missing access token: '
    }
    await store.runCloudSync()
    expect(store.cloudSyncReport).toEqual({ state: 'disconnected', kinds: [], lastSyncedMs: 1234, error: '尚未登录Tovarine云账号，请先登录后再试。' })
  })

  it('refuses the cloud switch when not signed in', async () => {
    const store = fresh()
    await store.hydrate()
    await store.toggleCloud()
    expect(store.error).toBe('请先登录Tovarine云账号后再开启云通道')
    expect(bridge.commands()).not.toContain('cmd_set_cloud_on')
  })
})

describe('rows past the snapshot window', () => {
  // The shell's store: 3,000 mails; the snapshot sends the newest and the rest comes by page.
  function mailStore(count = 3000) {
    const mailbox = demoMailbox(count)
    snapshot = demoSnapshot({ decisions: snapshotDecisions(mailbox), decisionsTotal: count, decisionsUnprocessed: 7 })
    bridge.answers.cmd_list_decision_page = (args) => decisionPage(mailbox, args.query as Record<string, unknown>)
    bridge.answers.cmd_get_decision = (args) => mailbox.find((r) => r.id === args.id) ?? null
    return mailbox
  }
  const pages = () => bridge.calls.filter((c) => c.cmd === 'cmd_list_decision_page').map((c) => c.args.query)
  const W = SNAPSHOT_DECISION_ROWS

  it('reads older rows by page after the window and counts from the snapshot, not the rows held', async () => {
    mailStore()
    const store = fresh()
    await store.hydrate()
    expect(store.decisions).toHaveLength(W)
    expect(store.decisionsTotal).toBe(3000)
    expect(store.unprocessedCount).toBe(7)
    expect(store.hasOlderDecisions).toBe(true)
    await store.loadOlderDecisions()
    await store.loadOlderDecisions()
    await store.loadOlderDecisions()
    expect(pages()).toEqual([
      { filter: 'all', mailboxId: null, search: '', offset: W, limit: 500, afterId: `event_demo_${W - 1}` },
      { filter: 'all', mailboxId: null, search: '', offset: W + 500, limit: 500, afterId: `event_demo_${W + 499}` },
      { filter: 'all', mailboxId: null, search: '', offset: W + 1000, limit: 500, afterId: `event_demo_${W + 999}` },
    ])
    expect(store.decisions).toHaveLength(W + 1500)
    expect(store.decisions[W + 1499].id).toBe(`event_demo_${W + 1499}`)
    // a fresh snapshot reads the older rows held again, keyed from its window's last row
    bridge.calls.length = 0
    await store.hydrate()
    expect(store.decisions).toHaveLength(W + 1500)
    expect(pages()[0]).toMatchObject({ afterId: `event_demo_${W - 1}` })
  })

  it('reaches every row once, to the last, while new mail moves the window', async () => {
    const mailbox = mailStore(1300)
    const store = fresh()
    await store.hydrate()
    await store.loadOlderDecisions()
    // Two new mails arrive: the next snapshot's window ends two rows earlier.
    const arrived = (n: number) => demoDecisionRow({ id: `event_new_${n}`, receivedAt: `2099-01-0${n}T00:00:00Z`, subject: `新邮件 ${n}` })
    mailbox.unshift(arrived(2), arrived(1))
    snapshot = demoSnapshot({ decisions: snapshotDecisions(mailbox), decisionsTotal: mailbox.length, decisionsUnprocessed: 7 })
    await store.refresh({ eventIds: ['event_new_1'] })
    // a gap would leave rows never read: the pages end short of the count
    for (let i = 0; i < 5 && store.hasOlderDecisions; i++) await store.loadOlderDecisions()
    expect(store.hasOlderDecisions).toBe(false)
    const ids = store.decisions.map((r) => r.id)
    expect(new Set(ids).size).toBe(ids.length)
    expect(ids).toEqual(mailbox.map((r) => r.id))
    expect(store.decisionsTotal).toBe(1302)
  })

  it('searches the store, drops a superseded answer and opens a row found past the window', async () => {
    mailStore()
    const store = fresh()
    await store.hydrate()
    const first = store.searchDecisions({ filter: 'inbox', search: '预算' })
    await store.searchDecisions({ filter: 'inbox', search: '#2999' })
    await first
    expect(store.decisionSearch).toMatchObject({ search: '#2999', total: 1, loading: false })
    expect(store.decisionSearch!.rows.map((r) => r.id)).toEqual(['event_demo_2999'])
    store.setSelected('event_demo_2999')
    expect(store.selectedDecision?.subject).toBe('团队活动 #2999')
    store.clearDecisionSearch()
    expect(store.decisionSearch).toBeNull()
  })

  it('re-reads only the changed mail after an action on one mail', async () => {
    const mailbox = mailStore()
    bridge.answers.cmd_process_event_with_ai = (args) => {
      const row = mailbox.find((r) => r.id === args.id)!
      row.aiSummary = 'fresh summary'
      return true
    }
    bridge.answers.cmd_event_harness_runs = () => []
    const store = fresh()
    await store.hydrate()
    await store.loadOlderDecisions()
    bridge.calls.length = 0
    await store.processEventWithAi(`event_demo_${W + 200}`)
    expect(store.decisions.find((r) => r.id === `event_demo_${W + 200}`)?.aiSummary).toBe('fresh summary')
    expect(bridge.commands()).not.toContain('cmd_list_decision_page')
    expect(bridge.commands()).not.toContain('cmd_list_chat_sessions')
    expect(bridge.commands().filter((c) => c === 'cmd_get_decision')).toHaveLength(1)
  })
})
