// End to end: lists larger than the snapshot's bounds (pending decision items, the inbox) read from the
// store to their last entry with the store's counts, and failed reads of the store shown as notices.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { browserSuite, frames } from './support.mjs'
import { sharedDemoSnapshot, fakeShellScript, storeState } from './fakeShell.mjs'

const { open } = browserSuite({ skipOnboarding: true })
// The demo mode's snapshot, read once for the whole file.
const demoSnapshot = sharedDemoSnapshot(open)

const PENDING = 250
const MAILS = 1200

const rowsShown = (page, testid) => page.getByTestId(testid).getAttribute('data-rows').then(Number)

describe('more pending decision items than the snapshot carries, in demo mode', () => {
  it('counts them all everywhere, pages to the last one, and searches and exports over all of them', async () => {
    const page = await open(`/index.html?mock=1&mails=${MAILS}&decisions=${PENDING}`)
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    assert.deepEqual(await storeState(page, (s) => [s.snapshot.decisionItems.length, s.snapshot.decisionItemsTotal]), [200, PENDING])
    // the sentinel's and the sidebar's counts are the store's
    await page.getByTestId('tracking-summary').filter({ hasText: `${PENDING} 项待处理事项` }).waitFor()
    assert.match(await page.locator('[data-nav="log"]').textContent(), new RegExp(`${PENDING}`))

    await page.click('[data-nav="log"]')
    await page.getByText(`为你整理出的 ${PENDING} 个待处理事项`).waitFor()
    assert.equal(await page.getByTestId('log-pending-count').textContent(), String(PENDING))
    assert.equal(await rowsShown(page, 'log-rows'), 200)
    await page.getByTestId('log-load-more').click()
    await page.waitForFunction(() => document.querySelector('[data-testid="log-rows"]').dataset.rows === '250')
    assert.equal(await page.getByTestId('log-load-more').count(), 0)
    // the last item is reached by scrolling, as a user would
    await page.getByTestId('log-rows').hover()
    for (let i = 0; i < 60 && (await page.getByText(`第 ${PENDING - 1} 项：`).count()) === 0; i++) await page.mouse.wheel(0, 2000)
    await page.getByText(`第 ${PENDING - 1} 项：`).waitFor()

    // an urgency is read from the store over every item: 1 in 4 of the generated ones
    await page.getByRole('button', { name: '紧急', exact: true }).click()
    await page.waitForFunction(() => {
      const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').pendingSearch
      return s && !s.loading && s.urgency === 'urgent'
    })
    assert.equal(await storeState(page, (s) => s.pendingSearch.total), Math.floor((PENDING - 1) / 4))
    await page.getByRole('button', { name: '全部', exact: true }).click()

    // a search finds an item past the snapshot's newest 200
    await page.getByRole('button', { name: '搜索' }).click()
    await page.getByTestId('log-search').fill(`第 ${PENDING - 2} 项`)
    await page.getByTestId('log-card').filter({ hasText: `第 ${PENDING - 2} 项：` }).waitFor()
    assert.equal(await page.getByTestId('log-card').count(), 1)
    await page.getByTestId('log-search').fill('')
    await page.waitForFunction(() => document.querySelector('[data-testid="log-rows"]').dataset.rows === '250')

    // the export holds every pending item of the store
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('log-export').click()])
    const lines = readFileSync(await download.path(), 'utf8').split('\n')
    assert.equal(lines.length, PENDING + 1)
    assert.match(download.suggestedFilename(), /^Pellora-待处理-.*\.csv$/)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('reads the inbox to its last mail past the snapshot, counting what the store holds', async () => {
    const page = await open(`/index.html?mock=1&mails=${MAILS}`)
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').first().waitFor()
    const newest = await page.getByTestId('decision-row').first().getAttribute('data-event-id')
    // of the generated mails 1 in 5 is blocked: the inbox holds the rest
    const inbox = MAILS - Math.floor((MAILS - 1 + 2) / 5)
    await page.getByTestId('inbox-count').filter({ hasText: new RegExp(`^${inbox.toLocaleString('en')} 封邮件`) }).waitFor()
    for (let i = 0; i < 5 && (await page.getByTestId('inbox-load-more').count()) > 0; i++) {
      await page.getByTestId('inbox-load-more').click()
      await page.waitForFunction(() => !document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').olderDecisionsLoading)
    }
    assert.equal(await page.getByTestId('inbox-load-more').count(), 0)
    assert.equal(await rowsShown(page, 'inbox-rows'), inbox)
    await page.keyboard.press('End')
    await page.getByTestId('inbox-rows').hover()
    for (let i = 0; i < 80 && (await page.locator(`[data-event-id="event_demo_${MAILS - 1}"]`).count()) === 0; i++)
      await page.mouse.wheel(0, 4000)
    await page.locator(`[data-event-id="event_demo_${MAILS - 1}"]`).waitFor()
    // The list's box stays bounded (a compositor drops a layer much taller); End, then PageUp all the
    // way, reach its last and its first row through it.
    const box = await page.getByTestId('inbox-rows').evaluate((el) => el.getBoundingClientRect().height)
    assert.ok(box <= 32_000 && inbox * 56 > 32_000, `box ${box}`)
    // The keys act on the focused scroller.
    await page.getByTestId('inbox-rows').evaluate((el) => {
      let p = el.parentElement
      while (p && !/(auto|scroll)/.test(getComputedStyle(p).overflowY)) p = p.parentElement
      p.setAttribute('tabindex', '-1')
      p.focus()
    })
    const shown = (id) => page.locator(`[data-event-id="${id}"]`).count()
    await page.keyboard.press('Home')
    await page.locator(`[data-event-id="${newest}"]`).waitFor()
    assert.equal(await shown(`event_demo_${MAILS - 1}`), 0)
    await page.keyboard.press('End')
    await page.locator(`[data-event-id="event_demo_${MAILS - 1}"]`).waitFor()
    assert.equal(await shown(newest), 0)
    for (let i = 0; i < 200 && (await shown(newest)) === 0; i++) await page.keyboard.press('PageUp')
    assert.equal(await page.locator(`[data-event-id="${newest}"]`).isVisible(), true)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

// A shell whose store holds `count` pending items and pages them as the service does (by the last item
// read when the page names it, else by offset); `window.__resolveElsewhere(id)` resolves one in the store
// without the page being told, as another window or a background pass may.
const pagedItemsScript = (template, count) => `(() => {
  const template = ${JSON.stringify(template)};
  const start = Date.parse('2026-12-16T12:00:00Z');
  const items = Array.from({ length: ${count} }, (_, i) => ({
    ...template, id: 'item_' + i, askText: '第 ' + i + ' 项：回复', focusHits: [], status: 'pending',
    createdAt: new Date(start - i * 60000).toISOString(),
  }));
  window.__pagedItems = items;
  window.__resolveElsewhere = (id) => { items.find((i) => i.id === id).status = 'resolved'; };
  const handler = window.webkit.messageHandlers.pellora;
  const original = handler.postMessage;
  handler.postMessage = (m) => {
    if (m.cmd !== 'cmd_list_decision_item_page') return original(m);
    window.__shell.calls.push(JSON.parse(JSON.stringify(m)));
    const q = m.args.query ?? {};
    const open = items.filter((i) => i.status === 'pending');
    const key = q.afterId ? items.findIndex((i) => i.id === q.afterId) : -1;
    const at = key >= 0 ? open.findIndex((i) => items.indexOf(i) > key) : (q.offset ?? 0);
    const from = at < 0 ? open.length : Math.min(at, open.length);
    const limit = q.limit || 30;
    return Promise.resolve({ total: open.length, items: open.slice(from, from + limit), limit, offset: from });
  };
})();`

describe('pending items paged while one is resolved in between', () => {
  it('the next page starts right after the last item shown: none is skipped', async () => {
    const base = await demoSnapshot()
    const count = 250
    const probe = await open('/index.html', fakeShellScript({ answers: { cmd_snapshot: base, cmd_list_chat_sessions: [] } }), pagedItemsScript(base.decisionItems[0], count))
    const items = await probe.evaluate(() => window.__pagedItems)
    await probe.close()
    const snapshot = { ...base, decisionItems: items.slice(0, 200), decisionItemsTotal: count }
    const page = await open(
      '/index.html',
      fakeShellScript({ answers: { cmd_snapshot: snapshot, cmd_list_chat_sessions: [], cmd_list_chat_turns: [] } }),
      pagedItemsScript(base.decisionItems[0], count),
    )
    await page.waitForFunction(() => Boolean(document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.get('app').snapshot))
    await page.click('[data-nav="log"]')
    assert.equal(await rowsShown(page, 'log-rows'), 200)
    // resolved in the store while the page still lists it
    await page.evaluate(() => window.__resolveElsewhere('item_120'))
    await page.getByTestId('log-load-more').click()
    await page.waitForFunction(() => !document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').olderPendingLoading)
    const reads = await page.evaluate(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_list_decision_item_page').map((c) => c.args.query))
    assert.equal(reads.at(-1).afterId, 'item_199', 'the page names the last item it shows')
    const ids = await storeState(page, (s) => s.pendingItems.map((i) => i.id))
    assert.ok(ids.includes('item_200'), 'the item right after the last one shown is listed')
    assert.equal(new Set(ids).size, ids.length)
    assert.deepEqual(ids.slice(200), Array.from({ length: 50 }, (_, i) => `item_${200 + i}`))
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

// A shell whose store holds `count` active thread lines, one a minute apart, and pages them as the
// service does (right after the key of the last line read when the page gives one, else by offset);
// `window.__archiveElsewhere(id)` archives one in the store without the page being told.
const pagedLinesScript = (template, count) => `(() => {
  const template = ${JSON.stringify(template)};
  const start = Date.parse('2026-12-16T12:00:00Z');
  const lines = Array.from({ length: ${count} }, (_, i) => ({
    ...template, id: 'line_' + String(i).padStart(4, '0'), title: '主线 ' + i + ' 号', statusSummary: '进行中',
    state: 'active', focusHits: [], updatedAt: new Date(start - i * 60000).toISOString(),
  }));
  window.__archiveElsewhere = (id) => { lines.find((l) => l.id === id).state = 'archived'; };
  const handler = window.webkit.messageHandlers.pellora;
  const original = handler.postMessage;
  handler.postMessage = (m) => {
    if (m.cmd === 'cmd_list_decision_item_page') return Promise.resolve({ total: 0, items: [], limit: 200, offset: 0 });
    if (m.cmd !== 'cmd_list_thread_line_page') return original(m);
    window.__shell.calls.push(JSON.parse(JSON.stringify(m)));
    const q = m.args.query ?? {};
    const listed = lines.filter((l) => l.state !== 'archived');
    const at = q.afterUpdatedAt && q.afterId
      ? listed.findIndex((l) => Date.parse(l.updatedAt) < Date.parse(q.afterUpdatedAt) || (l.updatedAt === q.afterUpdatedAt && l.id > q.afterId))
      : (q.offset ?? 0);
    const from = at < 0 ? listed.length : Math.min(at, listed.length);
    const limit = q.limit || 300;
    // a copy, as the shell's reply is: archiving one later leaves the page's own as it was read
    const shown = JSON.parse(JSON.stringify(listed.slice(from, from + limit)));
    return Promise.resolve({ total: listed.length, activeTotal: listed.length, noThreadLineTotal: 0, lines: shown, limit, offset: from });
  };
})();`

describe("the sentinel's filtered thread lines paged while one is archived in between", () => {
  it('the next page starts right after the last line shown: none is skipped or shown twice', async () => {
    const base = await demoSnapshot()
    const count = 350
    const page = await open(
      '/index.html',
      fakeShellScript({ answers: { cmd_snapshot: base, cmd_list_chat_sessions: [] } }),
      pagedLinesScript(base.threadLines[0], count),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="sentinel"]')
    await page.getByRole('button', { name: '搜索' }).click()
    await page.getByLabel('搜索主线').fill('号')
    const load = page.getByTestId('sentinel-load-more').filter({ hasText: `还有 ${count - 300} 项` })
    await load.waitFor()
    // archived in the store while the page still lists it
    await page.evaluate(() => window.__archiveElsewhere('line_0010'))
    await load.click()
    await page.waitForFunction(() => !document.querySelector('[data-testid="sentinel-load-more"]'), null, { polling: 100 })
    const reads = await page.evaluate(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_list_thread_line_page').map((c) => c.args.query))
    assert.equal(reads.at(-1).afterId, 'line_0299', 'the page names the last line it shows')
    assert.equal(reads.at(-1).afterUpdatedAt, new Date(Date.parse('2026-12-16T12:00:00Z') - 299 * 60000).toISOString())
    // the stack builds its cards as they come near the view; a Tab builds them all
    await page.keyboard.press('Tab')
    const titles = await page.locator('[data-testid="sentinel-stack"] [data-card="thread"] .scard__title').allTextContents()
    assert.equal(new Set(titles).size, titles.length)
    assert.deepEqual(titles, Array.from({ length: count }, (_, i) => `主线 ${i} 号`))
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe("the sentinel's unfiltered thread lines, more than its preview", () => {
  const activeLines = (base, count) => {
    const start = Date.parse('2026-12-16T12:00:00Z')
    return Array.from({ length: count }, (_, i) => ({
      ...base.threadLines[0], id: `line_${String(i).padStart(4, '0')}`, title: `主线 ${i} 号`, state: 'active',
      focusHits: [], updatedAt: new Date(start - i * 60000).toISOString(),
    }))
  }

  it('draws the newest 20 active lines on opening and every one the snapshot holds when asked', async () => {
    const base = await demoSnapshot()
    const count = 60
    const threadLines = activeLines(base, count)
    const page = await open('/index.html', fakeShellScript({ answers: { cmd_snapshot: { ...base, threadLines }, cmd_list_chat_sessions: [] } }))
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="sentinel"]')
    const cards = page.locator('[data-testid="sentinel-stack"] [data-card="thread"]')
    const titles = page.locator('[data-testid="sentinel-stack"] [data-card="thread"] .scard__title')
    await titles.first().waitFor()
    assert.equal(await cards.count(), 20)
    await page.keyboard.press('Tab')
    assert.deepEqual(await titles.allTextContents(), Array.from({ length: 20 }, (_, i) => `主线 ${i} 号`))
    await page.getByTestId('sentinel-stack').getByRole('button', { name: `查看全部 ${count} 条` }).click()
    await page.keyboard.press('Tab')
    await page.getByTestId('sentinel-stack').getByText(`主线 ${count - 1} 号`).waitFor()
    assert.deepEqual(await titles.allTextContents(), threadLines.map((l) => l.title))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('builds the cards near the view, the others as the user scrolls or tabs to them, and keeps what is in view in place', async () => {
    const base = await demoSnapshot()
    const threadLines = activeLines(base, 20).map((l) => ({
      ...l, statusSummary: '等你签字确认后提交预算委员会', waitingOn: '财务部', nextStep: '周五前回复', lastProgress: '已发出第二版',
    }))
    const page = await open('/index.html', fakeShellScript({ answers: { cmd_snapshot: { ...base, threadLines }, cmd_list_chat_sessions: [] } }))
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="sentinel"]')
    const stack = page.getByTestId('sentinel-stack')
    const built = stack.locator('[data-card="thread"] .scard__title')
    await built.first().waitFor()
    // A browser that keeps the view in place on its own (scroll anchoring) would hide a fault of the page's.
    const place = await page.evaluate(() => {
      const scroller = document.querySelector('[data-screen="sentinel"] .screen-scroll')
      scroller.style.overflowAnchor = 'none'
      window.__view = () => {
        const view = scroller.getBoundingClientRect()
        const cards = [...document.querySelectorAll('[data-testid="sentinel-stack"] [data-card="thread"]')]
        const inView = cards.filter((c) => {
          const r = c.getBoundingClientRect()
          return r.bottom > view.top && r.top < view.bottom
        })
        return {
          unbuiltInView: inView.filter((c) => !c.querySelector('.scard__title')).length,
          builtOutside: cards.filter((c) => c.querySelector('.scard__title') && !inView.includes(c)).length,
          first: inView[0]?.querySelector('.scard__title')?.textContent ?? null,
          firstTop: inView[0] ? inView[0].getBoundingClientRect().top - view.top : null,
          heights: [...new Set(cards.map((c) => (c.querySelector('.scard__title') ? 'built ' : 'later ') + Math.round(c.getBoundingClientRect().height)))],
        }
      }
      return window.__view()
    })
    const first = await built.count()
    assert.ok(first > 0 && first < 10, `${first} of 20 cards built on opening`)
    assert.equal(place.unbuiltInView, 0)
    assert.equal(place.builtOutside, 0, 'until the view moves, only the cards in it are built')
    assert.ok(place.heights.some((h) => h.startsWith('later')), 'cards out of view hold their place unbuilt')

    // a jump to the end builds the cards there
    await page.evaluate(() => {
      const scroller = document.querySelector('[data-screen="sentinel"] .screen-scroll')
      scroller.scrollTop = scroller.scrollHeight
    })
    await stack.getByText('主线 19 号').waitFor()
    await page.waitForFunction(() => window.__view().unbuiltInView === 0)
    const atEnd = await page.evaluate(() => window.__view())
    assert.ok(atEnd.builtOutside > 0, 'once the view has moved, the cards near it are built too')
    // the cards jumped over are still unbuilt, and a built one is taller: building one above the view
    // would move what is in view
    const [later, full] = ['later', 'built'].map((k) => Number(atEnd.heights.find((h) => h.startsWith(k)).split(' ')[1]))
    assert.ok(full - later > 20, `a built card is ${full} px, an unbuilt one ${later} px`)

    // a step up builds the cards above the view, and what was in view moves by the step only
    const STEP = 300
    await page.evaluate((step) => {
      document.querySelector('[data-screen="sentinel"] .screen-scroll').scrollTop -= step
    }, STEP)
    await page.waitForFunction(() => window.__view().unbuiltInView === 0)
    await frames(page)
    const moved = await page.evaluate((title) => {
      const scroller = document.querySelector('[data-screen="sentinel"] .screen-scroll')
      const card = [...document.querySelectorAll('[data-testid="sentinel-stack"] .scard__title')].find((t) => t.textContent === title)
      return card.closest('article').getBoundingClientRect().top - scroller.getBoundingClientRect().top
    }, atEnd.first)
    assert.ok(Math.abs(moved - (atEnd.firstTop + STEP)) <= 1, `the card at the view's top moved ${moved - atEnd.firstTop} px for a step of ${STEP}`)

    // a Tab builds every card first, so that the keyboard's order skips none: from the last button of
    // the last card built at the top, the focus goes on to the first button of the unbuilt one after it
    const next = await page.evaluate(() => {
      const cards = [...document.querySelectorAll('[data-testid="sentinel-stack"] [data-card="thread"]')]
      const gap = cards.findIndex((c) => !c.querySelector('.scard__title'))
      if (gap < 1) return null
      const buttons = cards[gap - 1].querySelectorAll('button')
      buttons[buttons.length - 1].focus()
      return gap
    })
    assert.ok(next !== null, 'a card lies unbuilt after a built one')
    await page.keyboard.press('Tab')
    assert.equal(await built.count(), 20)
    const focused = await page.evaluate(() => {
      const card = document.activeElement.closest('[data-card="thread"]')
      return [[...document.querySelectorAll('[data-testid="sentinel-stack"] [data-card="thread"]')].indexOf(card), document.activeElement.textContent.trim()]
    })
    assert.deepEqual(focused, [next, `展开 ${threadLines[next].memberEventIds.length} 封证据`])
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('failed reads of the store behind the shell', () => {
  it('show as notices, not as an empty result or a count of 0', async () => {
    const base = await demoSnapshot()
    const failing = { cmd_list_decision_page: '数据库已锁定', cmd_list_decision_item_page: '数据库已锁定' }
    const page = await open('/index.html', fakeShellScript({ answers: { cmd_snapshot: base, cmd_list_chat_sessions: [] }, failing }))
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()

    await page.click('[data-nav="inbox"]')
    await page.getByTestId('toast').filter({ hasText: '读取邮件数失败' }).waitFor()
    const card = page.getByTestId(`mailbox-card-${base.mailboxAccounts[0].id}`)
    assert.equal(await card.locator('.mcard__count').textContent(), '—')

    await page.getByTestId('inbox-search-toggle').click()
    await page.getByTestId('inbox-search').fill('预算')
    await page.getByTestId('toast').filter({ hasText: '搜索失败：' }).waitFor()
    await page.getByText('搜索失败：数据库已锁定').first().waitFor()
    assert.equal(await page.getByText('无符合条件的邮件').count(), 0)

    await page.click('[data-nav="log"]')
    await page.getByRole('button', { name: '紧急', exact: true }).click()
    await page.getByTestId('log-pending-error').filter({ hasText: '数据库已锁定' }).waitFor()
    assert.equal(await page.getByText('无符合条件的事项').count(), 0)
    await page.close()
  })
})

describe('more audit entries in one day than the snapshot carries, in demo mode', () => {
  const ENTRIES = 450
  it('counts the local day from the store and pages to its last entry', async () => {
    const page = await open(`/index.html?mock=1&audit=${ENTRIES}`)
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    assert.equal(await storeState(page, (s) => s.snapshot.audit.length), 200)
    await page.click('[data-nav="audit"]')
    // the three entries of the day before, one a moment before local midnight, are not today's
    await page.getByTestId('audit-count').filter({ hasText: `${ENTRIES} 条` }).waitFor()
    const pages = Math.ceil(ENTRIES / 40)
    await page.getByTestId('audit-pager').filter({ hasText: `1 / ${pages}` }).waitFor()
    for (let n = 2; n <= pages; n++) {
      await page.getByRole('button', { name: '下一页' }).click()
      await page.getByTestId('audit-pager').filter({ hasText: `${n} / ${pages}` }).waitFor()
    }
    await page.getByTestId('audit-timeline').getByText('第 1 条', { exact: true }).waitFor()
    assert.equal(await page.locator('[data-testid="audit-timeline"] li').count(), ENTRIES - 40 * (pages - 1))
    // the oldest entry sits just after local midnight and shows its local time
    assert.equal(await page.locator('[data-testid="audit-timeline"] li .entry__time').last().textContent(), '00:03:10')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe("the sentinel's filtered view over more pending items than the snapshot carries, in demo mode", () => {
  it('finds and counts every matching item from the store and loads them to the last one', async () => {
    const page = await open(`/index.html?mock=1&mails=${MAILS}&decisions=${PENDING}`)
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.getByTestId('tracking-summary').filter({ hasText: `${PENDING} 项待处理事项` }).waitFor()
    await page.getByRole('button', { name: '搜索' }).click()
    // every generated item (all but the demo's own one) says this in its excerpt
    await page.getByLabel('搜索主线').fill('请在方便时回复第')
    await page.getByTestId('tracking-summary').filter({ hasText: `${PENDING - 1} 项待处理事项` }).waitFor()
    await page.getByTestId('sentinel-load-more').filter({ hasText: `还有 ${PENDING - 1 - 200} 项` }).waitFor()
    await page.getByTestId('sentinel-load-more').click()
    await page.waitForFunction(() => !document.querySelector('[data-testid="sentinel-load-more"]'), null, { polling: 100 })
    await page.getByTestId('sentinel-stack').getByText(`查看全部 ${PENDING - 1} 条`).click()
    // the last item is reached by scrolling, as a user would
    await page.getByTestId('sentinel-stack').hover()
    const last = page.getByTestId('sentinel-stack').getByText(`第 ${PENDING - 1} 项：`)
    for (let i = 0; i < 60 && (await last.count()) === 0; i++) await page.mouse.wheel(0, 1000)
    await last.waitFor()
    assert.equal(await page.locator('[data-testid="sentinel-stack"] [data-card="decision"]').count(), PENDING - 1)
    // one item past the snapshot's newest 200, found by its own words
    await page.getByLabel('搜索主线').fill(`请在方便时回复第 ${PENDING - 1} 项`)
    await page.getByTestId('tracking-summary').filter({ hasText: ' 1 项待处理事项' }).waitFor()
    assert.equal(await page.locator('[data-testid="sentinel-stack"] [data-card="decision"]').count(), 1)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('more rule proposals than the snapshot carries, in demo mode', () => {
  const CANDIDATES = 260
  it("counts the first scan's proposals from the store and pages to the last one", async () => {
    const page = await open(`/index.html?mock=1&candidates=${CANDIDATES}`)
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    assert.equal(await storeState(page, (s) => s.snapshot.ruleCandidates.length), 200)
    await page.click('[data-nav="rules"]')
    await page.getByTestId('rule-suggestions-count').filter({ hasText: `${CANDIDATES} 条待审核` }).waitFor()
    assert.equal(await rowsShown(page, 'rule-suggestions'), 100)
    for (let i = 0; i < 5 && (await page.getByTestId('rule-suggestions-more').count()) > 0; i++) {
      const before = await rowsShown(page, 'rule-suggestions')
      await page.getByTestId('rule-suggestions-more').click()
      await page.waitForFunction((n) => Number(document.querySelector('[data-testid="rule-suggestions"]').dataset.rows) > n, before)
    }
    assert.equal(await page.getByTestId('rule-suggestions-more').count(), 0)
    assert.equal(await rowsShown(page, 'rule-suggestions'), CANDIDATES)
    assert.equal(await page.getByTestId('rule-suggestion').count(), CANDIDATES)
    // the last proposal, past the snapshot's newest 200, is reached by scrolling, as a user would
    const last = page.getByTestId('rule-suggestion').filter({ hasText: `noreply${CANDIDATES - 1}@` })
    await page.getByTestId('rule-suggestions').hover()
    for (let i = 0; i < 60 && !(await last.isVisible()); i++) await page.mouse.wheel(0, 2000)
    await last.waitFor()
    assert.ok(await last.isVisible())
    assert.equal(await page.getByTestId('rule-suggestions-count').textContent(), `${CANDIDATES} 条待审核`)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('counts the assignment proposals from the store and shows every one when opened', async () => {
    const page = await open(`/index.html?mock=1&candidates=${CANDIDATES}`)
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    assert.equal(await storeState(page, (s) => s.snapshot.assignmentCandidates.length), 200)
    await page.click('[data-nav="sentinel"]')
    const group = page.getByTestId('wb-assignments')
    await group.getByRole('button', { name: `查看全部候选 ${CANDIDATES} 条` }).click()
    await page.waitForFunction((n) => document.querySelector('[data-testid="assignment-candidates"]').dataset.rows === String(n), CANDIDATES)
    assert.equal(await group.locator('[data-candidate]').count(), CANDIDATES)
    const last = group.locator('[data-candidate]').filter({ hasText: `第 ${CANDIDATES - 1} 条嘱托候选` })
    await last.scrollIntoViewIfNeeded()
    assert.ok(await last.isVisible())
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
