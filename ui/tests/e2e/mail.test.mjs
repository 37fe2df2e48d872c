// End to end in Chromium: the inbox and the log in demo mode, a mailbox larger than the snapshot, and
// mail a rule blocked.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserSuite } from './support.mjs'
import { storeState } from './fakeShell.mjs'
import { MAIL_SHOTS, searched, row, rowsShown, shot } from './mailShell.mjs'

const { open } = browserSuite({ shots: MAIL_SHOTS })

describe('inbox and log in demo mode', () => {
  it('filters by search and mailbox, opens the drawer and the preview, and pages the screens', async () => {
    const page = await open('/index.html?mock=1')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').first().waitFor()
    assert.match(await page.getByTestId('inbox-count').textContent(), /^1 封邮件 · 双击可查看正文$/)
    assert.equal(await page.getByTestId('inbox-ai-batch').textContent(), 'AI 处理未处理 (0)')
    assert.equal(await page.getByTestId('inbox-ai-batch').isDisabled(), true)
    assert.equal(await page.getByTestId('detail-drawer').count(), 0, 'no mail opens by itself')
    await page.getByTestId('decision-row').first().click()
    await page.getByTestId('detail-drawer').waitFor()
    await shot(page, 'inbox')

    await page.getByTestId('inbox-search-toggle').click()
    await page.getByTestId('inbox-search').fill('  第三季度  ')
    await searched(page, '第三季度')
    assert.equal(await page.getByTestId('decision-row').count(), 1)
    await page.getByTestId('inbox-search').fill('NO SUCH MAIL')
    await page.getByText('无符合条件的邮件').waitFor()
    await page.getByTestId('inbox-search').fill('ZHOU.QIMING')
    await searched(page, 'zhou.qiming')
    assert.equal(await page.getByTestId('decision-row').count(), 1, 'case does not matter')
    await page.getByRole('button', { name: '清空' }).click()

    await page.getByTestId('decision-row').first().dblclick()
    await page.getByTestId('mail-preview').waitFor()
    await shot(page, 'preview-plain')
    await page.getByTestId('preview-close').click()

    await page.click('[data-nav="log"]')
    await page.getByTestId('log-card').first().waitFor()
    await shot(page, 'log')
    await page.getByTestId('log-tab-history').click()
    await page.getByText('尚无历史决断').waitFor()
    await page.click('[data-nav="outbox"]')
    await page.getByText('暂无草稿').waitFor()
    await shot(page, 'outbox-empty')
    await page.click('[data-nav="settings"]')
    await page.getByTestId('focus-card').waitFor()
    await shot(page, 'settings')
    await page.getByTestId('focus-card').scrollIntoViewIfNeeded()
    await shot(page, 'settings-focus')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('a mailbox larger than the snapshot in demo mode', () => {
  it('gets the newest rows, searches the whole store and reads older rows by page', async () => {
    const page = await open('/index.html?mock=1&mails=5000')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    assert.deepEqual(
      await storeState(page, (s) => [s.snapshot.decisions.length, s.snapshot.decisionsTotal, s.unprocessedCount]),
      [100, 5000, 1249],
    )
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').first().waitFor()
    // every stored inbox mail counts, not only those the snapshot sent
    await page.getByTestId('inbox-count').filter({ hasText: /^4,?000 封邮件/ }).waitFor()

    await page.getByTestId('inbox-search-toggle').click()
    await page.getByTestId('inbox-search').fill('#4321')
    await page.locator('[data-event-id="event_demo_4321"]').waitFor()
    assert.equal(await page.getByTestId('decision-row').count(), 1)
    assert.match(await page.getByTestId('inbox-count').textContent(), /^1 封邮件/)
    await page.getByTestId('decision-row').first().click()
    await page.getByTestId('detail-drawer').filter({ hasText: '#4321' }).waitFor()
    await page.getByRole('button', { name: '清空' }).click()
    await page.getByTestId('inbox-count').filter({ hasText: /^4,?000 封邮件/ }).waitFor()

    // Clicks again only while no page is on its way: a click while one loads, or after it came, would
    // read a second page. (Right after the search is cleared a click may still go to the search.)
    for (let i = 0; i < 40; i++) {
      const [read, loading] = await storeState(page, (s) => [s.olderDecisions.length, s.olderDecisionsLoading])
      if (read > 0) break
      if (loading) await page.waitForTimeout(100)
      else await page.getByTestId('inbox-load-more').click()
    }
    assert.equal(await storeState(page, (s) => s.olderDecisions.length), 500)
    // the rows read go on right after the snapshot's, and the list draws them
    assert.equal(await storeState(page, (s) => s.decisions[s.snapshot.decisions.length].id), 'event_demo_100')
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-event-id]')].some((e) => Number(e.dataset.eventId.replace('event_demo_', '')) >= 100),
    )
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('mail a rule blocked, in demo mode', () => {
  it('is in the inbox\'s "已拦截" filter with the store\'s count, and a search finds it; the search field takes the keyboard', async () => {
    const page = await open('/index.html?mock=1&mails=100')
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').first().waitFor()
    const blocked = await storeState(page, (s) => s.snapshot.stats.blocked)
    assert.equal(blocked, 20)

    // typed right after opening the search, the text goes into the field
    await page.getByTestId('inbox-search-toggle').click()
    await page.keyboard.type('planning #93')
    assert.equal(await page.getByTestId('inbox-search').inputValue(), 'planning #93')
    await page.locator('[data-event-id="event_demo_93"]').waitFor()
    assert.equal(await page.getByTestId('decision-row').count(), 1, 'the blocked mail is found by search')
    await page.getByTestId('inbox-search').fill('')

    const filter = page.getByTestId('inbox-rule-filter')
    assert.equal((await filter.locator('[data-filter="block"]').textContent()).trim(), `已拦截 ${blocked}`)
    await filter.locator('[data-filter="block"]').click()
    await page.getByTestId('inbox-count').filter({ hasText: new RegExp(`^${blocked} 封邮件`) }).waitFor()
    assert.equal(await rowsShown(page, 'inbox-rows'), blocked)
    await shot(page, 'inbox-blocked-filter')
    await filter.locator('[data-filter="all"]').click()
    await page.getByTestId('inbox-count').filter({ hasText: /^100 封邮件/ }).waitFor()
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
