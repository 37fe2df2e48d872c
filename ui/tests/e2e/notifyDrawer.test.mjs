// End to end: reminders of a channel that was off, the test delivery's notice, and the mail drawer:
// focus back to the list when it closes, never opened by a background re-read, closed on a screen switch,
// and the last row of the list fully in view at both window sizes.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { browserSuite, SHOTS } from './support.mjs'
import { calls, demoSnapshot, emit, fakeShellScript } from './fakeShell.mjs'

let demo
const { open } = browserSuite({
  clearEachLoad: true,
  skipOnboarding: true,
  ready: async () => {
    demo = await demoSnapshot(open)
  },
})

/** From a call of `window.__answerFrom(table)` on, the shell answers the table's commands with its values. */
const overrideScript = `(() => {
  const handler = window.webkit.messageHandlers.pellora;
  const original = handler.postMessage;
  window.__override = {};
  handler.postMessage = (message) => {
    if (!(message.cmd in window.__override)) return original(message);
    window.__shell.calls.push(JSON.parse(JSON.stringify(message)));
    return Promise.resolve(JSON.parse(JSON.stringify(window.__override[message.cmd])));
  };
})();`
const override = (page, table) => page.evaluate((t) => Object.assign(window.__override, t), table)

async function shell(snapshot, { answers = {}, screen } = {}) {
  const page = await open(
    '/index.html',
    fakeShellScript({
      answers: { cmd_snapshot: snapshot, cmd_list_chat_sessions: [], cmd_list_chat_turns: [], ...answers },
    }),
    overrideScript,
  )
  await page.waitForFunction(() => Boolean(document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.get('app').snapshot))
  if (screen) {
    await page.click(`[data-nav="${screen}"]`)
    await page.locator(`main[data-active-screen="${screen}"]`).waitFor()
  }
  return page
}
const sent = async (page, cmd) => {
  await page.waitForFunction((c) => window.__shell.calls.some((x) => x.cmd === c), cmd)
  return (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args)
}
const snapshotReads = async (page) => (await calls(page)).filter((c) => c.cmd === 'cmd_snapshot').length
const toast = (page, text) => page.getByTestId('toast').filter({ hasText: text }).waitFor()

describe('reminders of a channel that was off', () => {
  const channel = (id, title, on) => ({ id, icon: id[0].toUpperCase(), title, meta: 'Windows / macOS / Linux 原生 toast', status: on ? '已启用' : '已停用', kind: 'local', on })
  const row = (id, status, canRetry) => ({ id, time: '12-16 09:30', channel: 'OS 原生通知', subject: `提醒 ${id}`, status, detail: null, retryCount: 0, canRetry })

  it('wait as "通道未开启"; once the channel is on, the current ones are sent and the missed ones offer "重试"', async () => {
    const before = {
      ...demo,
      channels: [channel('bubble', '桌面气泡', true), channel('desktop', '系统原生通知', false)],
      notifyHistory: [row('r_now', '通道未开启', false), row('r_old', '通道未开启', false)],
    }
    const page = await shell(before, { screen: 'notify' })
    for (const id of ['r_now', 'r_old']) {
      const d = page.locator(`[data-delivery="${id}"]`)
      assert.equal((await d.getByTestId('delivery-status').textContent()).trim(), '通道未开启')
      assert.equal(await d.getByRole('button', { name: '重试' }).count(), 0, 'a waiting reminder is no failure')
      assert.equal(await d.locator('.bad').count(), 0)
    }
    assert.equal(await page.getByText('toast').count(), 0, 'the channel table’s word shows in Chinese')

    await override(page, {
      cmd_toggle_channel: true,
      cmd_snapshot: {
        ...before,
        channels: [channel('bubble', '桌面气泡', true), channel('desktop', '系统原生通知', true)],
        notifyHistory: [row('r_now', '已送达', false), row('r_old', '已过期（通道未开启）', true)],
      },
      cmd_retry_notification: '已重试 1 条投递',
    })
    await page.locator('[data-channel="desktop"] [role="switch"]').click()
    assert.deepEqual(await sent(page, 'cmd_toggle_channel'), [{ id: 'desktop' }])
    const sentRow = page.locator('[data-delivery="r_now"]')
    await sentRow.getByTestId('delivery-status').filter({ hasText: '已送达' }).waitFor()
    assert.equal(await sentRow.getByRole('button', { name: '重试' }).count(), 0)
    const missed = page.locator('[data-delivery="r_old"]')
    assert.equal((await missed.getByTestId('delivery-status').textContent()).trim(), '已过期（通道未开启）')
    await missed.getByRole('button', { name: '重试' }).click()
    assert.deepEqual(await sent(page, 'cmd_retry_notification'), [{ id: 'r_old' }])
    await toast(page, '已重试 1 条投递')
    await page.screenshot({ path: join(SHOTS, 'notify-channel-on.png') })
    await page.close()
  })

  it('the test delivery says which channels it reached and which failed', async () => {
    const text = '测试投递已发送到 2 个通道：桌面气泡、系统原生通知；1 个通道投递失败：本地 Webhook'
    const page = await shell(demo, { answers: { cmd_send_test_delivery: text }, screen: 'notify' })
    await page.getByRole('button', { name: '投递测试' }).click()
    await toast(page, text)
    assert.deepEqual(await sent(page, 'cmd_send_test_delivery'), [{}])
    assert.equal((await calls(page)).filter((c) => c.cmd === 'cmd_retry_notification').length, 0)
    await page.close()
  })
})

