// End to end: what the window says is what happened. Chat sources one line each, every reminder of a
// burst reachable in the delivery list, the tick's AI pass shown on the inbox, the preview modal as the
// top layer, the first account form in one click, and a history pull that offers a date before the
// oldest stored mail with the page's own calendar.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { browserSuite, frames, pickInCalendar, SHOTS } from './support.mjs'
import { demoSnapshot, emit, storeState } from './fakeShell.mjs'
import { DECISION_PAGE, shell as mailShell } from './mailShell.mjs'
import { generatedSnapshot } from './generated.mjs'

let demo
const { open } = browserSuite({
  clearEachLoad: true,
  ready: async () => {
    demo = await demoSnapshot(open)
  },
})

/** A shell whose commands answer from functions over a state the test can change (`window.__state`). */
const shellScript = (snapshot, handlers = '() => ({})', { firstRunDone = true } = {}) =>
  mailShell(snapshot, handlers, { firstRunDone })
async function shell(snapshot, handlers, options = {}) {
  const page = await open('/index.html', shellScript(snapshot, handlers, options))
  await page.waitForFunction(() => Boolean(document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.get('app').snapshot))
  return page
}
async function go(page, screen) {
  await page.click(`[data-nav="${screen}"]`)
  await page.locator(`main[data-active-screen="${screen}"]`).waitFor()
}
const sentArgs = (page, cmd) => page.evaluate((c) => window.__shell.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd)
const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) })
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height

