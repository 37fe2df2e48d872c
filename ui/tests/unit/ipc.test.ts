import { afterEach, describe, expect, it } from 'vitest'
import { ipc, NO_BRIDGE_ERROR, SYNC_PROGRESS_EVENT } from '../../src/api/ipc'
import { cloudApi, NO_CLOUD_ERROR } from '../../src/api/cloud'
import { installBridge } from './fakeBridge'

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit
  window.history.replaceState(null, '', '/')
})

describe('command client inside the shell', () => {
  it('sends each command name with exactly its argument object', async () => {
    const bridge = installBridge()
    const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
      ['no arguments send an empty object', () => ipc.snapshot(), 'cmd_snapshot', {}],
      ['feedback without reason has no reason key', () => ipc.reportThreadLineFeedback('t1'), 'cmd_report_thread_line_feedback', { id: 't1' }],
      ['feedback with reason', () => ipc.reportThreadLineFeedback('t1', '归错了'), 'cmd_report_thread_line_feedback', { id: 't1', reason: '归错了' }],
      ['approve without edit sends null', () => ipc.approveRuleCandidate('c1'), 'cmd_approve_rule_candidate', { id: 'c1', edited: null }],
      ['decisions without filter', () => ipc.listDecisions(), 'cmd_list_decisions', { filter: null }],
      ['outgoing without filter', () => ipc.listOutgoingMessages(), 'cmd_list_outgoing_messages', { filter: null }],
      ['height 0 becomes 1', () => ipc.setBubbleWindowState(false, 0, 0), 'cmd_set_bubble_window_state', { visible: false, height: 1, stackCount: 0 }],
      ['height 0.2 becomes 1', () => ipc.setBubbleWindowState(true, 0.2, 1), 'cmd_set_bubble_window_state', { visible: true, height: 1, stackCount: 1 }],
      ['height rounds up', () => ipc.setBubbleWindowState(true, 151.3, 2), 'cmd_set_bubble_window_state', { visible: true, height: 152, stackCount: 2 }],
      [
        'history query filled',
        () => ipc.listDecisionItemsHistory({ search: '计划' }),
        'cmd_list_decision_items_history',
        { query: { statuses: [], search: '计划', offset: 0, limit: 0 } },
      ],
      [
        'pending page query filled',
        () => ipc.listDecisionItemPage({ search: '计划', offset: 200 }),
        'cmd_list_decision_item_page',
        { query: { urgency: 'all', search: '计划', offset: 200, limit: 0 } },
      ],
      [
        'candidate page query filled',
        () => ipc.listCandidatePage({ origin: 'system', offset: 200, limit: 100 }),
        'cmd_list_candidate_page',
        { query: { kind: 'rule', status: '', origin: 'system', offset: 200, limit: 100 } },
      ],
      [
        'answers are from the sentinel list by default',
        () => ipc.answerAgentAsk('a1', 'yes'),
        'cmd_answer_agent_ask',
        { id: 'a1', optionKey: 'yes', note: null, answeredVia: 'sentinel_list' },
      ],
      ['recent runs default limit', () => ipc.listRecentHarnessRuns(), 'cmd_list_recent_harness_runs', { limit: 20 }],
      ['since sync', () => ipc.syncMailboxSince('m1', '2026-01-01'), 'cmd_sync_mailbox_since', { id: 'm1', since: '2026-01-01' }],
      ['chat request wrapped', () => ipc.sendChatMessage({ sessionId: null, text: 'hi' }), 'cmd_send_chat_message', { request: { sessionId: null, text: 'hi' } }],
      ['cloud sync kinds', () => cloudApi.syncNow(['rule']), 'cmd_cloud_sync_now', { enabledKinds: ['rule'] }],
      ['cloud wait', () => cloudApi.waitPkce('s1', 300), 'cmd_cloud_wait_pkce', { sessionId: 's1', deadlineSecs: 300 }],
      ['external url', () => cloudApi.openExternalUrl('https://example.com/a'), 'cmd_open_external_url', { url: 'https://example.com/a' }],
    ]
    for (const [name, run, cmd, args] of cases) {
      bridge.calls.length = 0
      await run()
      expect(bridge.calls, name).toEqual([{ cmd, args }])
    }
  })

  it('resolves with the result unchanged and a cancelled save as null', async () => {
    installBridge({ cmd_save_attachment: () => null, cmd_delete_mailbox_account: () => 3 })
    await expect(ipc.saveAttachment('e', 'p', 'a.pdf')).resolves.toBeNull()
    await expect(ipc.deleteMailboxAccount('m')).resolves.toBe(3)
  })

  it('rejects with the error text the command returned, neither wrapped nor translated', async () => {
    installBridge({
      cmd_add_mailbox_account: () => {
        throw 'validation: 邮箱地址不能为空'
      },
      cmd_cloud_me: () => {
        throw new Error('server 401: expired')
      },
    })
    await expect(ipc.addMailboxAccount({})).rejects.toBe('validation: 邮箱地址不能为空')
    await expect(cloudApi.me()).rejects.toBe('server 401: expired')
  })

  it('delivers pushed events to subscribers until they unsubscribe', async () => {
    const bridge = installBridge()
    const seen: unknown[] = []
    const stop = await ipc.onSyncProgress((p) => seen.push(p))
    bridge.emit(SYNC_PROGRESS_EVENT, { mailboxId: 'm1', stage: 'fetch' })
    bridge.emit('ai_progress', { stage: 'queued' })
    stop()
    bridge.emit(SYNC_PROGRESS_EVENT, { mailboxId: 'm1', stage: 'done' })
    expect(seen).toEqual([{ mailboxId: 'm1', stage: 'fetch' }])
  })
})

describe('command client outside the shell', () => {
  it('fails every command with the same fixed text when demo mode is off', async () => {
    const failures = await Promise.allSettled([ipc.snapshot(), ipc.toggleRule('r'), ipc.listAudit()])
    expect(failures.map((f) => (f.status === 'rejected' ? (f.reason as Error).message : 'ok'))).toEqual([
      NO_BRIDGE_ERROR,
      NO_BRIDGE_ERROR,
      NO_BRIDGE_ERROR,
    ])
  })

  it('fails cloud commands at once, even in demo mode', async () => {
    window.history.replaceState(null, '', '/?mock=1')
    await expect(cloudApi.status()).rejects.toThrow(NO_CLOUD_ERROR)
  })

  it('subscribes to nothing and hands back a harmless unsubscribe', async () => {
    const stop = await ipc.onChatTurn(() => {
      throw new Error('must not be called')
    })
    window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event: 'chat_turn', payload: {} } }))
    expect(() => stop()).not.toThrow()
  })

  it('answers from the demo layer with ?mock=1, and unknown commands with no value', async () => {
    window.history.replaceState(null, '', '/?mock=1')
    const snapshot = await ipc.snapshot()
    expect(snapshot.mailboxAccounts).toHaveLength(1)
    expect(Object.keys(snapshot)).toHaveLength(31)
    await expect(ipc.updateSettings({})).resolves.toBeUndefined()
    const probe = await ipc.aiDiagnosticProbe()
    expect(probe).toEqual({ ok: true, message: '[演示] 模拟探针通过', durationMs: 12 })
  })
})
