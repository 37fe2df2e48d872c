// End to end over the working screens: the built page in Chromium, in demo mode and behind a fake
// desktop shell, checking the commands each control sends and how results and failures show.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { tmpdir } from 'node:os'
import { browserSuite, pickInCalendar, SHOTS } from './support.mjs'
import { calls, demoSnapshot, emit, fakeShellScript, storeState } from './fakeShell.mjs'

let demo
const { open } = browserSuite({
  clearEachLoad: true,
  skipOnboarding: true,
  ready: async () => {
    demo = await demoSnapshot(open)
  },
})

/** Commands named in `held` wait until the test releases them with `release(page, cmd, value)`. */
function holdScript(held) {
  return `(() => {
    const held = ${JSON.stringify(held)};
    const handler = window.webkit.messageHandlers.pellora;
    const original = handler.postMessage;
    window.__held = {};
    window.__override = {};
    handler.postMessage = (message) => {
      if (message.cmd in window.__override) {
        window.__shell.calls.push(JSON.parse(JSON.stringify(message)));
        return Promise.resolve(JSON.parse(JSON.stringify(window.__override[message.cmd])));
      }
      if (!held.includes(message.cmd)) return original(message);
      window.__shell.calls.push(JSON.parse(JSON.stringify(message)));
      return new Promise((resolve, reject) => { window.__held[message.cmd] = { resolve, reject }; });
    };
  })();`
}
const release = (page, cmd, value) => page.evaluate(([c, v]) => window.__held[c].resolve(v), [cmd, value])
const fail = (page, cmd, text) => page.evaluate(([c, t]) => window.__held[c].reject(t), [cmd, text])
/** From now on the shell answers these commands with these values. */
const override = (page, table) => page.evaluate((t) => Object.assign(window.__override, t), table)
const waitHeld = (page, cmd) => page.waitForFunction((c) => Boolean(window.__held?.[c]), cmd)

async function shell(snapshot, { answers = {}, failing = {}, held = [], screen } = {}) {
  const scripts = [
    fakeShellScript({
      answers: {
        cmd_snapshot: snapshot,
        cmd_list_chat_sessions: snapshot.activeChatSession ? [snapshot.activeChatSession] : [],
        cmd_list_chat_turns: [],
        ...answers,
      },
      failing,
    }),
  ]
  if (held.length) scripts.push(holdScript(held))
  const page = await open('/index.html', ...scripts)
  await page.getByTestId('window-title').filter({ hasText: 'Pellora' }).waitFor()
  await page.waitForFunction(() => {
    const app = document.querySelector('#app')?.__vue_app__
    return Boolean(app?.config.globalProperties.$pinia._s.get('app').snapshot)
  })
  if (screen) {
    await page.click(`[data-nav="${screen}"]`)
    await page.locator(`main[data-active-screen="${screen}"]`).waitFor()
  }
  return page
}

async function sent(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => window.__shell.calls.filter((x) => x.cmd === c).length >= n, [cmd, count])
  return (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args)
}

const toast = (page, text) => page.getByTestId('toast').filter({ hasText: text }).waitFor()
const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) })

const iso = (minutesFromNow) => new Date(Date.now() + minutesFromNow * 60_000).toISOString()

function failedLine(id, members, updatedAt, over = {}) {
  return {
    ...demo.threadLines[0],
    id,
    state: 'extraction_failed',
    memberEventIds: members,
    updatedAt,
    focusHits: [],
    errorMessage: null,
    errorCode: 'model_timeout',
    resolution: null,
    retryable: true,
    sampleSender: '周启明 <zhou.qiming@example.org>',
    ...over,
  }
}

function sentinelSnapshot() {
  return {
    ...demo,
    decisions: [],
    threadLines: [
      ...demo.threadLines,
      failedLine('fail_old', ['b', 'a'], iso(-50)),
      failedLine('fail_new', ['a', 'b'], iso(-10), { resolution: 'internal' }),
    ],
    agentAsks: [
      { id: 'ask_nudge', kind: 'nudge', urgency: 'normal', question: '周五的计划还没回复，要提醒吗？', contextRefs: [], options: [], status: 'pending', createdAt: iso(-5), expiresAt: iso(600) },
      { id: 'ask_app', kind: 'approval', urgency: 'normal', question: '批准这条规则吗？', contextRefs: [{ kind: 'rule', id: 'r', label: '账单规则' }], options: [{ key: 'approve', label: '批准' }, { key: 'reject', label: '驳回' }], status: 'pending', createdAt: iso(-5), expiresAt: iso(600) },
      { id: 'ask_conf', kind: 'confirmation', question: '确认？', contextRefs: [], options: [], status: 'pending', createdAt: iso(-5) },
      { id: 'ask_done', kind: 'clarification', question: '已经回答过的问题', contextRefs: [], options: [], status: 'answered', createdAt: iso(-500) },
    ],
    assignmentCandidates: [
      { id: 'cand_1', status: 'pending', createdAt: iso(-3), draft: { title: '盯住预算回复', watchScope: { kind: 'keyword_match', value: ['预算'] }, successCondition: { kind: 'reply_received' }, parserConfidence: 0.735 } },
    ],
  }
}

