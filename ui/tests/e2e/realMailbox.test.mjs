// The window on a mailbox of a few hundred mails, behind a fake desktop shell: every list screen
// reaches its last row with the wheel and with End at the minimum and a large window size, a pushed
// "changed" re-reads the state without a click and leaves an edited form alone, a reminder of a
// switched-off channel shows no failure, and the user's own rule proposal stands above the first scan's.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { browserSuite, frames } from './support.mjs'
import { calls, demoSnapshot, emit, fakeShellScript } from './fakeShell.mjs'
import { OWN_CANDIDATE_ID, generatedSnapshot, mailRow } from './generated.mjs'

const MAILS = 341
let demo
let snapshot
const { open, shots } = browserSuite({
  clearEachLoad: true,
  skipOnboarding: true,
  ready: async () => {
    demo = await demoSnapshot(open)
    snapshot = generatedSnapshot(demo, MAILS)
  },
})

/** From then on `cmd_snapshot` answers `window.__nextSnapshot` when it is set. */
const snapshotSwitch = `(() => {
  const handler = window.webkit.messageHandlers.pellora;
  const original = handler.postMessage;
  handler.postMessage = (message) => {
    if (message.cmd === 'cmd_snapshot' && window.__nextSnapshot) {
      window.__shell.calls.push(JSON.parse(JSON.stringify(message)));
      return Promise.resolve(JSON.parse(JSON.stringify(window.__nextSnapshot)));
    }
    return original(message);
  };
})();`