describe('the delivery list follows what a background pass delivered', () => {
  const channel = (id, title, on) => ({ id, icon: id[0].toUpperCase(), title, meta: 'Windows / macOS / Linux 原生 toast', status: on ? '已启用' : '已停用', kind: 'local', on })
  const row = (id, status, canRetry, subject = `提醒 ${id}`) => ({ id, time: '12-16 09:30', channel: 'OS 原生通知', subject, status, detail: null, retryCount: 0, canRetry })
  const waiting = Array.from({ length: 49 }, (_, i) => row(`r${i}`, '通道未开启', false))

  it('re-reads on a pass that changed only deliveries, and again when the screen is opened', async () => {
    const before = { ...demo, channels: [channel('bubble', '桌面气泡', true), channel('desktop', '系统原生通知', false)], notifyHistory: waiting }
    const page = await shell(before, { screen: 'notify' })
    await page.locator('[data-delivery="r0"]').getByTestId('delivery-status').filter({ hasText: '通道未开启' }).waitFor()

    // The tick sent three of 200 due reminders and one summary; the rest are kept in the list.
    const after = {
      ...before,
      channels: [channel('bubble', '桌面气泡', true), channel('desktop', '系统原生通知', true)],
      notifyHistory: [
        row('summary', '已送达', false, '另有 197 条提醒未逐条弹出'),
        row('r0', '已送达', false),
        row('r1', '已送达', false),
        row('r2', '已送达', false),
        ...waiting.slice(3).map((r) => ({ ...r, status: '已汇总', canRetry: true })),
      ],
    }
    await override(page, { cmd_snapshot: after })
    const reads = await snapshotReads(page)
    await emit(page, 'changed', { eventIds: [], askIds: [], reminderIds: ['summary', 'r0', 'r1', 'r2', 'r3'] })
    await page.locator('[data-delivery="r0"]').getByTestId('delivery-status').filter({ hasText: '已送达' }).waitFor()
    assert.equal(await snapshotReads(page), reads + 1)
    assert.equal(await page.getByText('另有 197 条提醒未逐条弹出').count(), 1)
    const kept = page.locator('[data-delivery="r3"]')
    assert.equal((await kept.getByTestId('delivery-status').textContent()).trim(), '已汇总')
    assert.match(await kept.getByTestId('delivery-detail').textContent(), /已由一条汇总通知告知/)
    assert.equal(await kept.getByRole('button', { name: '重试' }).count(), 1, 'a kept reminder may still be sent by hand')
    assert.equal(await page.getByTestId('delivery-status').filter({ hasText: '通道未开启' }).count(), 0)
    await page.screenshot({ path: join(SHOTS, 'notify-burst-summary.png') })

    // A change the page was not told of: leaving and opening the screen again reads the list anew.
    await override(page, { cmd_snapshot: { ...after, notifyHistory: [row('later', '已送达', false), ...after.notifyHistory] } })
    await page.click('[data-nav="inbox"]')
    await page.locator('main[data-active-screen="inbox"]').waitFor()
    await page.click('[data-nav="notify"]')
    await page.locator('[data-delivery="later"]').waitFor()
    await page.close()
  })
})