describe('sentinel screen', () => {
  it('sends the head, stack, ask, focus and assignment commands with their arguments', async () => {
    const page = await shell(sentinelSnapshot(), {
      answers: { cmd_refresh_thread_lines: { archivedCount: 0, clusterTotal: 3, succeededCount: 2, failedCount: 0, noThreadLineCount: 1, lastError: null } },
    })
    await page.getByTestId('sentinel-side').waitFor()
    await page.getByRole('button', { name: '刷新主线' }).click()
    assert.deepEqual(await sent(page, 'cmd_refresh_thread_lines'), [{}])
    await toast(page, '主线刷新：2 条主线已更新，1 组暂无主线')

    const failure = page.locator('[data-card="failure"]')
    assert.equal(await failure.count(), 1, 'two failed lines over the same mails form one card')
    // below the fold: built once the user scrolls to it
    await failure.scrollIntoViewIfNeeded()
    await failure.getByText(/已尝试 2 次/).waitFor()
    assert.match(await failure.textContent(), /已尝试 2 次/)
    assert.match(await failure.textContent(), /来自：zhou\.qiming@example\.org/)
    assert.equal(await failure.locator('[data-role="exit"]').textContent().then((t) => t.trim()), '反馈给我们')
    await failure.getByRole('button', { name: '查看 2 次重试' }).click()
    await failure.getByRole('button', { name: '收起重试历史' }).waitFor()

    const asks = page.getByTestId('wb-asks')
    assert.match(await asks.locator('.wb-group__head').textContent(), /3/, 'the confirmation counts in the head')
    assert.deepEqual(await asks.locator('[data-ask] button').allTextContents().then((t) => t.map((x) => x.trim())), ['批准', '驳回'])
    assert.doesNotMatch(await asks.locator('[data-ask]').textContent(), /到期/)
    await asks.locator('[data-tab="nudge"]').click()
    await asks.getByRole('button', { name: '已知' }).click()
    assert.deepEqual(await sent(page, 'cmd_answer_agent_ask'), [{ id: 'ask_nudge', optionKey: 'ack', note: null, answeredVia: 'sentinel_list' }])
    await asks.getByRole('button', { name: '关闭' }).click()
    assert.deepEqual(await sent(page, 'cmd_dismiss_agent_ask'), [{ id: 'ask_nudge' }])
    await asks.locator('[data-tab="history"]').click()
    await asks.getByText('已经回答过的问题').waitFor()
    assert.equal(await asks.locator('[data-ask] button').count(), 0)

    const focus = page.getByTestId('wb-focus')
    await focus.getByLabel('新焦点').fill('年度审计')
    await focus.getByLabel('关键词').fill('审计, 审计，合规')
    await focus.getByLabel('焦点优先级').selectOption('top')
    await focus.getByRole('button', { name: '保存' }).click()
    const [saved] = await sent(page, 'cmd_save_focus_project')
    assert.deepEqual(saved, {
      input: { id: null, title: '年度审计', waitingOn: { kind: 'self_' }, desiredOutcome: null, dueAt: null, priority: 'top', status: 'active', keywords: ['审计', '合规'], mailboxScope: null },
    })
    await page.waitForFunction(() => document.querySelector('[aria-label="新焦点"]').value === '')

    const work = page.getByTestId('wb-assignments')
    assert.match(await work.locator('[data-candidate]').textContent(), /匹配 预算 · 收到回复 · 置信 74%/)
    await work.getByRole('button', { name: '创建' }).click()
    assert.deepEqual(await sent(page, 'cmd_approve_assignment_candidate'), [{ id: 'cand_1' }])
    await work.getByLabel('新嘱托').fill('跟进合同')
    await work.getByLabel('检查方式').selectOption('before')
    await work.getByLabel('未满足时').selectOption('reschedule')
    // The due time is picked in the page's own calendar and reaches the command as the native field's value did.
    const next = new Date()
    next.setDate(1)
    next.setMonth(next.getMonth() + 1)
    const dueDay = `${next.getFullYear()}-${String(next.getMonth() + 1).padStart(2, '0')}-15`
    await pickInCalendar(page, work.getByTestId('assignment-due'), `${dueDay}T14:35`)
    assert.equal((await work.getByTestId('assignment-due').getByTestId('date-field-value').textContent()).trim(), `${dueDay} 14:35`)
    await work.getByRole('button', { name: '提交候选' }).click()
    const [candidate] = await sent(page, 'cmd_create_assignment_candidate')
    const dueAt = await page.evaluate((v) => new Date(v).toISOString(), `${dueDay}T14:35`)
    assert.equal(candidate.input.trigger.value.deadline, dueAt)
    assert.equal(candidate.sourceUtterance, '跟进合同 / 跟进合同 / 跟进合同')
    assert.equal(candidate.input.trigger.kind, 'before')
    assert.equal(candidate.input.trigger.value.lead_time_seconds, 86400)
    assert.deepEqual(candidate.input.onUnmetActions, [{ kind: 'reschedule', value: { lead_time_seconds: 3600, max_reschedule_count: 2 } }])
    await work.getByLabel('自然语言嘱托').fill('周五前盯住王总的回复')
    await work.getByRole('button', { name: '解析' }).click()
    assert.deepEqual(await sent(page, 'cmd_parse_assignment_candidate'), [{ utterance: '周五前盯住王总的回复' }])
    await work.getByRole('button', { name: '检查' }).click()
    assert.deepEqual(await sent(page, 'cmd_review_user_assignment'), [{ id: 'assignment_demo' }])

    await page.getByRole('button', { name: '问PelChat' }).first().click()
    await page.locator('main[data-active-screen="pelchat"]').waitFor()
    assert.equal(await page.getByLabel('PelChat消息').inputValue(), '关于决断「确认第三季度计划」')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('filters by search even when the bar is hidden, and shows the empty stack', async () => {
    const page = await shell({ ...demo, decisions: [] })
    await page.getByRole('button', { name: '搜索' }).click()
    await page.getByLabel('搜索主线').fill('没有这样的主线')
    await page.getByRole('button', { name: '搜索' }).click()
    await page.getByTestId('stack-empty').filter({ hasText: '无匹配的主线' }).waitFor()
    assert.match(await page.getByTestId('tracking-summary').textContent(), /AI 正在跟踪 0 条主线 · 0 组暂无主线 · 0 项待处理事项/)
    await page.close()

    const empty = await shell({ ...demo, decisions: [], threadLines: [], decisionItems: [], agentAsks: [], userAssignments: [], focusProjects: [], recentHarnessRuns: [] })
    await empty.getByTestId('stack-empty').filter({ hasText: 'AI 主线尚未综合' }).waitFor()
    await empty.getByText('暂无焦点').waitFor()
    await empty.getByText('暂无嘱托').waitFor()
    await empty.getByText('暂无处理记录').waitFor()
    await empty.getByText('当前分类暂无询问').waitFor()
    await shot(empty, 'sentinel-empty')
    await empty.close()
  })

  it('hides the right column while a decision is selected and brings it back when the drawer closes', async () => {
    const page = await shell(demo)
    await page.getByTestId('sentinel-stack').waitFor()
    await page.getByTestId('sentinel-side').waitFor()
    assert.equal(await storeState(page, (s) => s.selectedId), null, 'no mail is selected by itself')
    await page.evaluate(() => {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')
      store.setSelected(store.snapshot.decisions[0].id)
    })
    await page.getByTestId('sentinel-side').waitFor({ state: 'detached' })
    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setSelected(null))
    await page.getByTestId('sentinel-side').waitFor()
    await page.close()
  })

  it('archives the active chat first when the entry sends, and shows a failing action in the toast', async () => {
    const page = await shell(sentinelSnapshot(), {
      answers: { cmd_send_chat_message: { session: { ...demo.activeChatSession, id: 'new-session' }, turns: [] } },
      failing: { cmd_resolve_decision_item: 'validation: 决断事项已处理' },
    })
    await page.getByRole('button', { name: '已处理' }).click()
    assert.deepEqual(await sent(page, 'cmd_resolve_decision_item'), [{ id: 'decision_demo' }])
    await toast(page, 'validation: 决断事项已处理')
    await page.getByLabel('PelChat请求').fill('  查这周没决定的事  ')
    await page.getByRole('button', { name: '送达PelChat' }).click()
    assert.deepEqual(await sent(page, 'cmd_send_chat_message'), [{ request: { sessionId: null, text: '查这周没决定的事' } }])
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'cmd_archive_active_chat_session' || c === 'cmd_send_chat_message')
    assert.deepEqual(order, ['cmd_archive_active_chat_session', 'cmd_send_chat_message'])
    await page.locator('main[data-active-screen="pelchat"]').waitFor()
    await page.close()
  })
})