describe('PelChat sources', () => {
  it('are one line each, cut with an ellipsis, none over another, each opening its mail', async () => {
    const iso = (m) => new Date(Date.now() + m * 60_000).toISOString()
    const session = { id: 'chat-1', status: 'active', startedAt: iso(-10), lastActivityAt: iso(-1), archivedAt: null, title: '', turnCount: 2 }
    const known = demo.decisions.slice(0, 2)
    const long = '关于第三季度预算调整、供应商合同续签以及年底团队建设活动安排的详细说明与后续跟进事项'.repeat(2)
    const cards = [
      ...known.map((d) => ({ kind: 'rich_card', value: { kind: 'email_summary', target_id: d.id, snippet: `${d.subject} · ${d.from} · 摘要 · 预览` } })),
      ...Array.from({ length: 5 - known.length }, (_, k) => k + 1).map((i) => ({ kind: 'rich_card', value: { kind: 'email_summary', target_id: `event_far_${i}`, snippet: `${long} ${i} · 远方发件人 ${i} <far${i}@example.com> · ${long} · ${long}` } })),
    ]
    const turns = [
      { id: 'u1', sessionId: 'chat-1', seq: 1, role: 'user', content: { kind: 'user_text', value: { text: '最近的预算邮件' } }, originRunId: null, cost: null, createdAt: iso(-2) },
      { id: 'a1', sessionId: 'chat-1', seq: 2, role: 'assistant', content: { kind: 'assistant_text', value: { text: '找到 5 封。', attachments: cards } }, originRunId: null, cost: { model: 'fake-pro', totalTokens: 9159 }, createdAt: iso(-1) },
    ]
    const page = await shell({ ...demo, activeChatSession: session }, `() => ({
      cmd_list_chat_sessions: () => [${JSON.stringify(session)}],
      cmd_list_chat_turns: () => ${JSON.stringify(turns)},
      cmd_get_decision: (args) => null,
    })`)
    await go(page, 'pelchat')
    await page.getByText('fake-pro · 9159 字量').waitFor()
    await page.getByRole('button', { name: '来源 · 5 封 展开' }).click()
    const sources = page.getByTestId('chat-source')
    await sources.nth(4).waitFor()
    const boxes = []
    for (const s of await sources.all()) {
      const box = await s.boundingBox()
      const lineHeight = await s.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.4)
      assert.ok(box.height < lineHeight * 2, `one line: ${box.height}px for a ${lineHeight}px line`)
      boxes.push(box)
    }
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) assert.ok(!overlaps(boxes[i], boxes[j]), `sources ${i} and ${j} do not overlap`)
    // A mail the page holds reads as its row: subject, sender, date; a long one is cut, its whole in the tooltip.
    assert.match(await sources.nth(0).locator('.source__subject').textContent(), new RegExp(known[0].subject.slice(0, 4)))
    assert.ok((await sources.nth(0).locator('.source__date').textContent()).trim() !== '')
    const far = sources.nth(known.length)
    assert.ok(await far.locator('.source__subject').evaluate((el) => el.scrollWidth > el.clientWidth), 'the long subject is cut')
    assert.match(await far.getAttribute('title'), /远方发件人 1/)
    await shot(page, 'pelchat-sources-one-line')
    await sources.nth(0).click()
    await page.locator('main[data-active-screen="inbox"]').waitFor()
    assert.equal(await storeState(page, (s) => s.previewId), known[0].id)
    await page.getByTestId('mail-preview').waitFor()
    assert.equal(await page.getByTestId('drawer-close').count(), 0, 'one view of the mail: the modal, not the drawer under it')
    // With a mail in the drawer, a source still opens its mail alone.
    await page.keyboard.press('Escape')
    await page.getByTestId('mail-preview').waitFor({ state: 'detached' })
    await page.locator('[data-event-id]').first().click()
    await page.getByTestId('drawer-close').waitFor()
    await go(page, 'pelchat')
    if ((await page.getByTestId('chat-source').count()) === 0) await page.getByRole('button', { name: '来源 · 5 封 展开' }).click()
    await page.getByTestId('chat-source').nth(0).click()
    await page.getByTestId('mail-preview').waitFor()
    assert.equal(await storeState(page, (s) => s.selectedId), null)
    assert.equal(await page.getByTestId('drawer-close').count(), 0, 'no drawer of another mail under the modal')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('the delivery list after a 200-reminder burst', () => {
  it('reaches its last row page by page, and shows the delivered ones alone', async () => {
    const page = await shell(demo, `() => {
      // 3 delivered, 207 held: latest scheduled first, keyed by time and id.
      const rows = Array.from({ length: 210 }, (_, i) => ({
        key: new Date(Date.UTC(2026, 11, 16, 9, 0) - i * 1000).toISOString(), id: 'rem_' + String(i).padStart(3, '0'),
        row: { id: 'rem_' + String(i).padStart(3, '0'), time: '12-16 09:00', channel: 'OS 原生通知', subject: '提醒 ' + i, status: i < 3 ? '已送达' : '已汇总', detail: null, retryCount: 0, canRetry: i >= 3 },
        status: i < 3 ? 'sent' : 'dismissed',
      }))
      return {
        cmd_list_notify_history_page: (args) => {
          const q = args.query
          const all = rows.filter((r) => !q.status || r.status === q.status)
          let start = 0
          if (q.afterId) start = all.findIndex((r) => r.id === q.afterId) + 1
          const limit = q.limit || 50
          const page = all.slice(start, start + limit)
          const more = start + limit < all.length
          return { total: all.length, pending: 0, sent: 3, failed: 0, dismissed: 207, rows: page.map((r) => r.row), limit,
            nextAfterScheduledAt: more ? page.at(-1).key : null, nextAfterId: more ? page.at(-1).id : null }
        },
      }
    }`)
    await go(page, 'notify')
    const rows = page.locator('[data-delivery]')
    await page.locator('[data-delivery="rem_049"]').waitFor()
    assert.equal(await rows.count(), 50)
    assert.equal((await page.getByTestId('delivery-count').textContent()).trim(), '50 / 210 条')
    for (let n = 0; n < 10 && (await page.getByTestId('delivery-load-more').count()) > 0; n++) {
      await page.getByTestId('delivery-load-more').click()
      await page.waitForFunction((k) => document.querySelectorAll('[data-delivery]').length >= Math.min(210, 50 * (k + 2)), n)
    }
    assert.equal(await rows.count(), 210)
    assert.equal(await page.getByTestId('delivery-load-more').count(), 0)
    const last = page.locator('[data-delivery="rem_209"]')
    await last.scrollIntoViewIfNeeded()
    const box = await last.boundingBox()
    const viewport = page.viewportSize()
    assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, 'the last held reminder is in view')
    // Reading page after page kept its place: no row twice.
    const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.delivery))
    assert.equal(new Set(ids).size, 210)
    await shot(page, 'notify-burst-last-row')

    await page.getByTestId('delivery-filter').locator('[data-filter="sent"]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-delivery]').length === 3)
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.delivery)), ['rem_000', 'rem_001', 'rem_002'])
    assert.equal((await sentArgs(page, 'cmd_list_notify_history_page')).at(-1).query.status, 'sent')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('an AI pass the background tick started', () => {
  it('shows on the inbox with one count, and the button waits for it', async () => {
    const page = await shell({ ...demo, decisionsUnprocessed: 217 })
    await go(page, 'inbox')
    const button = page.getByTestId('inbox-ai-batch')
    await button.filter({ hasText: 'AI 处理未处理 (217)' }).waitFor()
    await emit(page, 'ai_progress', { eventId: null, subject: null, stage: 'queued', processed: 0, total: 217, done: false, ok: true, error: null })
    await emit(page, 'ai_progress', { eventId: demo.decisions[0].id, subject: 's', stage: 'succeeded', processed: 19, total: 217, done: false, ok: true, error: null })
    await button.filter({ hasText: 'AI 处理中 19/217' }).waitFor()
    assert.equal(await button.isDisabled(), true, 'no second pass while this one runs')
    assert.match(await page.locator('[data-screen="inbox"]').getByText(/待 AI 处理 \d+ 封/).first().textContent(), /待 AI 处理 198 封/)
    await shot(page, 'inbox-tick-ai-progress')
    await emit(page, 'ai_progress', { eventId: null, subject: null, stage: 'completed', processed: 217, total: 217, done: true, ok: true, error: null })
    await button.filter({ hasText: '已处理 217/217' }).waitFor()
    assert.equal((await sentArgs(page, 'cmd_process_unprocessed_with_ai')).length, 0)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('the inbox list', () => {
  // the scroller's viewport and the built rows, in window coordinates
  const listState = (page) =>
    page.evaluate(() => {
      const list = document.querySelector('[data-testid="inbox-rows"]')
      const view = list.closest('.screen__body').getBoundingClientRect()
      const rows = [...list.querySelectorAll('.vrows__row')].map((r) => r.getBoundingClientRect())
      return { top: view.top, bottom: view.bottom, rows: rows.map((r) => ({ top: r.top, bottom: r.bottom })), count: Number(list.dataset.rows) }
    })

  it("draws a row's tags as every other tag is drawn, and badges mail a model on the user's own network judged", async () => {
    const generated = generatedSnapshot(demo, 40)
    const [first, second, ...rest] = generated.decisions
    const snapshot = {
      ...generated,
      settings: { ...generated.settings, aiCapableBaseUrl: 'https://api.example.com/v1', aiFastBaseUrl: 'http://127.0.0.1:9000/v1' },
      decisions: [
        { ...first, rule: 'allow', aiProcessed: true, aiTierUsed: 'fast', aiDegradedFromTier: null },
        { ...second, rule: 'allow', aiProcessed: true, aiTierUsed: 'capable', aiDegradedFromTier: null },
        ...rest,
      ],
    }
    const page = await shell(snapshot)
    await go(page, 'inbox')
    const rows = page.getByTestId('decision-row')
    await rows.nth(1).waitFor()
    assert.deepEqual(await rows.locator('.drow__badge').evaluateAll((els) => els.slice(0, 2).map((e) => e.textContent.trim())), ['AI · 本地模型', 'AI · 远程'])
    // the row's own tag beside a Tag component of the same tone (the connected mailbox's card)
    const look = (el) => {
      const c = getComputedStyle(el)
      return [c.fontFamily, c.fontSize, c.lineHeight, c.padding, c.borderRadius, c.borderColor, c.backgroundColor, c.color, c.whiteSpace].join(' | ')
    }
    const rowTag = await rows.first().locator('.pel-tag--allow').first().evaluate(look)
    const cardTag = await page.locator('.mcard .pel-tag--allow').first().evaluate(look)
    assert.equal(rowTag, cardTag)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('says in each row who sent the mail and where it was sent on, or why it was not', async () => {
    const generated = generatedSnapshot(demo, 40)
    const [a, b, c, d, e, f] = generated.decisions
    const cases = [
      // [row, sender line, notify cell's lines, the line's tooltips]
      [{ ...a, rule: 'allow', from: '周启明 <zhou.qiming@example.org>', notified: [] }, '周启明 · zhou.qiming@example.org', ['未通知'], []],
      [{ ...b, rule: 'allow', from: 'billing@shop.example.com', notified: ['桌面气泡 · 已送达'] }, 'billing@shop.example.com', ['桌面气泡 · 已送达'], ['桌面气泡 · 已送达']],
      [
        { ...c, rule: 'allow', notified: ['OS 原生通知 · 投递失败', '桌面气泡 · 已送达', '本地 Webhook · 已送达'] },
        null,
        ['OS 原生通知 · 通道未开启', '桌面气泡 · 已送达 等 3 条'], // the desktop channel is off
        ['OS 原生通知 · 投递失败', '桌面气泡 · 已送达'],
      ],
      [{ ...d, rule: 'protect', notified: ['桌面气泡 · 已送达'], protectedNote: 'AI 不读取正文，仅基于元数据判断' }, null, ['AI 不读取正文，仅基于元数据判断'], []],
      [{ ...e, rule: 'block', notified: [], blockNote: '已静默或归档' }, null, ['已静默或归档'], []],
      [{ ...f, rule: 'allow', from: '', notified: [] }, '未知发件人', ['未通知'], []],
    ]
    const decisions = [...cases.map(([row]) => row), ...generated.decisions.slice(cases.length)]
    // the list of all mail, blocked mail included, is read from the store
    const page = await shell({ ...generated, decisions }, `() => ({ cmd_list_decision_page: ${DECISION_PAGE} })`)
    await page.setViewportSize({ width: 1320, height: 1100 }) // every case's row in view
    await go(page, 'inbox')
    await page.getByTestId('inbox-rule-filter').locator('[data-filter="all"]').click()
    const rows = page.getByTestId('decision-row')
    await rows.nth(cases.length - 1).waitFor()
    for (const [i, [row, sender, lines, titles]] of cases.entries()) {
      const cell = await rows.nth(i).evaluate((el) => {
        const notify = el.querySelector('.drow__notify')
        const shown = notify.querySelectorAll('.drow__notified')
        return {
          sender: el.querySelector('[data-testid="decision-row-sender"]').textContent,
          lines: shown.length > 0 ? [...shown].map((n) => n.textContent.replace(/\s+/g, ' ').trim()) : [notify.textContent.trim()],
          titles: [...shown].map((n) => n.title),
          icons: [...shown].filter((n) => n.querySelector('svg')).length,
        }
      })
      assert.equal(await rows.nth(i).getAttribute('data-event-id'), row.id)
      if (sender !== null) assert.equal(cell.sender, sender, `row ${i}`)
      assert.deepEqual(cell.lines, lines, `row ${i}`)
      assert.deepEqual(cell.titles, titles, `row ${i}`)
      assert.equal(cell.icons, titles.length, `row ${i}: each line has its icon`)
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('opens on the rows in view, builds past them once it scrolls, and fills the view when what is above it shrinks', async () => {
    const page = await shell(generatedSnapshot(demo, 300))
    await go(page, 'inbox')
    await page.getByTestId('decision-row').nth(2).waitFor()
    await frames(page)
    let s = await listState(page)
    assert.ok(s.rows.length >= 3)
    assert.ok(s.rows.every((r) => r.bottom > s.top && r.top < s.bottom), 'no row is built outside the view')
    assert.ok(s.rows.at(-1).bottom >= s.bottom - 0.5, 'the rows reach the bottom of the view')

    // The search bar opens above the list, and the window grows by a pixel: the list is measured with the
    // bar there. Closing the bar pulls the list up by the bar's height, with no scroll and no resize.
    await page.getByTestId('inbox-search-toggle').click()
    await page.getByTestId('inbox-search').waitFor()
    await page.setViewportSize({ width: 1320, height: 841 })
    await frames(page)
    await page.getByTestId('inbox-search-toggle').click()
    await page.getByTestId('inbox-search').waitFor({ state: 'detached' })
    await frames(page)
    s = await listState(page)
    assert.ok(s.rows.at(-1).bottom >= s.bottom - 0.5, `the rows end at ${s.rows.at(-1).bottom}, above the view's bottom ${s.bottom}`)

    const box = await page.locator('.main-area .screen__body').boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.wheel(0, 120)
    await frames(page)
    s = await listState(page)
    assert.ok(s.rows.some((r) => r.top >= s.bottom), 'a scrolled list builds rows past the view')
    assert.ok(s.rows.at(-1).bottom >= s.bottom - 0.5)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('builds the cards past the view before a Tab moves on from the last card in view', async () => {
    const page = await shell(generatedSnapshot(demo, 300))
    await go(page, 'log')
    const cards = page.locator('[data-testid="log-rows"] .vrows__row')
    await cards.nth(1).waitFor()
    await frames(page)
    const last = await cards.evaluateAll((els) => {
      const view = els[0].closest('.screen__body').getBoundingClientRect()
      if (!els.every((el) => el.getBoundingClientRect().top < view.bottom)) throw new Error('a card is built outside the view')
      const card = els.at(-1)
      ;[...card.querySelectorAll('button')].at(-1).focus({ preventScroll: true })
      return Number(card.dataset.index)
    })
    await page.keyboard.press('Tab')
    const index = await page.evaluate(() => document.activeElement?.closest('.vrows__row')?.dataset.index ?? null)
    assert.equal(index, String(last + 1), 'the Tab lands in the next card')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('the mail preview modal', () => {
  it('opens once on a double-click, keeps the keys, and Esc closes the top layer', async () => {
    const page = await shell(demo)
    await go(page, 'inbox')
    const row = page.getByTestId('decision-row').first()
    // On the subject, at the row's left: the drawer the first click opens covers the row's right part.
    await row.dblclick({ position: { x: 220, y: 14 } })
    const modal = page.getByTestId('mail-preview')
    await modal.waitFor()
    assert.equal(await page.getByTestId('drawer-close').count(), 0, 'one view of the mail: the modal, not the drawer under it')
    const scroller = page.locator('[data-testid="inbox-rows"]')
    const before = await scroller.evaluate((el) => el.scrollTop)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('PageDown')
    assert.equal(await scroller.evaluate((el) => el.scrollTop), before, 'the list behind does not move')
    assert.ok(await modal.evaluate((el) => el.contains(document.activeElement)), 'the focus is in the modal')
    for (let i = 0; i < 12; i++) await page.keyboard.press('Tab')
    assert.ok(await modal.evaluate((el) => el.contains(document.activeElement)), 'Tab goes round the modal')
    await shot(page, 'preview-modal-focus')
    await page.keyboard.press('Escape')
    await modal.waitFor({ state: 'detached' })

    // The drawer, then the whole mail over it: Esc closes the modal first, then the drawer.
    await row.click()
    await page.getByTestId('drawer-close').waitFor()
    await page.getByTestId('drawer-open-preview').click()
    await modal.waitFor()
    await page.keyboard.press('Escape')
    await modal.waitFor({ state: 'detached' })
    assert.equal(await page.getByTestId('drawer-close').count(), 1, 'the drawer stays under the modal Esc closed')
    await page.keyboard.press('Escape')
    await page.getByTestId('drawer-close').waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('the first start', () => {
  for (const size of [{ width: 1600, height: 1000 }, { width: 1024, height: 720 }]) {
    it(`"添加邮箱" opens the account form in view in one click (${size.width}×${size.height})`, async () => {
      const page = await shell({ ...demo, mailboxAccounts: [], decisions: [] }, undefined, { firstRunDone: false })
      await page.setViewportSize(size)
      await page.locator('main[data-active-screen="onboarding"]').waitFor()
      await page.getByRole('button', { name: '添加邮箱' }).click()
      const form = page.getByTestId('mailbox-form')
      await form.waitFor()
      const box = await form.boundingBox()
      assert.ok(box.y >= 0 && box.y < size.height - 100, `the form is in view (top at ${box.y})`)
      assert.equal(await form.evaluate((el) => el.contains(document.activeElement) && document.activeElement.tagName), 'INPUT')
      await shot(page, `first-account-form-${size.width}`)
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})

describe('the history pull', () => {
  it('offers a date before the oldest stored mail, with a Chinese calendar, and pulls on one click', async () => {
    const account = demo.mailboxAccounts[0]
    const oldest = { ...demo.decisions[0], id: 'event_oldest', mailboxId: account.id, receivedAt: '2026-06-10T08:00:00Z' }
    const page = await shell(demo, `(state) => ({
      cmd_list_decision_page: (args) => {
        const q = args.query
        const total = 517
        const row = q.offset === total - 1 ? ${JSON.stringify(oldest)} : state.snapshot.decisions[0]
        return { total, rows: [row], limit: q.limit, offset: q.offset }
      },
      cmd_sync_mailbox_since: (args) => ({ mailboxId: args.id, mailboxEmail: '${account.email}', ok: true, fetched: 40, imported: 40, skipped: 0, message: '' }),
    })`)
    await go(page, 'inbox')
    await page.getByRole('button', { name: '历史邮件', exact: true }).first().click()
    const panel = page.getByTestId('inbox-historical')
    const value = panel.getByTestId('date-field-value')
    await value.filter({ hasText: '2026-05-11' }).waitFor()
    const asked = await sentArgs(page, 'cmd_list_decision_page')
    assert.ok(asked.some((a) => a.query.mailboxId === account.id && a.query.offset === 516 && a.query.limit === 1), 'the oldest stored mail is read')
    await value.click()
    const calendar = page.getByTestId('date-calendar')
    assert.equal((await calendar.getByTestId('calendar-title').textContent()).trim(), '2026年5月')
    assert.match(await calendar.textContent(), /日一二三四五六/)
    assert.doesNotMatch(await calendar.textContent(), /[A-Za-z]/, 'no English word in the calendar')
    await calendar.getByTestId('calendar-prev').click()
    assert.equal((await calendar.getByTestId('calendar-title').textContent()).trim(), '2026年4月')
    await shot(page, 'history-calendar')
    await calendar.locator('[data-date="2026-04-20"]').click()
    await value.filter({ hasText: '2026-04-20' }).waitFor()
    await panel.getByRole('button', { name: '从此日起拉取' }).click()
    await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === 'cmd_sync_mailbox_since'))
    assert.deepEqual(await sentArgs(page, 'cmd_sync_mailbox_since'), [{ id: account.id, since: '2026-04-20' }])
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('date fields', () => {
  it('pick dates and times in the page\'s own Chinese calendar on every screen, and say what was scanned today', async () => {
    const page = await shell({ ...demo, stats: { ...demo.stats, scannedToday: 483 } })
    await page.getByTestId('scanned-today').filter({ hasText: '今日扫描 483 封' }).waitFor()
    const fields = [
      { screen: 'settings', field: 'focus-due', time: true },
      { screen: 'sentinel', field: 'assignment-due', time: true },
      { screen: 'audit', field: 'audit-day', time: false },
    ]
    for (const f of fields) {
      await go(page, f.screen)
      assert.equal(await page.locator('input[type="date"], input[type="datetime-local"], input[type="time"]').count(), 0, `${f.screen}: no native date popup`)
      const field = page.getByTestId(f.field)
      await field.getByTestId('date-field-value').click()
      const calendar = field.getByTestId('date-calendar')
      await calendar.waitFor()
      assert.match(await calendar.textContent(), /日一二三四五六/)
      assert.doesNotMatch(await calendar.textContent(), /[A-Za-z]/, `${f.screen}: no English word in the calendar`)
      assert.equal(await calendar.getByTestId('calendar-hour').count(), f.time ? 1 : 0)
      const box = await calendar.boundingBox()
      assert.ok(box.x >= 0 && box.x + box.width <= page.viewportSize().width, `${f.screen}: the calendar stays inside the window`)
      await shot(page, `calendar-${f.field}`)
      await page.keyboard.press('Escape')
      assert.equal(await calendar.count(), 0, `${f.screen}: Esc closes the calendar`)
    }
    // The focus due time is optional: cleared, the command gets none.
    await go(page, 'settings')
    await pickInCalendar(page, page.getByTestId('focus-due'), '2027-01-05T07:30')
    await page.getByTestId('focus-due').getByTestId('date-field-value').click()
    await page.getByTestId('focus-due').getByTestId('calendar-clear').click()
    assert.equal((await page.getByTestId('focus-due').getByTestId('date-field-value').textContent()).trim(), '选择时间')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
