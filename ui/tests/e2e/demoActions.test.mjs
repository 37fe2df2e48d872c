// End to end in demo mode: the actions whose commands the demo layer leaves unanswered go on as if
// they had succeeded, with no script error and no failure toast; and the accounts screen's add button
// brings its form into view.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { browserSuite } from './support.mjs'
import { storeState } from './fakeShell.mjs'

const suite = browserSuite({ clearEachLoad: true, skipOnboarding: true })

async function demoPage() {
  const page = await suite.open('/index.html?mock=1')
  await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
  return page
}

// Each action: the screen, how to run it, and the busy flag it raises while it runs.
const ACTIONS = [
  ['refresh thread lines', 'sentinel', (p) => p.getByRole('button', { name: '刷新主线' }).click(), 'threadRefreshBusy'],
  ['manual scan', 'sentinel', (p) => p.getByRole('button', { name: '立即扫描' }).click(), 'scanBusy'],
  ['sync every mailbox', 'inbox', (p) => p.getByTestId('inbox-sync-all').click(), 'syncBusy'],
  ['sync one mailbox', 'inbox', (p) => p.locator('.mcard__foot button').first().click(), null],
  ['test delivery', 'notify', (p) => p.getByRole('button', { name: '投递测试' }).click(), 'notifyBusy'],
]

describe('demo mode actions without a reply', () => {
  for (const [name, screen, run, flag] of ACTIONS) {
    it(`${name} ends without an error`, async () => {
      const page = await demoPage()
      await page.click(`[data-nav="${screen}"]`)
      await run(page)
      if (flag) await page.waitForFunction((f) => {
        const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')
        return s[f] === false
      }, flag)
      // the follow-up hydration has run once the busy flag dropped; give a rejected promise a turn
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)))
      assert.equal(await storeState(page, (s) => s.error), null)
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }

  it('the store actions that return a result report success on an empty reply', async () => {
    const page = await demoPage()
    const results = await page.evaluate(async () => {
      const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app')
      const id = s.snapshot.mailboxAccounts[0].id
      return {
        sync: await s.syncMailbox(id),
        since: await s.syncMailboxSince(id, '2026-01-01'),
        refetch: await s.refetchMailboxBodies(id),
        clear: await s.clearMailboxCache(id),
        error: s.error,
      }
    })
    assert.deepEqual(results, { sync: true, since: true, refetch: true, clear: true, error: null })
    // a fixed success text still shows when the reply carries nothing
    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').toggleTodo('x'))
    assert.equal(await storeState(page, (s) => s.notice), '待办状态已更新')
    await page.close()
  })
})

describe('demo mode exports', () => {
  it('the dashboard export writes a file without a missing value in it', async () => {
    const page = await demoPage()
    await page.click('[data-nav="dashboard"]')
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '导出数据' }).click()])
    const path = await download.path()
    const text = readFileSync(path, 'utf8')
    assert.ok(!text.includes('undefined'), text)
    assert.match(download.suggestedFilename(), /^pellora-dashboard-.*\.csv$/)
    assert.equal(await storeState(page, (s) => s.notice), '价值看板已导出')
    await page.close()
  })
})

describe('accounts screen', () => {
  it('brings the new mailbox form into view with the cursor in the address field', async () => {
    const page = await demoPage()
    await page.setViewportSize({ width: 1320, height: 700 })
    await page.click('[data-nav="accounts"]')
    await page.getByRole('button', { name: '添加邮箱' }).click()
    const form = page.getByTestId('mailbox-form')
    await form.waitFor()
    await page.waitForFunction(() => {
      const r = document.querySelector('[data-testid="mailbox-form"]').getBoundingClientRect()
      return r.top >= 0 && r.top < 250
    })
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-testid="mailbox-form"]') !== null), true)
    await page.screenshot({ path: join(suite.shots, 'accounts-add-form.png') })
    await page.close()
  })
})