describe('the mail drawer', () => {
  const drawer = (page) => page.getByTestId('drawer-close')

  it('is never opened by a background re-read and closes on a screen switch', async () => {
    const page = await shell(demo, { screen: 'inbox' })
    await page.getByTestId('decision-row').first().waitFor()
    assert.equal(await drawer(page).count(), 0, 'nothing is selected at start')
    const reads = await snapshotReads(page)
    await emit(page, 'changed', null)
    await page.waitForFunction((n) => window.__shell.calls.filter((c) => c.cmd === 'cmd_snapshot').length > n, reads)
    await page.waitForTimeout(300)
    assert.equal(await drawer(page).count(), 0, 'a background change opens no drawer')

    await page.getByTestId('decision-row').first().click()
    await drawer(page).waitFor()
    await emit(page, 'changed', null)
    await page.waitForFunction((n) => window.__shell.calls.filter((c) => c.cmd === 'cmd_snapshot').length > n + 1, reads)
    await drawer(page).waitFor()
    await page.click('[data-nav="rules"]')
    await page.locator('main[data-active-screen="rules"]').waitFor()
    await page.click('[data-nav="inbox"]')
    await page.locator('main[data-active-screen="inbox"]').waitFor()
    await page.getByTestId('decision-row').first().waitFor()
    assert.equal(await drawer(page).count(), 0, 'the selected mail does not outlive its screen')
    await page.close()
  })

  for (const [width, height] of [[1024, 720], [1600, 1000]]) {
    it(`gives the keyboard back to the list when it closes, and End shows the last row whole (${width}×${height})`, async () => {
      const page = await open('/index.html?mock=1&mails=600')
      await page.setViewportSize({ width, height })
      await page.click('[data-nav="inbox"]')
      const rows = page.getByTestId('decision-row')
      await rows.first().waitFor()
      await rows.nth(1).click()
      await drawer(page).waitFor()
      await drawer(page).click()
      await page.waitForFunction(() => !document.querySelector('[data-testid="drawer-close"]'))
      const focused = await page.evaluate(() => document.activeElement?.closest('[data-event-id]')?.getAttribute('data-event-id') ?? null)
      assert.ok(focused, 'the row the drawer came from has the focus')

      const scroller = page.locator('main .screen__body')
      const top = () => scroller.evaluate((el) => el.scrollTop)
      await page.keyboard.press('PageDown')
      await page.waitForFunction(() => document.querySelector('main .screen__body').scrollTop > 0)
      assert.ok((await top()) > 0, 'PageDown scrolls the list')
      // The demo's 600 mails come in pages: End, then load the rest until the list is whole.
      // Each End is let finish its scroll before the next key, as a person's would; a list that grew
      // meanwhile takes another End.
      const atEnd = async () => {
        for (let tries = 0; tries < 5; tries++) {
          await page.keyboard.press('End')
          const done = await page.waitForFunction(() => {
            const el = document.querySelector('main .screen__body')
            return el.scrollTop + el.clientHeight >= el.scrollHeight - 1
          }, null, { polling: 100, timeout: 3000 }).then(() => true, () => false)
          if (done) return
        }
        assert.fail('End does not reach the end of the list')
      }
      for (let i = 0; i < 10; i++) {
        await atEnd()
        const more = page.getByTestId('inbox-load-more')
        if ((await more.count()) === 0) break
        await more.click()
        await page.locator('main .screen__body').focus()
      }
      await page.waitForTimeout(200)
      const fit = await page.evaluate(() => {
        const body = document.querySelector('main .screen__body').getBoundingClientRect()
        const all = [...document.querySelectorAll('[data-testid="decision-row"]')]
        const last = all[all.length - 1].getBoundingClientRect()
        const win = document.querySelector('.main-area').getBoundingClientRect()
        return { lastBottom: last.bottom, bodyBottom: Math.min(body.bottom, win.bottom, window.innerHeight) }
      })
      assert.ok(fit.lastBottom <= fit.bodyBottom + 0.5, `the last row is whole: ${JSON.stringify(fit)}`)
      await page.screenshot({ path: join(SHOTS, `inbox-end-${width}.png`) })
      await page.close()
    })
  }
})
