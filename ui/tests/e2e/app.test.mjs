// End to end: the built page in Chromium, in demo mode and behind a fake desktop shell.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { browserSuite, SHOTS } from './support.mjs'
import { calls, emit, fakeShellScript, sharedDemoSnapshot, storeState } from './fakeShell.mjs'

const { open } = browserSuite()
// The demo mode's snapshot, read once for the whole file.
const demoSnapshot = sharedDemoSnapshot(open)

const SCREENS = [
  ['pelchat', 'PelChat'],
  ['sentinel', 'Pelcove哨兵'],
  ['dashboard', '价值看板'],
  ['log', '待处理'],
  ['inbox', '收件箱'],
  ['outbox', '草稿箱'],
  ['accounts', '邮箱账户'],
  ['rules', '规则Pelcove'],
  ['memory', '记忆体'],
  ['notify', '通知通道'],
  ['audit', '审计日志'],
  ['settings', '系统设置'],
]

describe('main window in demo mode', () => {
  it('hydrates from the demo data set and shows the demo badge', async () => {
    const page = await open('/index.html?mock=1')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo@example.com' }).waitFor()
    assert.equal(await page.getByTestId('window-title').textContent(), 'Pellora · lin.demo@example.com')
    assert.equal(await page.getByText('演示模式').count(), 1)
    assert.equal(await page.getByText('v0.2.2-rc1').first().isVisible(), true)
    assert.equal(await page.locator('[data-nav="sentinel"] .nav__badge').textContent(), '1')
    assert.equal(await page.locator('[data-nav="outbox"] .nav__badge').count(), 0, 'no drafts, no badge')
    assert.equal(await page.getByTestId('onboarding').count(), 0, 'a demo mailbox exists')
    await page.screenshot({ path: join(SHOTS, 'main-window.png') })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('navigates over all twelve screens, each with its head', async () => {
    const page = await open('/index.html?mock=1')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    for (const [id, title] of SCREENS) {
      await page.click(`[data-nav="${id}"]`)
      await page.locator(`main[data-active-screen="${id}"] h1`, { hasText: title }).waitFor()
      assert.equal(await page.locator('.nav__item.is-active').getAttribute('data-nav'), id)
    }
    await page.click('[data-nav="dashboard"]')
    await page.getByTestId('cloud-capability-card').waitFor()
    await page.close()
  })

  it('shows a notice in the toast and dismisses it on click', async () => {
    const page = await open('/index.html?mock=1')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="settings"]')
    const download = page.waitForEvent('download')
    await page.getByRole('button', { name: '导出配置' }).click()
    assert.match((await download).suggestedFilename(), /^pellora-config-\d{4}-\d{2}-\d{2}T[\d-]+Z\.json$/)
    const toast = page.getByTestId('toast')
    await toast.filter({ hasText: '配置已导出，API 密钥仅包含掩码' }).waitFor()
    await toast.click()
    await toast.waitFor({ state: 'detached' })
    await page.close()
  })

  it('asks through the confirmation dialog before archiving the conversation', async () => {
    const page = await open('/index.html?mock=1')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="pelchat"]')
    const archive = page.getByRole('button', { name: '归档当前对话' })
    await archive.click()
    const dialog = page.getByRole('alertdialog', { name: '归档当前对话' })
    await dialog.waitFor()
    await dialog.getByRole('button', { name: '取消' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await archive.isEnabled(), true)
    await archive.click()
    await dialog.getByRole('button', { name: '归档' }).click()
    await dialog.waitFor({ state: 'detached' })
    await page.waitForFunction(() => document.querySelector('[data-nav="pelchat"] .nav__badge') === null, null, { polling: 100 })
    assert.equal(await archive.isEnabled(), false, 'no active conversation is left')
    await page.close()
  })

  it('without demo mode or shell, the first command fails with the fixed text', async () => {
    const page = await open('/index.html')
    await page.getByTestId('toast').filter({ hasText: '真实后端仅在 Pellora 桌面端内可用' }).waitFor()
    assert.equal(await page.getByText('演示模式').count(), 0)
    await page.close()
  })
})

const SHELL_SNAPSHOT_KEYS = ['cmd_snapshot', 'cmd_list_chat_sessions']

describe('main window behind the desktop shell', () => {
  it('sends the expected commands and argument objects, and follows pushed events', async () => {
    const snapshot = await demoSnapshot()
    const page = await open(
      '/index.html',
      fakeShellScript({
        answers: {
          cmd_snapshot: snapshot,
          cmd_list_chat_sessions: [snapshot.activeChatSession],
          cmd_list_chat_turns: [],
          cmd_cloud_status: { featureCompiled: true, enabled: false, baseUrl: '', accountUrl: '', deviceId: 'dev-1' },
        },
      }),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.getByTestId('cloud-card').filter({ hasText: '云服务暂不可用' }).waitFor()
    const seen = await calls(page)
    const byName = Object.fromEntries(seen.map((c) => [c.cmd, c.args]))
    for (const cmd of SHELL_SNAPSHOT_KEYS) assert.deepEqual(byName[cmd], {}, cmd)
    assert.deepEqual(byName.cmd_list_chat_turns, { sessionId: 'mock-session-1' })
    assert.deepEqual(byName.cmd_cloud_status, {})
    assert.equal(byName.cmd_cloud_refresh, undefined, 'an unconfigured cloud is not asked to refresh')
    assert.equal(await page.getByText('演示模式').count(), 0)

    await emit(page, 'sync_progress', { mailboxId: 'mailbox_demo', mailboxEmail: 'lin.demo@example.com', stage: 'fetch', label: '拉取中', detail: null, done: false, ok: true })
    await emit(page, 'ai_progress', { eventId: 'event_demo_plan', subject: 's', stage: 'processing', processed: 1, total: 3, done: false, ok: true, error: null })
    await emit(page, 'chat_turn', { id: 'turn-x', sessionId: 'mock-session-1', seq: 9, role: 'assistant', content: { kind: 'assistant_text', value: { text: 'x' } }, originRunId: null, cost: null, createdAt: '' })
    const live = await storeState(page, (s) => ({ stage: s.syncStages.mailbox_demo?.label, batch: s.aiBatchLabel, turns: s.chatTurns.length }))
    assert.deepEqual(live, { stage: '拉取中', batch: 'AI 处理中 1/3', turns: 0 })

    await emit(page, 'bubble_focus_event', { event_id: 'event_demo_plan' })
    await page.locator('main[data-active-screen="inbox"]').waitFor()
    assert.equal(await storeState(page, (s) => s.previewId), 'event_demo_plan')
    await emit(page, 'bubble_focus_ask', { askId: 'ask_1' })
    await page.locator('main[data-active-screen="sentinel"]').waitFor()

    await page.getByRole('button', { name: '最小化到托盘' }).click()
    await page.getByTitle('关闭', { exact: true }).and(page.locator('.winbtn')).click()
    await page.waitForFunction(() => window.__shell.windowOps.length === 2, null, { polling: 100 })
    assert.deepEqual(await page.evaluate(() => window.__shell.windowOps), ['hide', 'close'])
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('frame signed in to the cloud', () => {
  it('titles three mailboxes and shows the sync age in the chips, bars and card', async () => {
    const base = await demoSnapshot()
    const extra = (id) => ({ ...base.mailboxAccounts[0], id })
    const snapshot = { ...base, cloudOn: true, mailboxAccounts: [base.mailboxAccounts[0], extra('m2'), extra('m3')] }
    const page = await open(
      '/index.html',
      fakeShellScript({
        answers: {
          cmd_snapshot: snapshot,
          cmd_list_chat_sessions: [snapshot.activeChatSession],
          cmd_list_chat_turns: [],
          cmd_cloud_status: { featureCompiled: true, enabled: true, baseUrl: '', accountUrl: '', deviceId: 'dev-1' },
          cmd_cloud_me: { id: 'u1', nickname: '小林', avatarUrl: '', role: '', adminLevel: '' },
        },
      }),
    )
    await page.getByTestId('cloud-card').filter({ hasText: '小林' }).waitFor()
    assert.equal(await page.getByTestId('window-title').textContent(), 'Pellora · 3 邮箱 · lin.demo@example.com')
    await page.evaluate(() => {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')
      store.cloudSyncReport = { state: 'synced', kinds: [], lastSyncedMs: Date.now() - 30_000, error: null }
    })
    await page.getByTestId('cloud-sync-chip').filter({ hasText: '30 秒前' }).waitFor()
    assert.match(await page.getByTestId('runtime-bar').textContent(), /last_push 30 秒前.*心跳 30 秒前.*本地为准 \+ 云协同/)
    assert.equal(await page.getByText('哨兵守护中').count(), 1)
    await page.click('[data-nav="dashboard"]')
    await page.getByTestId('cloud-capability-card').filter({ hasText: '最近同步：30 秒前' }).waitFor()
    await page.screenshot({ path: join(SHOTS, 'main-window-cloud.png') })
    await page.evaluate(() => {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')
      store.cloudSyncReport = { state: 'disconnected', kinds: [], lastSyncedMs: null, error: 'http: down' }
    })
    await page.getByTestId('toast').filter({ hasText: '桌面端离线 · 哨兵正在替你看着' }).waitFor()
    await page.getByTestId('cloud-card').click()
    await page.locator('main[data-active-screen="accounts"]').waitFor()
    const byName = Object.fromEntries((await calls(page)).map((c) => [c.cmd, c.args]))
    assert.deepEqual(byName.cmd_cloud_refresh, {})
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('the account picture in the sidebar', () => {
  // A 1x1 PNG, as the shell hands over the picture it fetched.
  const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
  for (const [name, avatarUrl, shown] of [
    ['a picture the shell fetched shows under the page policy', PNG, true],
    ['a remote address shows the initial, not an empty circle', 'https://cdn.example.com/a.png', false],
  ]) {
    it(name, async () => {
      const snapshot = { ...(await demoSnapshot()), cloudOn: true }
      const page = await open(
        '/index.html',
        fakeShellScript({
          answers: {
            cmd_snapshot: snapshot,
            cmd_list_chat_sessions: [snapshot.activeChatSession],
            cmd_list_chat_turns: [],
            cmd_cloud_status: { featureCompiled: true, enabled: true, baseUrl: '', accountUrl: '', deviceId: 'dev-1' },
            cmd_cloud_me: { id: 'u1', nickname: '小林', avatarUrl, role: '', adminLevel: '' },
          },
        }),
      )
      await page.getByTestId('cloud-card').filter({ hasText: '小林' }).waitFor()
      const avatar = page.getByTestId('cloud-avatar')
      if (shown) {
        await page.waitForFunction(() => document.querySelector('[data-testid="cloud-avatar"]')?.complete, null, { polling: 100 })
        assert.equal(await avatar.evaluate((img) => img.naturalWidth), 1, 'the picture loaded')
      } else {
        assert.equal(await avatar.count(), 0)
        assert.equal(await page.locator('.cloud-card__avatar').textContent(), '小')
      }
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})

describe('onboarding', () => {
  it('greets a first start without mailbox and ends for good on "配置 AI"', async () => {
    const snapshot = { ...(await demoSnapshot()), mailboxAccounts: [] }
    const page = await open('/index.html', fakeShellScript({ answers: { cmd_snapshot: snapshot, cmd_list_chat_sessions: [] } }))
    await page.getByRole('region', { name: '首次启用' }).waitFor()
    await page.screenshot({ path: join(SHOTS, 'onboarding.png') })
    await page.getByRole('button', { name: '配置 AI' }).click()
    await page.locator('main[data-active-screen="settings"]').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('pellora:first-run-completed')), '1')
    await page.reload()
    await page.locator('main[data-active-screen="sentinel"]').waitFor()
    assert.equal(await page.getByTestId('onboarding').count(), 0)
    await page.close()
  })
})

function bubble(id, overrides = {}) {
  return {
    bubbleId: id,
    reminderId: `rem-${id}`,
    eventId: `event-${id}`,
    askId: null,
    mailboxId: 'mailbox_demo',
    subject: `请在周五前确认第三季度计划 ${id}`,
    sender: 'zhou.qiming@example.org',
    senderLabel: '周启明',
    aiSummary: '周启明请你在本周五前签字确认第三季度计划。',
    importance: 'important',
    importanceScore: 0.73,
    aiRunId: null,
    autoDismissMs: 0,
    actions: [],
    ...overrides,
  }
}

const windowStates = async (page) =>
  (await calls(page)).filter((c) => c.cmd === 'cmd_set_bubble_window_state').map((c) => c.args)

describe('bubble window', () => {
  it('mounts the bubble root and reports the hidden window at start', async () => {
    const page = await open('/bubble.html', fakeShellScript())
    await page.getByTestId('bubble-root').waitFor({ state: 'attached' })
    await page.waitForFunction(() => window.__shell.calls.length > 0, null, { polling: 100 })
    assert.deepEqual(await windowStates(page), [{ visible: false, height: 1, stackCount: 0 }])
    assert.equal(await page.locator('.titlebar').count(), 0, 'the main frame is not mounted')
    await page.close()
  })

  it('stacks the three newest bubbles, counts the rest, and answers through the bubble channel', async () => {
    const page = await open('/bubble.html', fakeShellScript())
    await page.getByTestId('bubble-root').waitFor({ state: 'attached' })
    await emit(page, 'bubble_show', bubble('b1'))
    await emit(page, 'bubble_show', bubble('b2', { importance: 'normal', importanceScore: null, aiSummary: null }))
    await emit(page, 'bubble_show', bubble('b3', { askId: 'ask-3', subject: '要不要帮你起草回复？', actions: [{ key: 'draft', label: '起草' }] }))
    await emit(page, 'bubble_show', bubble('b4', { askId: 'ask-4', subject: '这封邮件需要提醒吗？', actions: [{ key: 'navigate', label: '前往' }] }))
    await page.getByTestId('bubble-overflow').filter({ hasText: '还有 1 条提醒' }).waitFor()
    // the oldest slides out of view; once its leave animation ends three remain
    await page.waitForFunction(() => document.querySelectorAll('article.bubble').length === 3, null, { polling: 100 })
    await page.waitForFunction(() => window.__shell.calls.some((c) => c.args.stackCount === 4), null, { polling: 100 })
    const last = (await windowStates(page)).at(-1)
    assert.equal(last.visible, true)
    assert.ok(last.height > 100 && Number.isInteger(last.height), `height ${last.height}`)
    await page.screenshot({ path: join(SHOTS, 'bubble-window.png') })

    // an ask without options carries the one action "前往", which opens the ask without answering it
    const b4 = page.locator('[data-bubble-id="b4"]')
    assert.deepEqual(await b4.getByRole('button').allTextContents(), ['前往', '稍后'])
    await b4.getByRole('button', { name: '前往' }).click()
    await b4.waitFor({ state: 'detached' })
    const b3 = page.locator('[data-bubble-id="b3"]')
    await b3.getByRole('button', { name: '起草' }).click()
    await b3.waitFor({ state: 'detached' })
    const b2 = page.locator('[data-bubble-id="b2"]')
    assert.equal(await b2.getByText('摘要受隐私规则保护，未在通知中展示').count(), 1)
    assert.equal(await b2.locator('.bubble__label').textContent(), '一般')
    await b2.getByRole('button', { name: '忽略' }).click()
    await b2.waitFor({ state: 'detached' })
    const b1 = page.locator('[data-bubble-id="b1"]')
    assert.equal(await b1.locator('.bubble__label').textContent(), '重要 · 73%')
    await b1.getByRole('button', { name: '打开邮件' }).click()
    await b1.waitFor({ state: 'detached' })
    await page.waitForFunction(() => window.__shell.calls.at(-1)?.args.stackCount === 0, null, { polling: 100 })

    const sent = (await calls(page)).filter((c) => c.cmd !== 'cmd_set_bubble_window_state')
    assert.deepEqual(sent, [
      { cmd: 'cmd_bubble_open_ask', args: { bubbleId: 'b4', askId: 'ask-4' } },
      { cmd: 'cmd_answer_agent_ask', args: { id: 'ask-3', optionKey: 'draft', note: null, answeredVia: 'bubble' } },
      { cmd: 'cmd_bubble_action', args: { bubbleId: 'b3', action: 'opened' } },
      { cmd: 'cmd_bubble_action', args: { bubbleId: 'b2', action: 'dismissed' } },
      { cmd: 'cmd_bubble_focus_event', args: { bubbleId: 'b1', eventId: 'event-b1' } },
    ])
    assert.deepEqual((await windowStates(page)).at(-1), { visible: false, height: 1, stackCount: 0 })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('"稍后" leaves the ask pending, a failed answer still removes the bubble, and timers and withdrawals work', async () => {
    const page = await open('/bubble.html', fakeShellScript({ failing: { cmd_answer_agent_ask: '该回应选项不存在' } }))
    await page.getByTestId('bubble-root').waitFor({ state: 'attached' })
    await emit(page, 'bubble_show', bubble('later', { askId: 'ask-l', actions: [{ key: 'yes', label: '好' }] }))
    await emit(page, 'bubble_show', bubble('fail', { askId: 'ask-f', actions: [{ key: 'yes', label: '好' }] }))
    await emit(page, 'bubble_show', bubble('gone'))
    await page.locator('[data-bubble-id="later"]').getByRole('button', { name: '稍后' }).click()
    await page.locator('[data-bubble-id="fail"]').getByRole('button', { name: '好' }).click()
    await emit(page, 'bubble_dismiss', { bubble_id: 'gone' })
    await page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd !== 'cmd_set_bubble_window_state').length === 2, null, { polling: 100 })
    await emit(page, 'bubble_show', bubble('timer', { autoDismissMs: 300 }))
    await page.waitForFunction(() => document.querySelectorAll('article.bubble').length === 0, null, { polling: 100 })
    const sent = (await calls(page)).filter((c) => c.cmd !== 'cmd_set_bubble_window_state')
    assert.deepEqual(sent, [
      { cmd: 'cmd_bubble_action', args: { bubbleId: 'later', action: 'later' } },
      { cmd: 'cmd_answer_agent_ask', args: { id: 'ask-f', optionKey: 'yes', note: null, answeredVia: 'bubble' } },
      { cmd: 'cmd_bubble_action', args: { bubbleId: 'timer', action: 'timeout' } },
    ])
    assert.ok(!sent.some((c) => c.cmd === 'cmd_dismiss_agent_ask'), 'the ask is never dismissed by "稍后"')
    await page.close()
  })

  for (const gone of ['bottom', 'middle']) {
    it(`slides the ${gone} bubble out from where it stood, over none of the others, and lets clicks through to them`, async () => {
      const page = await open('/bubble.html', fakeShellScript())
      await page.getByTestId('bubble-root').waitFor({ state: 'attached' })
      for (const id of ['bottom', 'middle', 'top']) await emit(page, 'bubble_show', bubble(id))
      await page.waitForFunction(() => document.getAnimations().length === 0, null, { polling: 50 })
      const startTop = await page.locator(`[data-bubble-id="${gone}"]`).evaluate((el) => el.getBoundingClientRect().top)
      await page.locator(`[data-bubble-id="${gone}"]`).getByRole('button', { name: '忽略' }).click()
      // every frame of the way out: where the leaving bubble stands, and what a click on each other one reaches
      const seen = await page.evaluate(async (id) => {
        const leaving = document.querySelector(`[data-bubble-id="${id}"]`)
        const others = [...document.querySelectorAll('article.bubble')].filter((el) => el !== leaving)
        const frames = []
        while (leaving.isConnected) {
          const missed = others.filter((other) => {
            const button = other.querySelector('.bbtn--primary').getBoundingClientRect()
            const hit = document.elementFromPoint(button.x + button.width / 2, button.y + button.height / 2)
            return !other.contains(hit)
          })
          frames.push({ top: leaving.getBoundingClientRect().top, missed: missed.map((el) => el.dataset.bubbleId) })
          await new Promise((resolve) => requestAnimationFrame(resolve))
        }
        return frames
      }, gone)
      assert.ok(seen.length > 0)
      for (const frame of seen) {
        assert.ok(frame.top >= startTop - 0.5, `the leaving bubble rose from ${startTop} to ${frame.top}`)
        assert.deepEqual(frame.missed, [], 'a click on a staying bubble reaches it')
      }
      await page.close()
    })
  }
})
