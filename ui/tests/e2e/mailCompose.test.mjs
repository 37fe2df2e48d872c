// End to end in Chromium: the compose drawer, the outbox, reply drafting, the settings and long lists
// behind a fake desktop shell whose answers follow the commands it received.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserSuite, pickInCalendar } from './support.mjs'
import { sharedDemoSnapshot, storeState } from './fakeShell.mjs'
import { MAIL_SHOTS, shell, searched, DECISION_PAGE, calls, row, shot } from './mailShell.mjs'

const { open } = browserSuite({ shots: MAIL_SHOTS })
// The demo mode's snapshot, read once for the whole file.
const demoSnapshot = sharedDemoSnapshot(open)

describe('compose and outbox behind the shell', () => {
  it('composes, saves, fails to send, is reached from the drafts box and sent again', async () => {
    const base = await demoSnapshot()
    const page = await open(
      '/index.html',
      shell(base, `(state) => {
        let n = 0
        let sendFails = true
        const put = (m) => {
          state.snapshot.outgoingMessages = [...state.snapshot.outgoingMessages.filter((x) => x.id !== m.id), m]
          return m
        }
        const message = (input, extra) => ({ mailboxEmail: 'lin.demo@example.com', status: 'draft', lastError: null, retryCount: 0, createdAt: new Date().toISOString(), updatedAt: new Date().toISOString(), sentAt: null, sentArchiveStatus: 'not_attempted', sentArchiveMailbox: null, sentArchiveError: null, sentArchivedAt: null, ...input, ...extra })
        return {
          cmd_save_outgoing_draft: (args) => {
            const old = state.snapshot.outgoingMessages.find((m) => m.id === args.input.id)
            return put(message(args.input, { id: args.input.id ?? 'out_' + (++n), status: old?.status ?? 'draft' }))
          },
          cmd_send_outgoing_message: (args) => {
            const m = state.snapshot.outgoingMessages.find((x) => x.id === args.id)
            if (sendFails) {
              sendFails = false
              put({ ...m, status: 'failed', lastError: 'smtp: 550 mailbox unavailable' })
              throw '发送任务执行失败：smtp: 550 mailbox unavailable'
            }
            return put({ ...m, status: 'sent', sentArchiveStatus: 'archived' })
          },
        }
      }`),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('inbox-compose').click()
    const drawer = page.getByTestId('compose-drawer')
    await drawer.waitFor()
    assert.equal(await page.getByTestId('compose-status').textContent(), '新建草稿')
    await page.getByTestId('compose-to').fill('"Doe, John" <john@x.com>, ann@x.com')
    await page.getByTestId('compose-subject').fill('周报')
    await page.getByTestId('compose-body').fill('本周进展如下。')
    await page.getByTestId('compose-save').click()
    await page.getByTestId('toast').filter({ hasText: '草稿已保存' }).waitFor()
    assert.equal(await page.getByTestId('compose-status').textContent(), '草稿')
    await shot(page, 'compose')
    await page.getByTestId('compose-send').click()
    await page.getByTestId('compose-error').filter({ hasText: 'smtp: 550' }).waitFor()
    await page.getByTestId('toast').filter({ hasText: '发送失败：' }).waitFor()
    assert.equal(await page.getByTestId('compose-status').textContent(), '上次发送失败')
    await page.getByRole('button', { name: '取消' }).click()

    await page.click('[data-nav="outbox"]')
    const failed = page.getByTestId('outbox-draft')
    await failed.filter({ hasText: '发送失败' }).waitFor()
    assert.match(await failed.textContent(), /Doe, John.*、ann@x.com/)
    await shot(page, 'outbox-failed')
    await failed.click()
    await drawer.waitFor()
    assert.equal(await page.getByTestId('compose-to').inputValue(), '"Doe, John" <john@x.com>, ann@x.com')
    await page.getByTestId('compose-send').click()
    await page.getByTestId('toast').filter({ hasText: '邮件已发送' }).waitFor()
    await drawer.waitFor({ state: 'detached' })
    await page.getByText('暂无草稿').waitFor()
    const saves = await calls(page, 'cmd_save_outgoing_draft')
    assert.deepEqual(saves.map((s) => s.input.id), [null, 'out_1', 'out_1'])
    assert.deepEqual(saves[0].input.recipientsTo, ['"Doe, John" <john@x.com>', 'ann@x.com'])
    assert.equal(saves[0].input.bodyHtml, null)
    assert.deepEqual(await calls(page, 'cmd_send_outgoing_message'), [{ id: 'out_1' }, { id: 'out_1' }])
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('reply drafting behind the shell', () => {
  it('asks to authorize reading a body that is not stored, then reports a mail without body', async () => {
    const base = await demoSnapshot()
    base.settings = { ...base.settings, capableAvailable: true }
    const page = await open(
      '/index.html',
      shell(base, `(state) => ({
        cmd_generate_reply_draft: () => { throw 'body_authorization_required: 正文未缓存' },
        cmd_reveal_event_body: () => false,
      })`),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').first().click()
    await page.getByTestId('drawer-reply').click()
    await page.getByTestId('compose-drawer').filter({ hasText: '撰写回复' }).waitFor()
    assert.equal(await page.getByTestId('compose-subject').inputValue(), 'Re: 请在周五前确认第三季度计划')
    assert.equal(await page.getByTestId('compose-to').inputValue(), '周启明 <zhou.qiming@example.org>')
    await page.getByTestId('compose-body').fill('  接受  ')
    await page.getByTestId('compose-ai').click()
    await page.getByTestId('compose-authorize').waitFor()
    assert.match(await page.getByTestId('compose-error').textContent(), /正文还没下载到本地/)
    await shot(page, 'compose-reply-authorize')
    const [request] = await calls(page, 'cmd_generate_reply_draft')
    assert.deepEqual(request, { request: { eventId: 'event_demo_plan', instructions: '接受', language: 'zh-CN' } })
    await page.getByTestId('compose-authorize').click()
    await page.getByTestId('compose-error').filter({ hasText: '这封邮件没有可读取的正文内容，请直接手动撰写回复。' }).waitFor()
    assert.deepEqual(await calls(page, 'cmd_reveal_event_body'), [{ eventId: 'event_demo_plan' }])
    assert.equal((await calls(page, 'cmd_generate_reply_draft')).length, 1)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('settings behind the shell', () => {
  it('saves without and with a new key, keeps edits through a refresh and asks to save before the probe', async () => {
    const base = await demoSnapshot()
    base.settings = { ...base.settings, aiFastProvider: 'openai_compatible', aiFastBaseUrl: 'https://fast.example/v1', aiFastModel: 'fast-1', aiFastKeyMasked: 'sk-****old' }
    const page = await open(
      '/index.html',
      shell(base, `(state) => ({
        cmd_update_settings: (args) => {
          const i = args.input
          state.snapshot.settings = { ...state.snapshot.settings, pollSeconds: i.pollSeconds, aiFastKeyMasked: i.aiFastApiKey ? 'sk-****' + i.aiFastApiKey.slice(-3) : state.snapshot.settings.aiFastKeyMasked }
          return state.snapshot.settings
        },
        cmd_ai_diagnostic_probe: () => ({ ok: true, reason: null, tierUsed: 'fast', provider: 'openai_compatible', modelUsed: 'fast-1' }),
      })`),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="settings"]')
    await page.getByTestId('key-state-fast').filter({ hasText: 'sk-****old' }).waitFor()

    await page.getByTestId('settings-save').click()
    await page.getByTestId('toast').filter({ hasText: '设置已保存' }).waitFor()
    let [first] = await calls(page, 'cmd_update_settings')
    assert.equal(first.input.aiFastApiKey, null)
    assert.equal(first.input.aiApiKey, null)
    assert.equal(first.input.aiProvider, 'openai_compatible')
    assert.equal(first.input.aiModel, 'fast-1')
    assert.equal(first.input.cloudOn, false)

    await page.getByTestId('poll-seconds').fill('300')
    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').hydrate())
    await page.waitForTimeout(100)
    assert.equal(await page.getByTestId('poll-seconds').inputValue(), '300', 'a refresh does not overwrite an edited form')

    await page.getByTestId('settings-probe').click()
    await page.getByRole('alertdialog').waitFor()
    await shot(page, 'settings-probe-ask')
    await page.getByRole('button', { name: '保存并检测' }).click()
    await page.getByTestId('toast').filter({ hasText: 'AI 链路可用：快速模型 · fast-1' }).waitFor()
    const updates = await calls(page, 'cmd_update_settings')
    assert.equal(updates.length, 2)
    assert.equal(updates[1].input.pollSeconds, 300)

    await page.getByTestId('key-fast').fill('  sk-new-123  ')
    assert.match(await page.getByTestId('key-state-fast').textContent(), /保存后更新密钥/)
    await page.getByTestId('settings-save').click()
    await page.getByTestId('key-state-fast').filter({ hasText: 'sk-****123' }).waitFor()
    assert.equal(await page.getByTestId('key-fast').inputValue(), '')
    assert.equal((await calls(page, 'cmd_update_settings'))[2].input.aiFastApiKey, 'sk-new-123')

    await page.getByTestId('settings-probe').click()
    await page.getByTestId('toast').filter({ hasText: 'AI 链路可用' }).waitFor()
    assert.equal(await page.getByRole('alertdialog').count(), 0, 'a saved form probes at once')
    assert.equal((await calls(page, 'cmd_ai_diagnostic_probe')).length, 2)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('long lists behind the shell', () => {
  it('draws only the visible inbox rows of a long list, scrolls a deep link into view and pages the decision history', async () => {
    const base = await demoSnapshot()
    const rows = Array.from({ length: 450 }, (_, i) => row(base.decisions[0], { id: `ev_${i}`, subject: `Mail ${i}`, aiProcessed: i % 2 === 0 }))
    rows.push(row(base.decisions[0], { id: 'ev_blocked', rule: 'block', subject: 'Blocked one' }))
    rows.push(row(base.decisions[0], { id: 'ev_low', rule: 'protect', verdict: 'low', subject: 'Protected low' }))
    const history = Array.from({ length: 31 }, (_, i) => ({
      ...base.decisionItems[0], id: `hist_${i}`, status: i % 2 ? 'dismissed' : 'resolved', resolvedAt: new Date().toISOString(), askText: `Ask ${i}`,
    }))
    const snapshot = { ...base, decisions: rows, decisionsTotal: rows.length, decisionsUnprocessed: 225 }
    const page = await open(
      '/index.html',
      shell(snapshot, `(state) => ({
        cmd_list_decision_page: ${DECISION_PAGE},
        cmd_list_decision_items_history: (args) => {
          const all = ${JSON.stringify(history)}
          const offset = Math.min(args.query.offset, 30)
          return { total: all.length, items: all.slice(offset, offset + args.query.limit), limit: args.query.limit, offset }
        },
      })`),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').first().waitFor()
    const drawn = () => page.getByTestId('decision-row').count()
    const listed = async () => Number(await page.getByTestId('inbox-rows').getAttribute('data-rows'))
    assert.equal(await listed(), 450)
    assert.ok((await drawn()) < 60, 'only the rows near the viewport are built')
    assert.match(await page.getByTestId('inbox-count').textContent(), /^450 封邮件/)
    assert.equal(await page.getByTestId('inbox-ai-batch').textContent(), 'AI 处理未处理 (225)')
    assert.equal(await page.getByTestId('inbox-load-more').count(), 0, 'every row is reachable by scrolling')
    await page.getByTestId('inbox-search-toggle').click()
    await page.getByTestId('inbox-search').fill('mail 1')
    await searched(page, 'mail 1')
    await page.waitForFunction(() => document.querySelector('[data-testid="inbox-rows"]').dataset.rows === '111')

    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').focusMailEvent('ev_400'))
    await page.getByTestId('mail-preview').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-testid="inbox-rows"]').dataset.rows === '450')
    await page.locator('[data-event-id="ev_400"]').waitFor()
    assert.equal(await page.locator('[data-event-id="ev_400"]').isVisible(), true, 'the deep-linked row is scrolled into view')
    assert.equal(await page.getByTestId('inbox-search').count(), 1)
    assert.equal(await page.getByTestId('inbox-search').inputValue(), '')
    assert.equal(await storeState(page, (s) => s.pendingInboxScrollId), null)
    await page.getByTestId('preview-close').click()

    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').focusMailEvent('ev_blocked'))
    await page.getByTestId('mail-preview').filter({ hasText: 'Blocked one' }).waitFor()
    assert.equal(await page.locator('[data-event-id="ev_blocked"]').count(), 0, 'a blocked mail is no inbox row, yet its preview opens')
    await page.getByTestId('preview-close').click()

    await page.click('[data-nav="log"]')
    await page.getByTestId('log-tab-history').click()
    // The pager moves as soon as the page is asked for; the cards follow when the answer arrives.
    const cardsShown = (n) => page.waitForFunction((n) => document.querySelectorAll('[data-testid="log-history-card"]').length === n, n)
    await page.getByTestId('log-pager').filter({ hasText: '第 1 / 2 页 · 共 31 条' }).waitFor()
    await cardsShown(30)
    await page.getByTestId('log-next').click()
    await page.getByTestId('log-pager').filter({ hasText: '第 2 / 2 页' }).waitFor()
    await cardsShown(1)
    await page.getByTestId('log-status-dismissed').click()
    await page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_list_decision_items_history').length === 3)
    await page.getByTestId('log-pager').filter({ hasText: '第 1 / 2 页' }).waitFor()
    const queries = (await calls(page, 'cmd_list_decision_items_history')).map((c) => c.query)
    assert.deepEqual(queries, [
      { statuses: [], search: '', offset: 0, limit: 30 },
      { statuses: [], search: '', offset: 30, limit: 30 },
      { statuses: ['dismissed'], search: '', offset: 0, limit: 30 },
    ])
    await shot(page, 'log-history')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('blocks a third active top focus project and sends a new project with its keywords', async () => {
    const base = await demoSnapshot()
    const second = { ...base.focusProjects[0], id: 'focus_b', title: 'Budget', waitingOn: { kind: 'person', value: '' } }
    const snapshot = { ...base, focusProjects: [base.focusProjects[0], second] }
    const page = await open('/index.html', shell(snapshot, `(state) => ({ cmd_save_focus_project: (args) => ({ ...args.input, id: args.input.id ?? 'focus_new' }) })`))
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="settings"]')
    const card = page.getByTestId('focus-card')
    await card.waitFor()
    assert.match(await card.textContent(), /等某人/)
    assert.equal(await page.getByTestId('focus-top-tag').textContent(), 'Top 2 / 2')
    await page.getByTestId('focus-title').fill('New plan')
    await page.getByTestId('focus-priority').selectOption('top')
    await page.getByTestId('focus-top-warning').waitFor()
    assert.equal(await page.getByTestId('focus-submit').isDisabled(), true)
    await page.getByTestId('focus-status').selectOption('paused')
    assert.equal(await page.getByTestId('focus-top-warning').count(), 0)
    await page.getByTestId('focus-keywords').fill('预算，OKR')
    await pickInCalendar(page, page.getByTestId('focus-due'), '2026-06-30T18:00')
    assert.equal((await page.getByTestId('focus-due').getByTestId('date-field-value').textContent()).trim(), '2026-06-30 18:00')
    await page.getByTestId('focus-submit').click()
    await page.getByTestId('toast').filter({ hasText: '焦点已保存' }).waitFor()
    const [sent] = await calls(page, 'cmd_save_focus_project')
    const localDue = await page.evaluate(() => new Date(2026, 5, 30, 18, 0).toISOString())
    assert.deepEqual(sent.input, {
      id: null, title: 'New plan', waitingOn: { kind: 'self_' }, desiredOutcome: null, dueAt: localDue,
      priority: 'top', status: 'paused', keywords: ['预算', 'OKR'], mailboxScope: null,
    })
    assert.equal(await page.getByTestId('focus-title').inputValue(), '', 'the editor resets after a save')
    await page.getByTestId('focus-project').first().getByRole('button', { name: '编辑' }).click()
    assert.equal(await page.getByTestId('focus-top-tag').textContent(), 'Top 1 / 2')
    assert.equal(await page.getByTestId('focus-submit').textContent(), '更新焦点')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