function chatTurn(id, seq, role, kind, value, over = {}) {
  return { id, sessionId: 'chat-1', seq, role, content: { kind, value }, originRunId: null, cost: null, createdAt: iso(-1), ...over }
}

describe('PelChat screen', () => {
  const session = { id: 'chat-1', status: 'active', startedAt: iso(-10), lastActivityAt: iso(-1), archivedAt: null, title: '', turnCount: 0 }

  it('renders streamed turns, then the reply; confirms, declines and runs a suggested action', async () => {
    const page = await shell({ ...demo, activeChatSession: null }, { held: ['cmd_send_chat_message', 'cmd_respond_chat_confirmation'], screen: 'pelchat' })
    await page.getByTestId('chat-turns').getByText('说出第一句').waitFor()
    await page.getByRole('button', { name: '这周哪些没决定的事' }).click()
    assert.equal(await page.getByLabel('PelChat消息').inputValue(), '这周哪些没决定的事')
    await page.getByRole('button', { name: '发送' }).click()
    await waitHeld(page, 'cmd_send_chat_message')
    assert.deepEqual((await sent(page, 'cmd_send_chat_message'))[0], { request: { sessionId: null, text: '这周哪些没决定的事' } })
    await page.locator('[data-row="turn"][data-role="user"]').filter({ hasText: '这周哪些没决定的事' }).waitFor()
    await page.getByTestId('chat-waiting').waitFor()

    await emit(page, 'chat_turn', chatTurn('c1', 2, 'tool_call', 'tool_call', { tool: 'search_emails', args: {}, run_id: 'run-1' }))
    await page.locator('[data-row="step"][data-state="running"]').filter({ hasText: '检索邮件' }).waitFor()
    await emit(page, 'chat_turn', chatTurn('c2', 3, 'tool_result', 'tool_result', {
      tool: 'search_emails', run_id: 'run-1',
      outcome: { kind: 'success', value: { events: [{ id: 'event_demo_plan', subject: '季度计划', sender: '周启明' }, { id: 'e2', subject: '报销' }] } },
    }))
    const step = page.locator('[data-row="step"][data-state="done"]')
    await step.filter({ hasText: '2 项' }).waitFor()
    assert.equal(await page.locator('[data-row="step"]').count(), 1, 'the call and its result are one row')
    await emit(page, 'chat_turn', { ...chatTurn('other', 4, 'assistant', 'assistant_text', { text: '别的会话' }), sessionId: 'chat-2' })
    await emit(page, 'chat_turn', chatTurn('c2', 3, 'tool_result', 'tool_result', { tool: 'search_emails', run_id: 'run-1', outcome: { kind: 'success', value: {} } }))
    assert.equal(await storeState(page, (s) => s.chatTurns.map((t) => t.id).join(',')), `${await storeState(page, (s) => s.chatTurns[0].id)},c1,c2`)

    const confirm = chatTurn('c3', 4, 'confirmation', 'confirmation', { action_description: '创建嘱托「盯住计划」？', pending_tool_call: { tool: 'create_assignment', args: {} }, decision: 'pending' })
    const answer = chatTurn('c4', 5, 'assistant', 'assistant_text', {
      text: '找到 **2 封**。<script>window.__pwned = 1</script>',
      attachments: [
        { kind: 'suggested_action', value: { label: '建一条嘱托', suggested_tool_call: { tool: 'create_assignment', args: { title: '盯住计划' } } } },
        { kind: 'rich_card', value: { kind: 'email_summary', target_id: 'event_demo_plan', snippet: '季度计划邮件' } },
      ],
    }, { cost: { model: 'capable-1', totalTokens: 120 } })
    const turns = [chatTurn("u1", 1, "user", "user_text", { text: "这周哪些没决定的事" })]
    const stored = [turns[0], chatTurn('c1', 2, 'tool_call', 'tool_call', { tool: 'search_emails', run_id: 'run-1' }), chatTurn('c2', 3, 'tool_result', 'tool_result', { tool: 'search_emails', run_id: 'run-1', outcome: { kind: 'success', value: { events: [{ id: 'x' }] } } }), confirm, answer]
    await override(page, { cmd_snapshot: { ...demo, activeChatSession: session }, cmd_list_chat_sessions: [session], cmd_list_chat_turns: stored })
    await release(page, 'cmd_send_chat_message', { session: { ...session, turnCount: 5 }, turns: [turns[0], chatTurn('c1', 2, 'tool_call', 'tool_call', { tool: 'search_emails', run_id: 'run-1' }), chatTurn('c2', 3, 'tool_result', 'tool_result', { tool: 'search_emails', run_id: 'run-1', outcome: { kind: 'success', value: { events: [{ id: 'x' }] } } }), confirm, answer] })
    await page.getByTestId('chat-waiting').waitFor({ state: 'detached' })
    await emit(page, 'chat_turn', chatTurn('late', 9, 'assistant', 'assistant_text', { text: '迟到的回合' }))
    assert.equal(await storeState(page, (s) => s.chatTurns.some((t) => t.id === 'late')), false, 'a turn streamed after the reply is ignored')
    await page.locator('.turn__md strong').filter({ hasText: '2 封' }).waitFor()
    assert.match(await page.locator('.turn__md').textContent(), /<script>window.__pwned = 1<\/script>/, 'raw HTML shows as text')
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await page.getByText('capable-1 · 120 字量').waitFor()
    await shot(page, 'pelchat-turns')

    await page.getByRole('button', { name: '来源 · 1 封 展开' }).click()
    // The source reads as its mail's row (the page holds it): its subject, on one line.
    const planRow = demo.decisions.find((d) => d.id === 'event_demo_plan')
    await page.getByTestId('chat-source').filter({ hasText: planRow ? planRow.subject : '季度计划邮件' }).waitFor()

    await page.getByRole('button', { name: '确认', exact: true }).click()
    await waitHeld(page, 'cmd_respond_chat_confirmation')
    assert.deepEqual((await sent(page, 'cmd_respond_chat_confirmation'))[0], { request: { sessionId: 'chat-1', turnId: 'c3', accept: true } })
    assert.equal(await page.getByRole('button', { name: '确认', exact: true }).isDisabled(), true, 'no second request while one runs')
    const accepted = { ...confirm, content: { kind: 'confirmation', value: { ...confirm.content.value, decision: 'accepted' } } }
    const failed = chatTurn('c5', 6, 'system', 'system', { kind: 'model_error', text: '模型暂时不可用，请稍后再试' })
    await override(page, { cmd_list_chat_turns: [accepted, answer, failed] })
    await release(page, 'cmd_respond_chat_confirmation', { session, turns: [accepted, answer, failed] })
    await page.locator('[data-row="turn"][data-role="system"]').filter({ hasText: '模型暂时不可用，请稍后再试' }).waitFor()
    assert.equal(await page.getByRole('button', { name: '确认', exact: true }).count(), 0, 'a decided confirmation has no buttons')

    await page.evaluate(() => {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')
      store.chatTurns = [...store.chatTurns, { id: 'c6', sessionId: 'chat-1', seq: 7, role: 'confirmation', content: { kind: 'confirmation', value: { action_description: '删除这条记忆？', decision: null } }, originRunId: null, cost: null, createdAt: new Date().toISOString() }]
    })
    await page.getByRole('button', { name: '取消', exact: true }).click()
    await waitHeld(page, 'cmd_respond_chat_confirmation')
    assert.deepEqual((await sent(page, 'cmd_respond_chat_confirmation', 2))[1], { request: { sessionId: 'chat-1', turnId: 'c6', accept: false } })
    await override(page, { cmd_list_chat_turns: [answer] })
    await release(page, 'cmd_respond_chat_confirmation', { session, turns: [answer] })
    await page.locator('[data-row="turn"]').filter({ hasText: '删除这条记忆？' }).waitFor({ state: 'detached' })

    await page.getByRole('button', { name: '建一条嘱托' }).click()
    assert.deepEqual(await sent(page, 'cmd_run_chat_suggested_action'), [{ request: { sessionId: 'chat-1', tool: 'create_assignment', args: { title: '盯住计划' }, label: '建一条嘱托' } }])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('drops the provisional turn and shows the error when sending fails', async () => {
    const page = await shell({ ...demo, activeChatSession: null }, { failing: { cmd_send_chat_message: 'AI 调用失败：endpoint down' }, screen: 'pelchat' })
    await page.getByLabel('PelChat消息').fill('你好')
    await page.getByLabel('PelChat消息').press('Enter')
    await toast(page, 'AI 调用失败：endpoint down')
    assert.equal(await page.locator('[data-row="turn"]').count(), 0)
    assert.equal(await page.getByLabel('PelChat消息').inputValue(), '', 'the typed text is not restored')
    await page.close()
  })

  it('shows an archived session read-only with a way back', async () => {
    const archived = { ...session, id: 'old-1', status: 'archived', title: '', turnCount: 2, lastActivityAt: iso(-300) }
    const page = await shell(
      { ...demo },
      { answers: { cmd_list_chat_sessions: [demo.activeChatSession, archived], cmd_list_chat_turns: [chatTurn('o1', 1, 'user', 'user_text', { text: '一段很久以前的对话内容，用来测试标题截断是否生效' }, { sessionId: 'old-1' })] }, screen: 'pelchat' },
    )
    assert.match(await page.getByTestId('chat-sessions').textContent(), /2 段记录/)
    await page.locator('[data-session="archived"]').click()
    assert.deepEqual((await sent(page, 'cmd_list_chat_turns', 2)).at(-1), { sessionId: 'old-1' })
    await page.getByText('历史对话只读').waitFor()
    assert.equal(await page.getByLabel('PelChat消息').isDisabled(), true)
    assert.equal(await page.getByRole('button', { name: '发送' }).isDisabled(), true)
    assert.equal(await page.getByText('起手式').count(), 0)
    assert.match(await page.locator('.chat__title').textContent(), /^一段很久以前的对话内容，用来测试标题截断是否...$/)
    await page.getByRole('button', { name: '回到当前对话' }).click()
    assert.deepEqual((await sent(page, 'cmd_list_chat_turns', 3)).at(-1), { sessionId: 'mock-session-1' })
    await page.close()
  })
})

describe('dashboard screen', () => {
  it('opens a trend with its drill-down and shows a failing trend in the toast', async () => {
    const page = await shell(demo, {
      answers: {
        cmd_get_dashboard_trend: [{ label: '05-01', value: 1 }, { label: '05-02', value: 100 }],
        cmd_get_dashboard_breakdown: [{ id: 'r1', label: '账单规则', value: 12 }],
      },
      screen: 'dashboard',
    })
    await page.locator('[data-band="规则书写"] button.tile').click()
    assert.deepEqual(await sent(page, 'cmd_get_dashboard_trend'), [{ metricId: 'rule_hits', range: '30d' }])
    assert.deepEqual(await sent(page, 'cmd_get_dashboard_breakdown'), [{ metricId: 'rule_hits', range: 'month', dimension: 'rule' }])
    const panel = page.getByTestId('trend-panel')
    await panel.getByText('账单规则').waitFor()
    assert.deepEqual(await panel.locator('.trend__bar').evaluateAll((bars) => bars.map((b) => b.dataset.height)), ['4', '100'])
    await shot(page, 'dashboard-trend')
    await panel.getByRole('button', { name: '12 月' }).click()
    assert.deepEqual((await sent(page, 'cmd_get_dashboard_trend', 2))[1], { metricId: 'rule_hits', range: '12m' })
    await panel.getByRole('button', { name: '关闭' }).click()
    await page.locator('[data-period="today"]').click()
    await page.locator('[data-band="AI 综合"] button.tile').click()
    assert.deepEqual((await sent(page, 'cmd_get_dashboard_trend', 3))[2], { metricId: 'thread_synthesis_runs', range: '30d' })
    assert.deepEqual((await sent(page, 'cmd_get_dashboard_breakdown', 3))[2], { metricId: 'thread_synthesis_runs', range: 'today', dimension: 'tier' })
    await page.getByTestId('trend-backdrop').click({ position: { x: 10, y: 10 } })
    await page.getByTestId('trend-panel').waitFor({ state: 'detached' })
    // The shell asks where and writes the file; cancelled (it answers null), the page says nothing.
    await page.getByRole('button', { name: '导出数据' }).click()
    const [asked] = await sent(page, 'cmd_save_dashboard_csv')
    assert.equal(asked.range, 'today')
    assert.match(asked.suggestedFilename, /^pellora-dashboard-.*\.csv$/)
    await page.waitForTimeout(200)
    assert.equal(await storeState(page, (s) => s.notice), null, 'a cancelled export says nothing')
    assert.equal(await page.getByTestId('toast').count(), 0)
    await page.close()

    const saving = await shell(demo, { answers: { cmd_save_dashboard_csv: '/home/lin/pellora-dashboard.csv' }, screen: 'dashboard' })
    await saving.getByRole('button', { name: '导出数据' }).click()
    await toast(saving, '价值看板已导出：/home/lin/pellora-dashboard.csv')
    await saving.close()

    const failing = await shell(demo, { failing: { cmd_get_dashboard_trend: 'storage: 数据库忙' }, screen: 'dashboard' })
    await failing.locator('[data-band="系统健康"] button.tile').first().click()
    await toast(failing, 'storage: 数据库忙')
    await failing.getByTestId('trend-panel').getByText('暂无趋势数据').waitFor()
    await failing.close()
  })

  it('shows skeletons before an overview and "准备中" while the cost is unknown', async () => {
    const page = await shell({ ...demo, dashboardOverview: {} }, { screen: 'dashboard' })
    assert.equal(await page.getByTestId('period-control').locator('button').count(), 0)
    assert.ok((await page.locator('[aria-busy="true"]').count()) > 20)
    await page.close()
    const month = { ...demo.dashboardOverview.periodMonth, aiCost: null }
    const noCost = await shell({ ...demo, dashboardOverview: { ...demo.dashboardOverview, periodMonth: month } }, { screen: 'dashboard' })
    const band = noCost.locator('[data-band="AI 成本"]')
    await band.getByText('准备中').waitFor()
    assert.equal(await band.locator('[aria-busy="true"]').count(), 4)
    assert.equal(await noCost.locator('[data-band="隐私守护"] [aria-busy="true"]').count(), 0)
    await noCost.close()
  })
})

describe('notification and audit screens', () => {
  const channels = [
    { id: 'bubble', icon: 'BB', title: '气泡提醒', meta: '桌面右下角', status: '已开启', kind: 'local', on: true },
    { id: 'wecom', icon: 'WX', title: '企业微信', meta: '群机器人', status: '未开启', kind: 'cloud', on: true },
  ]
  const history = [
    { id: 'n1', time: '09:30', channel: '企业微信', subject: '计划确认提醒', status: '投递失败', detail: '超时', retryCount: 2, canRetry: true },
    { id: 'n2', time: '09:00', channel: '气泡提醒', subject: '已送达的提醒', status: '已送达', detail: '', retryCount: 0, canRetry: false },
  ]

  it('toggles channels, retries a delivery and reports a failed test delivery', async () => {
    const page = await shell({ ...demo, channels, notifyHistory: history }, { answers: { cmd_retry_notification: '已重新投递' }, failing: { cmd_send_test_delivery: '没有可用的通知通道' }, screen: 'notify' })
    await page.locator('[data-channel="bubble"] [role="switch"]').click()
    assert.deepEqual(await sent(page, 'cmd_toggle_channel'), [{ id: 'bubble' }])
    const cloudSwitch = page.locator('[data-channel="wecom"] [role="switch"]')
    assert.equal(await cloudSwitch.getAttribute('aria-disabled'), 'true', 'cloud channels stay locked while the cloud is off')
    assert.match(await page.locator('[data-delivery="n1"]').textContent(), /超时 · 重试 2/)
    assert.equal(await page.locator('[data-delivery="n2"] button').count(), 0)
    await page.locator('[data-delivery="n1"]').getByRole('button', { name: '重试' }).click()
    assert.deepEqual(await sent(page, 'cmd_retry_notification'), [{ id: 'n1' }])
    await toast(page, '已重新投递')
    await page.getByRole('button', { name: '投递测试' }).click()
    await toast(page, '没有可用的通知通道')
    await shot(page, 'notify')
    await page.close()

    const empty = await shell({ ...demo, channels: [channels[0]], notifyHistory: [] }, { screen: 'notify' })
    await empty.getByText('暂无投递记录').waitFor()
    assert.equal(await empty.locator('[data-group="cloud"] [data-channel]').count(), 0)
    await empty.close()
  })

  it('reads a local day of audit entries page by page from the store and exports all of them', async () => {
    const now = new Date()
    const from = new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString()
    const to = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).toISOString()
    const entry = (i, at) => ({ id: `a${i}`, time: '10:00:00', createdAt: at, category: i % 2 ? 'allow' : 'block', action: `动作${i}`, emphasis: '重点', target: 'event_x' })
    const audit = [...Array.from({ length: 85 }, (_, i) => entry(i, from)), entry(200, '2020-01-01T10:00:00Z')]
    const all = [...audit, ...Array.from({ length: 300 }, (_, i) => entry(300 + i, '2019-01-01T10:00:00Z'))]
    const dayPage = { total: 85, entries: audit.slice(0, 40), limit: 40, offset: 0 }
    const page = await shell({ ...demo, audit }, { answers: { cmd_list_audit: all, cmd_list_audit_page: dayPage }, held: ['none'], screen: 'audit' })
    await page.getByTestId('audit-count').filter({ hasText: '85 条' }).waitFor()
    assert.equal(await page.locator('[data-testid="audit-timeline"] li').count(), 40)
    assert.deepEqual((await sent(page, 'cmd_list_audit_page'))[0], { query: { from, to, offset: 0, limit: 40 } }, 'the day is the desktop\'s local day')
    await page.getByRole('button', { name: '下一页' }).click()
    await page.getByRole('button', { name: '下一页' }).click()
    assert.deepEqual((await sent(page, 'cmd_list_audit_page', 3)).map((a) => a.query.offset), [0, 40, 80])
    assert.equal(await page.getByRole('button', { name: '下一页' }).isDisabled(), true)
    await shot(page, 'audit')
    const download = page.waitForEvent('download')
    await page.getByRole('button', { name: '导出 JSONL' }).click()
    const file = await download
    assert.match(file.suggestedFilename(), /^pellora-audit-.*-386-entries\.jsonl$/, 'the name says how many entries it holds')
    const text = await file.createReadStream().then((s) => new Promise((ok) => { let b = ''; s.on('data', (d) => (b += d)); s.on('end', () => ok(b)) }))
    assert.equal(text.trim().split('\n').length, 386, 'every entry the back end returns, not only the snapshot\'s')
    assert.deepEqual(await sent(page, 'cmd_list_audit'), [{}])
    await toast(page, '已导出 386 条审计日志')
    await override(page, { cmd_list_audit_page: { total: 0, entries: [], limit: 40, offset: 0 } })
    await pickInCalendar(page, page.getByTestId('audit-day'), '2020-01-02')
    await page.getByText('这一天没有审计记录').waitFor()
    const asked = await sent(page, 'cmd_list_audit_page', 4)
    assert.deepEqual(asked.at(-1).query, { from: new Date(2020, 0, 2).toISOString(), to: new Date(2020, 0, 3).toISOString(), offset: 0, limit: 40 })
    await page.close()

    // A failed read says so, and its retry reads again.
    const failing = await shell({ ...demo, audit }, { failing: { cmd_list_audit_page: 'storage error: disk I/O error' }, screen: 'audit' })
    await failing.getByTestId('audit-error').filter({ hasText: 'disk I/O error' }).waitFor()
    assert.equal(await failing.getByText('这一天没有审计记录').count(), 0, 'a failed read is no empty day')
    await failing.close()
  })
})

describe('rules screen', () => {
  const groups = [
    { id: 'g_allow', title: '可深读', result: 'allow', rules: [
      { id: 'r1', kind: '域名', value: 'example.org', result: 'allow', hits: 3, enabled: true, note: null, sourceUtterance: '来自 example.org 的邮件' },
      { id: 'r2', kind: '联系人', value: 'a@x.com', result: 'allow', hits: 4, enabled: false, note: '老板', sourceUtterance: null },
    ] },
    { id: 'g_block', title: '忽略', result: 'block', rules: [] },
  ]
  const candidate = { id: 'rc1', status: 'pending', draft: { predicate: { sender: 'bill@x.com', senderDomain: null, subjectContains: ['账单'], mailboxId: null }, result: 'allow', action: 'ai', priority: 40, rationale: '账单需要深读', sourceUtterance: '账单可以深读', parserConfidence: 0.9 } }

  it('parses a sentence, approves an edited candidate, toggles and imports rules', async () => {
    const low = { id: 'rc2', status: 'pending', draft: { ...candidate.draft, predicate: { sender: null, senderDomain: 'shop.com', subjectContains: [], mailboxId: null }, parserConfidence: 0.49, sourceUtterance: '购物网站的邮件' } }
    const page = await shell({ ...demo, ruleGroups: groups, ruleCandidates: [candidate], settings: { ...demo.settings, capableAvailable: true } }, { answers: { cmd_parse_rule_utterance: low, cmd_import_rules: 1 }, screen: 'rules' })
    assert.match(await page.locator('[data-group="g_allow"] .card-head').textContent(), /2 条 · 累计命中 7/)
    await page.getByText('暂无拦截规则').waitFor()
    assert.match(await page.getByTestId('rule-banner').textContent(), /共\s*2 条规则\s*在本地生效/)

    const card = page.getByTestId('rule-candidate')
    await card.getByLabel('主题关键词').fill('发票，报销;合同')
    await card.getByLabel('优先级').fill('')
    await card.getByRole('button', { name: '批准并启用' }).click()
    const [approved] = await sent(page, 'cmd_approve_rule_candidate')
    assert.deepEqual(approved, {
      id: 'rc1',
      edited: { predicate: { sender: 'bill@x.com', senderDomain: null, subjectContains: ['发票', '报销', '合同'], mailboxId: null }, result: 'allow', action: 'ai', priority: 40, rationale: '账单需要深读', sourceUtterance: '账单可以深读', parserConfidence: 0.9 },
    })

    await page.locator('[data-rule="r2"] [role="switch"]').click()
    assert.deepEqual(await sent(page, 'cmd_toggle_rule'), [{ id: 'r2' }])

    await page.getByRole('button', { name: '新建规则' }).click()
    await page.getByLabel('规则描述').fill('购物网站的邮件')
    await page.getByLabel('规则描述').press('Enter')
    assert.deepEqual(await sent(page, 'cmd_parse_rule_utterance'), [{ utterance: '购物网站的邮件' }])
    await toast(page, '这条描述还不够明确，已切换到详细填写')
    assert.equal(await page.getByLabel('规则类型').inputValue(), '域名')
    assert.equal(await page.getByLabel('规则值').inputValue(), 'shop.com')
    await page.getByRole('button', { name: '保存' }).click()
    assert.deepEqual(await sent(page, 'cmd_add_rule'), [{ draft: { kind: '域名', value: 'shop.com', result: 'allow', note: '购物网站的邮件' } }])

    const file = join(tmpdir(), `pellora-rules-${process.pid}.json`)
    writeFileSync(file, JSON.stringify({ rules: [{ pattern: 'x', result: 'block' }, { value: 'y', result: 'deny' }] }))
    await page.getByTestId('rule-import').setInputFiles(file)
    assert.deepEqual(await sent(page, 'cmd_import_rules'), [{ drafts: [{ kind: '自定义', value: 'x', result: 'block', note: null }] }])
    await toast(page, '已导入 1 条规则')
    writeFileSync(file, '[{"value": " ", "result": "allow"}]')
    await page.getByTestId('rule-import').setInputFiles(file)
    await toast(page, '导入文件中没有有效规则')
    await shot(page, 'rules')
    await page.close()
  })

  it('disables "生成建议" without the capable tier yet sends on Enter, and shows a refusal', async () => {
    const page = await shell({ ...demo, settings: { ...demo.settings, capableAvailable: false } }, { failing: { cmd_parse_rule_utterance: 'validation: 规则描述无法理解' }, screen: 'rules' })
    await page.getByRole('button', { name: '新建规则' }).click()
    await page.getByText('当前无法自动理解这条描述').waitFor()
    assert.equal(await page.getByRole('button', { name: '生成建议' }).isDisabled(), true)
    await page.getByLabel('规则描述').press('Enter')
    await toast(page, '请先写下规则描述')
    await page.getByLabel('规则描述').fill('随便一句')
    await page.getByLabel('规则描述').press('Enter')
    await toast(page, 'validation: 规则描述无法理解')
    assert.equal(await page.getByLabel('规则描述').inputValue(), '随便一句')
    await page.close()
  })
})

describe('accounts screen', () => {
  it('adds, edits and deletes mailboxes with their payloads, and keeps the form on a refusal', async () => {
    const headersOnly = demo.mailboxAccounts[0]
    const second = { ...headersOnly, id: 'm2', email: 'b@example.com', displayName: null, imapHost: null, imapPort: null, smtpHost: null, bodyCachePolicy: 'store_full', credentialRef: null, lastSeenUid: null, status: 'paused' }
    const page = await shell({ ...demo, mailboxAccounts: [headersOnly, second] }, {
      failing: { cmd_add_mailbox_account: 'validation: 邮箱地址不能为空' },
      answers: { cmd_cloud_status: { featureCompiled: true, enabled: false, baseUrl: '', accountUrl: '', deviceId: 'dev-1' } },
      screen: 'accounts',
    })
    await page.getByTestId('accounts-cloud-card').filter({ hasText: '云服务暂不可用' }).waitFor()
    const first = page.locator(`[data-mailbox="${headersOnly.id}"]`)
    assert.equal(await first.getByRole('button', { name: '补抓正文' }).isDisabled(), true)
    assert.match(await first.textContent(), /仅邮件头/)
    const other = page.locator('[data-mailbox="m2"]')
    assert.match(await other.textContent(), /未配置服务器:993.*仅收件/)
    assert.match(await other.textContent(), /尚未同步.*未配置凭据/)

    await page.getByRole('button', { name: '添加邮箱' }).click()
    const form = page.getByTestId('mailbox-form')
    await form.getByLabel('IMAP 端口').fill('')
    await form.getByLabel('显示名称').fill('  ')
    await form.getByRole('button', { name: '保存邮箱' }).click()
    const [added] = await sent(page, 'cmd_add_mailbox_account')
    assert.deepEqual(added, { draft: { provider: 'imap', email: '', displayName: null, imapHost: null, imapPort: null, authType: 'app_password', credentialRef: null, bodyCachePolicy: 'store_full', smtpHost: null, smtpPort: 465, smtpSecurity: 'tls', smtpCredential: null } })
    await toast(page, 'validation: 邮箱地址不能为空')
    await form.waitFor()

    await first.getByRole('button', { name: '编辑' }).click()
    assert.equal(await form.locator('input[type="password"]').first().inputValue(), '', 'a keychain reference is not shown')
    await form.getByRole('button', { name: '保存邮箱' }).click()
    const [updated] = await sent(page, 'cmd_update_mailbox_account')
    assert.equal(updated.input.id, headersOnly.id)
    assert.equal(updated.input.credentialRef, null, 'saving without typing keeps the stored password')
    assert.equal(updated.input.email, headersOnly.email)

    await other.getByRole('button', { name: '删除' }).click()
    const dialog = page.getByRole('alertdialog')
    await dialog.getByText('确定删除邮箱 b@example.com 吗？').waitFor()
    assert.equal(await page.getByRole('alertdialog').count(), 1)
    await dialog.getByRole('button', { name: '删除' }).click()
    assert.deepEqual(await sent(page, 'cmd_delete_mailbox_account'), [{ id: 'm2' }])
    await page.getByRole('alertdialog').waitFor({ state: 'detached' })
    await other.getByRole('button', { name: '清空缓存' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: '清空缓存' }).click()
    assert.deepEqual(await sent(page, 'cmd_clear_mailbox_cache'), [{ id: 'm2' }])
    // Created paused and not synced yet: it waits for its first sync, it was not paused by the user.
    assert.equal((await other.getByTestId('mailbox-state').textContent()).trim(), '等待首次同步')
    assert.equal(await other.getByRole('button', { name: '启用' }).count(), 0)
    await other.getByRole('button', { name: '立即同步' }).click()
    assert.deepEqual(await sent(page, 'cmd_sync_mailbox_account'), [{ id: 'm2' }])
    await shot(page, 'accounts')
    await page.close()
  })

  it('shows the idle cloud step with its fixed first consent', async () => {
    const page = await shell(demo, {
      answers: { cmd_cloud_status: { featureCompiled: true, enabled: true, baseUrl: 'https://cloud.example.com', accountUrl: 'https://account.example.com', deviceId: 'dev-9' } },
      failing: { cmd_cloud_me: 'server 401: unauthorized' },
      screen: 'accounts',
    })
    const card = page.getByTestId('accounts-cloud-card').filter({ hasText: '未连接云服务' })
    await card.waitFor()
    const boxes = card.locator('.consent input[type="checkbox"]')
    assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => [x.checked, x.disabled])), [[true, true], [false, false], [false, false], [false, false]])
    await boxes.nth(2).check()
    assert.match(await card.textContent(), /本机编号 已生成.*账号中心 https:\/\/account\.example\.com/)
    assert.equal(await card.getByText('本机编号 已生成').getAttribute('title'), 'dev-9', 'the id itself in the tooltip')
    await page.close()
  })
})