async function shell(snap, { size, answers = {} } = {}) {
  const page = await open(
    '/index.html',
    fakeShellScript({
      answers: {
        cmd_snapshot: snap,
        cmd_list_chat_sessions: [],
        cmd_list_chat_turns: [],
        // the audit screen reads its day from the store a page at a time
        cmd_list_audit_page: { total: snap.audit.length, entries: snap.audit.slice(0, 40), limit: 40, offset: 0 },
        ...answers,
      },
    }),
    snapshotSwitch,
  )
  if (size) await page.setViewportSize(size)
  await page.getByTestId('window-title').filter({ hasText: 'Pellora' }).waitFor()
  await page.waitForFunction(() => Boolean(document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').snapshot))
  return page
}

const SCROLLER = 'main .screen__body, main .screen-scroll'
const lastId = `ev_${String(MAILS - 1).padStart(6, '0')}`
/** Each list screen and its rows; `last` names the last row where the list draws only some. */
const LISTS = [
  { screen: 'inbox', rows: '[data-testid="decision-row"]', last: `[data-event-id="${lastId}"]` },
  { screen: 'log', rows: '[data-testid="log-card"]' },
  { screen: 'outbox', rows: '[data-testid="outbox-draft"]' },
  { screen: 'notify', rows: '[data-delivery]' },
  { screen: 'audit', rows: '[data-testid="audit-timeline"] li' },
  { screen: 'rules', rows: '[data-testid="rule-suggestion"]' },
  { screen: 'memory', rows: '.mrow' },
]

const atEnd = (page) =>
  page.evaluate((sel) => {
    const s = document.querySelector(sel)
    return s.scrollHeight > s.clientHeight && s.scrollTop + s.clientHeight >= s.scrollHeight - 2
  }, SCROLLER)

/** Whether the list's last row is drawn and wholly inside the screen's scroller. */
const lastRowShown = (page, { rows, last }) =>
  page.evaluate(
    ([sel, rowSel, lastSel]) => {
      const s = document.querySelector(sel)
      const all = s.querySelectorAll(rowSel)
      const el = lastSel ? s.querySelector(lastSel) : all[all.length - 1]
      if (!el || (lastSel && el !== all[all.length - 1])) return false
      const r = el.getBoundingClientRect()
      const v = s.getBoundingClientRect()
      return r.height > 0 && r.top >= v.top - 1 && r.bottom <= v.bottom + 1
    },
    [SCROLLER, rows, last ?? null],
  )

async function openScreen(page, screen) {
  await page.click(`[data-nav="${screen}"]`)
  await page.locator(`main[data-active-screen="${screen}"]`).waitFor()
  await frames(page)
}

describe('every list reaches its last row', () => {
  for (const size of [{ width: 1024, height: 720 }, { width: 1600, height: 1000 }]) {
    it(`by wheel and by End at ${size.width}x${size.height}`, async () => {
      const page = await shell(snapshot, { size })
      for (const list of LISTS) {
        await openScreen(page, list.screen)
        await page.locator(`${SCROLLER} ${list.rows}`).first().waitFor()
        assert.equal(await atEnd(page), false, `${list.screen}: the list is longer than the window`)

        const box = await page.locator(SCROLLER).first().boundingBox()
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
        for (let i = 0; i < 400 && !(await atEnd(page)); i++) await page.mouse.wheel(0, 1200)
        await frames(page)
        assert.equal(await lastRowShown(page, list), true, `${list.screen}: the wheel reaches the last row`)
        if (list.screen === 'inbox') await page.screenshot({ path: join(shots, `inbox-end-${size.width}.png`) })

        await openScreen(page, 'sentinel')
        await openScreen(page, list.screen)
        await page.keyboard.press('End')
        await page.waitForFunction(
          ([sel]) => {
            const s = document.querySelector(sel)
            return s.scrollTop + s.clientHeight >= s.scrollHeight - 2
          },
          [SCROLLER],
        )
        await frames(page)
        assert.equal(await lastRowShown(page, list), true, `${list.screen}: End reaches the last row`)
      }
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }

  it('PageDown walks the inbox a page at a time and Home goes back', async () => {
    const page = await shell(snapshot, { size: { width: 1024, height: 720 } })
    await openScreen(page, 'inbox')
    const top = () => page.evaluate((sel) => document.querySelector(sel).scrollTop, SCROLLER)
    await page.keyboard.press('PageDown')
    await page.waitForFunction((sel) => document.querySelector(sel).scrollTop > 200, SCROLLER)
    const first = await top()
    await page.keyboard.press('PageDown')
    await page.waitForFunction(([sel, t]) => document.querySelector(sel).scrollTop > t + 200, [SCROLLER, first])
    await page.keyboard.press('Home')
    await page.waitForFunction((sel) => document.querySelector(sel).scrollTop === 0, SCROLLER)
    await page.close()
  })
})

describe('a pushed "changed" event', () => {
  it('re-reads the state and updates the counters without a click, and an edited form survives it', async () => {
    const page = await shell(snapshot)
    await openScreen(page, 'inbox')
    const unprocessed = (s) => s.decisions.filter((d) => !d.aiProcessed).length
    assert.match(await page.getByTestId('inbox-count').textContent(), /^341 封邮件/)
    await page.locator('.main-head__sub').filter({ hasText: `待 AI 处理 ${unprocessed(snapshot)} 封` }).waitFor()

    // The tick imported four mails: the list and the counters follow without a click.
    const fresh = [0, 1, 2, 3].map((i) => ({ ...mailRow(demo, 1000 + i), id: `ev_new_${i}`, subject: `后台新邮件 ${i}`, aiProcessed: false, receivedAt: new Date(Date.now() + 60_000).toISOString() }))
    const decisions = [...fresh, ...snapshot.decisions]
    const more = {
      ...snapshot,
      decisions,
      decisionsTotal: decisions.length,
      decisionsUnprocessed: unprocessed({ decisions }),
      decisionItems: snapshot.decisionItems.slice(0, 20),
    }
    await page.evaluate((s) => (window.__nextSnapshot = s), more)
    await emit(page, 'changed', null)
    await page.getByTestId('inbox-count').filter({ hasText: /^345 封邮件/ }).waitFor()
    await page.locator('.main-head__sub').filter({ hasText: `待 AI 处理 ${unprocessed(more)} 封` }).waitFor()
    await page.getByText('后台新邮件 0').waitFor()
    assert.equal(await page.locator('[data-nav="log"] .nav__badge').textContent(), '20')

    // While the user edits the settings, a change is read after typing stops and the form keeps what was typed.
    await openScreen(page, 'settings')
    const before = (await calls(page)).filter((c) => c.cmd === 'cmd_snapshot').length
    await page.getByTestId('poll-seconds').fill('95')
    const later = { ...more, decisionItems: more.decisionItems.slice(0, 7), settings: { ...more.settings, pollSeconds: 300 } }
    await page.evaluate((s) => (window.__nextSnapshot = s), later)
    // Two passes in a row: their events arrive together and make one re-read.
    await page.evaluate(() => {
      window.__shellEmit('changed', null)
      window.__shellEmit('changed', null)
    })
    await page.locator('[data-nav="log"] .nav__badge').filter({ hasText: /^7$/ }).waitFor()
    assert.equal(await page.getByTestId('poll-seconds').inputValue(), '95')
    const after = (await calls(page)).filter((c) => c.cmd === 'cmd_snapshot').length
    assert.equal(after - before, 1, 'two events close together make one re-read')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
  it('naming mails, re-reads their rows and the snapshot only, never the chat lists', async () => {
    const target = snapshot.decisions[5]
    const changed = { ...target, subject: '后台改过的主题' }
    const page = await shell(snapshot, { answers: { cmd_get_decision: changed } })
    await openScreen(page, 'inbox')
    await page.locator(`[data-event-id="${target.id}"]`).waitFor()
    const next = { ...snapshot, decisions: snapshot.decisions.map((d) => (d.id === target.id ? changed : d)) }
    await page.evaluate((s) => (window.__nextSnapshot = s), next)
    const mark = (await calls(page)).length
    await emit(page, 'changed', { eventIds: [target.id], askIds: [], reminderIds: [] })
    await page.locator(`[data-event-id="${target.id}"]`, { hasText: '后台改过的主题' }).waitFor()
    await page.waitForFunction((n) => window.__shell.calls.slice(n).some((c) => c.cmd === 'cmd_snapshot'), mark)
    const read = (await calls(page)).slice(mark).map((c) => c.cmd)
    assert.deepEqual(read.filter((c) => c === 'cmd_get_decision'), ['cmd_get_decision'])
    assert.equal(read.includes('cmd_list_chat_sessions'), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('channel state', () => {
  it('shows a reminder on a switched-off channel as not delivered, never as a failure or in English', async () => {
    const page = await shell(snapshot)
    await openScreen(page, 'notify')
    // An older store's record of a reminder that found its channel off: its time has passed, so it shows
    // as missed, open to a retry by hand.
    const offReminder = page.locator('[data-delivery]').first()
    assert.equal((await offReminder.getByTestId('delivery-status').textContent()).trim(), '已过期（通道未开启）')
    assert.equal(await offReminder.getByRole('button', { name: '重试' }).count(), 1)
    assert.equal(await page.getByText('notification adapter missing').count(), 0)
    assert.equal(await page.locator('[data-testid="delivery-status"]', { hasText: '投递失败' }).count(), 0)
    assert.equal((await page.locator('[data-channel="desktop"] [data-testid="channel-status"]').textContent()).trim(), '已停用')

    await openScreen(page, 'inbox')
    const row = page.locator('[data-event-id="ev_000000"]')
    assert.match(await row.textContent(), /OS 原生通知 · 通道未开启/)
    assert.doesNotMatch(await row.textContent(), /投递失败/)

    // Switched on, the desktop channel's tag follows, though the service keeps its starting text.
    const on = { ...snapshot, channels: snapshot.channels.map((c) => (c.id === 'desktop' ? { ...c, on: true } : c)) }
    await page.evaluate((s) => (window.__nextSnapshot = s), on)
    await openScreen(page, 'notify')
    await page.locator('[data-channel="desktop"] [role="switch"]').click()
    await page.locator('[data-channel="desktop"] [data-testid="channel-status"]').filter({ hasText: '已启用' }).waitFor()
    await page.close()
  })
})

describe('rules screen order', () => {
  it("puts the user's own proposal and rules before the first scan's proposals, which are compact", async () => {
    const page = await shell(snapshot, { size: { width: 1024, height: 720 } })
    await openScreen(page, 'rules')
    const y = async (loc) => (await loc.boundingBox()).y
    const own = page.getByTestId('rule-candidate')
    assert.equal(await own.count(), 1, 'only the user proposal shows in full')
    assert.match(await own.textContent(), /银行的邮件都要深读/)
    const firstGroup = page.locator('[data-group="allow"]')
    const suggestions = page.getByTestId('rule-suggestions')
    assert.ok((await y(own)) < (await y(firstGroup)))
    assert.ok((await y(firstGroup)) < (await y(suggestions)))
    const rows = page.getByTestId('rule-suggestion')
    assert.equal(await rows.count(), 22)
    for (const box of await Promise.all((await rows.all()).map((r) => r.boundingBox()))) assert.ok(box.height < 44, `a suggestion row is ${box.height} px`)
    assert.ok((await own.boundingBox()).y < 720, 'the own proposal is in sight when the screen opens')

    await rows.first().getByRole('button', { name: '调整' }).click()
    await page.getByTestId('rule-candidate').nth(1).waitFor()
    await rows.first().getByRole('button', { name: '批准' }).click()
    await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === 'cmd_approve_rule_candidate'))
    const approved = (await calls(page)).find((c) => c.cmd === 'cmd_approve_rule_candidate')
    assert.equal(approved.args.id, 'rule_candidate_fs_000')
    assert.notEqual(approved.args.id, OWN_CANDIDATE_ID)
    await page.close()
  })
})