describe('memory screen', () => {
  const memory = {
    contacts: [{ name: '周启明', initial: '周', role: '产品总监', lastSeen: '昨天' }],
    projects: [{ name: '第三季度计划', initial: '三', members: 4, active: '今天' }],
    todos: [{ id: 'mem_t1', text: '提交报销单', from: null, due: '周五', priority: 'high', done: false }],
    completedTodos: [{ id: 'mem_t2', text: '订机票', from: '行政', due: '', priority: 'low', done: true }],
    commitments: [{ id: 'mem_c1', text: '周五前回复计划', due: '周五' }],
    risks: [{ id: 'mem_r1', text: '预算可能超支', source: '财务部' }],
    hints: [{ id: 'mem_h1', kind: 'rule_hint', title: '账单可深读', summary: '财务账单邮件', updatedAt: '今天' }],
  }
  const candidates = [
    { id: 'mc1', eventId: 'e1', kind: 'commitment', title: '答应周五回复', summary: '来自计划邮件', proposedAction: 'remember', confidence: 0.82, status: 'pending', createdByRunId: 'r', createdAt: iso(-5), reviewedAt: null, sourceSubject: '季度计划', sourceSender: '周启明' },
    { id: 'mc2', eventId: 'e2', kind: 'rule_hint', title: '账单可深读', summary: '', proposedAction: 'create_rule_hint', confidence: 0.6, status: 'pending', createdByRunId: 'r', createdAt: iso(-5), reviewedAt: null, sourceSubject: '', sourceSender: '' },
  ]

  it('reviews candidates, toggles a todo, records a note and archives from the dialog', async () => {
    const page = await shell({ ...demo, memory }, { answers: { cmd_list_pending_memory_candidates: candidates }, failing: { cmd_reject_memory_candidate: 'not found: 记忆候选不存在' }, screen: 'memory' })
    const list = page.getByTestId('memory-candidates')
    await list.getByText('答应周五回复').waitFor()
    assert.match(await list.locator('[data-candidate]').first().textContent(), /承诺.*记住.*置信度 82%.*· 来自 周启明/)
    await list.locator('[data-candidate]').first().getByRole('button', { name: '确认保存' }).click()
    assert.deepEqual(await sent(page, 'cmd_approve_memory_candidate'), [{ candidateId: 'mc1' }])
    await list.getByText('答应周五回复').waitFor({ state: 'detached' })
    await list.getByRole('button', { name: '驳回' }).click()
    assert.deepEqual(await sent(page, 'cmd_reject_memory_candidate'), [{ candidateId: 'mc2' }])
    await toast(page, 'not found: 记忆候选不存在')
    assert.equal(await list.locator('[data-candidate]').count(), 1, 'a failed rejection keeps the row')

    await page.locator('[data-todo="mem_t1"] input').click()
    assert.deepEqual(await sent(page, 'cmd_toggle_todo'), [{ id: 'mem_t1' }])

    await page.getByRole('button', { name: '手动记录' }).click()
    await page.getByLabel('记忆类型').selectOption('risk')
    await page.getByLabel('记录内容').fill('供应商可能延期')
    await page.getByTestId('memory-form').getByRole('button', { name: '保存' }).click()
    assert.deepEqual(await sent(page, 'cmd_add_memory_note'), [{ draft: { kind: 'risk', title: '供应商可能延期', detail: '', due: '' } }])
    await page.getByTestId('memory-form').waitFor({ state: 'detached' })
    await shot(page, 'memory')

    await page.locator('[data-card="todos"]').getByRole('button', { name: '更多' }).click()
    const dialog = page.getByTestId('memory-dialog')
    await dialog.getByLabel('筛选').selectOption('done')
    assert.deepEqual(await dialog.locator('[data-detail-row] .strong').allTextContents(), ['订机票'])
    await dialog.getByLabel('搜索当前分类').fill('机票')
    await dialog.locator('[data-tab="contacts"]').click()
    assert.equal(await dialog.getByLabel('搜索当前分类').inputValue(), '机票', 'switching tabs keeps the query')
    await dialog.getByText('无匹配信息').waitFor()
    await dialog.getByRole('button', { name: '清空' }).click()
    await dialog.locator('[data-detail-row]').filter({ hasText: '周启明' }).waitFor()
    assert.equal(await dialog.locator('[data-detail-row] button').count(), 0, 'contacts cannot be archived')
    await dialog.locator('[data-tab="hints"]').click()
    await dialog.getByRole('button', { name: '归档' }).click()
    assert.deepEqual(await sent(page, 'cmd_archive_memory_item'), [{ id: 'mem_h1' }])
    await page.close()
  })

  it('shows the empty hint and a failed candidate load', async () => {
    const page = await shell({ ...demo, memoryMetrics: { ...demo.memoryMetrics, candidatesExpired: 3 } }, { failing: { cmd_list_pending_memory_candidates: 'storage: 数据库已锁定' }, screen: 'memory' })
    await page.getByTestId('memory-candidates').getByText('加载失败：storage: 数据库已锁定').waitFor()
    await page.getByTestId('memory-empty').getByText('已有 3 条候选因长期未处理自动归档。').waitFor()
    await page.getByText('目前还没有邮件进入 AI 处理。').waitFor()
    await page.close()
  })
})

describe('working screens in demo mode', () => {
  it('draws each screen from the demo data without page errors', async () => {
    const page = await open('/index.html?mock=1')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    for (const id of ['sentinel', 'pelchat', 'dashboard', 'notify', 'audit', 'rules', 'accounts', 'memory']) {
      await page.click(`[data-nav="${id}"]`)
      await page.locator(`main[data-active-screen="${id}"] h1`).waitFor()
      await shot(page, `demo-${id}`)
    }
    await page.click('[data-nav="pelchat"]')
    await page.getByLabel('PelChat消息').fill('这周有什么要决定的')
    await page.getByRole('button', { name: '发送' }).click()
    await page.locator('[data-row="turn"][data-role="assistant"]').nth(1).waitFor()
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
