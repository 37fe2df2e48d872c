// End to end: the inbox, log, mail preview, compose drawer, outbox and settings in Chromium, in demo
// mode and behind a fake desktop shell whose answers follow the commands it received.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { browserSuite, pickInCalendar, SHOTS } from './support.mjs'
import { demoSnapshot, storeState } from './fakeShell.mjs'

const OUT = process.env.PELLORA_SHOTS_DIR ?? SHOTS
const { open } = browserSuite({ shots: OUT })

const shot = (page, name) => page.screenshot({ path: join(OUT, `${name}.png`) })
const rowsShown = (page, testid) => page.getByTestId(testid).getAttribute('data-rows').then(Number)

/**
 * A shell whose commands run `handlers` (a function source taking the page's state object and
 * returning a table of command functions); a function that throws a string fails the command.
 */
function shell(snapshot, handlers) {
  return `(() => {
    if (window.top !== window) return;
    const state = { snapshot: ${JSON.stringify(snapshot)} };
    const table = (${handlers})(state);
    window.__mail = state;
    window.__shell = { calls: [] };
    window.webkit = { messageHandlers: {
      pellora: { postMessage: async (message) => {
        window.__shell.calls.push(JSON.parse(JSON.stringify(message)));
        const base = { cmd_snapshot: () => state.snapshot, cmd_list_chat_sessions: () => [], cmd_list_chat_turns: () => [] };
        const h = table[message.cmd] ?? base[message.cmd];
        if (!h) return null;
        const answer = await h(message.args, state);
        return answer === undefined ? null : JSON.parse(JSON.stringify(answer));
      } },
      pellora_window: { postMessage: async () => null },
    } };
  })();`
}

/** Resolves once the inbox's search over the store has answered for `text` (trimmed, lower-cased). */
const searched = (page, text) =>
  page.waitForFunction((t) => {
    const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').decisionSearch
    return s !== null && s.search === t && !s.loading
  }, text)

// cmd_list_decision_page as the shell answers it, over the rows of the page's snapshot.
const DECISION_PAGE = `(args, state) => {
  const q = args.query
  const phrase = (q.search ?? '').trim().toLowerCase()
  const rows = state.snapshot.decisions.filter((r) =>
    (q.filter === 'all' || (q.filter === 'inbox' ? r.rule === 'allow' || (r.rule === 'protect' && r.verdict !== 'low') : r.rule === q.filter)) &&
    (!q.mailboxId || r.mailboxId === q.mailboxId) &&
    (phrase === '' || [r.subject, r.from, r.preview ?? '', r.aiSummary ?? ''].some((f) => f.toLowerCase().includes(phrase))))
  const limit = q.limit || 100
  return { total: rows.length, rows: rows.slice(q.offset, q.offset + limit), limit, offset: q.offset }
}`

const calls = (page, cmd) => page.evaluate((c) => window.__shell.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd)

function row(base, overrides) {
  return { ...base, ...overrides }
}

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

describe('mail preview behind the shell', () => {
  it('segments a plain mail, blocks remote images per mail, fetches an older mail by id and saves attachments', async () => {
    const base = await demoSnapshot(open)
    const plain = row(base.decisions[0], {
      id: 'ev_plain',
      subject: 'Plain mail',
      bodyText: 'Thanks, see below -----Original Message----- From: Ann <ann@x.com> Subject: plan\nold text',
      recipientsTo: ['"Doe, John" <john@x.com>', 'a@x.com', 'b@x.com', 'c@x.com', 'd@x.com', 'e@x.com'],
      bodyAttachments: [
        { id: 'att1', filename: '', mimeType: 'application/pdf', sizeBytes: 2048, partPath: '2' },
        { id: 'att2', filename: 'broken.xls', mimeType: 'application/vnd.ms-excel', sizeBytes: 10, partPath: '3' },
      ],
    })
    const html = row(base.decisions[0], {
      id: 'ev_html',
      subject: 'HTML mail',
      bodyText: 'text part',
      bodyHtml: '<p>Hello <b>world</b></p><img src="https://tracker.example/pixel.png" alt="px">',
      recipientsTo: [],
    })
    // Scripts in a mail never run, neither a script element nor a handler.
    const html2 = row(html, {
      id: 'ev_html2',
      subject: 'Second HTML mail',
      bodyHtml: `${html.bodyHtml}<script>window.parent.__mailRan = 1</script><img src="x" onerror="window.parent.__mailRan = 2">`,
    })
    const older = row(base.decisions[0], { id: 'ev_old', subject: 'Older mail', bodyText: null, bodyHtml: null, preview: 'preview of the older mail' })
    const snapshot = { ...base, decisions: [plain, html, html2, older] }
    const page = await open(
      '/index.html',
      shell(snapshot, `(state) => ({
        cmd_save_attachment: (args) => { if (args.partPath === '3') throw '写入文件失败：磁盘已满'; return '/home/u/' + args.suggestedFilename },
        cmd_get_decision: async (args) => {
          await new Promise((r) => setTimeout(r, 300))
          const r = state.snapshot.decisions.find((d) => d.id === args.id)
          return { ...r, bodyText: 'The whole older body.\\n\\nSecond paragraph.' }
        },
      })`),
    )
    let pixel = 0
    await page.route('https://tracker.example/**', (route) => {
      pixel += 1
      route.fulfill({ status: 200, contentType: 'image/gif', body: Buffer.from('R0lGODlhAQABAAAAACw=', 'base64') })
    })
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    const drawer = page.getByTestId('detail-drawer')
    await page.click('[data-nav="inbox"]')
    await page.getByTestId('decision-row').filter({ hasText: 'Plain mail' }).first().click()
    await drawer.filter({ hasText: 'Plain mail' }).waitFor()
    assert.match(await page.getByTestId('drawer-recipients-toggle').textContent(), /收件人 · 6 人\s*展开/)
    assert.equal(await page.getByTestId('drawer-recipients').count(), 0, 'six recipients start folded')
    assert.equal((await page.getByTestId('drawer-body').textContent()).trim(), 'Thanks, see below')
    assert.match(await page.getByTestId('drawer-processing').textContent(), /云端处理/)
    assert.equal(await page.getByTestId('drawer-cost').count(), 0, 'no run, no cost section')
    const openMail = (id) => page.evaluate((x) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setPreview(x), id)

    await openMail('ev_plain')
    await page.getByTestId('preview-text').filter({ hasText: 'Thanks, see below' }).waitFor()
    assert.equal((await page.getByTestId('preview-text').textContent()).trim(), 'Thanks, see below')
    assert.match(await page.getByTestId('preview-recipients-toggle').textContent(), /共 6 人\s*展开/)
    await page.getByTestId('preview-recipients-toggle').click()
    assert.match(await page.getByTestId('preview-recipients').textContent(), /Doe, John <john@x.com>；a@x.com/)
    await page.getByTestId('preview-quote-toggle').click()
    await page.getByText('Ann <ann@x.com>').waitFor()
    const [unnamed, broken] = await page.getByTestId('preview-attachment').all()
    assert.match(await unnamed.textContent(), /\(未命名附件\)/)
    // Kinds in words, the media type in the tooltip.
    assert.match(await unnamed.locator('.att__meta').textContent(), /^PDF 文档 · /)
    assert.equal(await broken.locator('.att__meta').getAttribute('title'), 'application/vnd.ms-excel')
    assert.match(await broken.locator('.att__meta').textContent(), /^表格 · /)
    await unnamed.getByRole('button', { name: '下载' }).click()
    await broken.getByRole('button', { name: '下载' }).click()
    await broken.getByText('下载失败：写入文件失败：磁盘已满').waitFor()
    assert.equal(await broken.getByRole('button').textContent(), '重试')
    assert.deepEqual(await calls(page, 'cmd_save_attachment'), [
      { eventId: 'ev_plain', partPath: '2', suggestedFilename: 'attachment' },
      { eventId: 'ev_plain', partPath: '3', suggestedFilename: 'broken.xls' },
    ])
    await shot(page, 'preview-attachments')

    await openMail('ev_html')
    const frame = page.getByTestId('preview-frame')
    await frame.waitFor()
    // The mail's own document with its own policy (not a srcdoc frame, which would take the page's),
    // sandboxed without scripts.
    assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin')
    assert.equal(await frame.getAttribute('src'), 'mail-frame.html')
    assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer')
    await page.frameLocator('[data-testid="preview-frame"]').getByText('world').waitFor()
    await page.waitForTimeout(300)
    assert.equal(pixel, 0, 'a remote image is not requested before consent')
    await page.getByTestId('preview-remote-images').check()
    await page.waitForFunction(() => true)
    await page.frameLocator('[data-testid="preview-frame"]').locator('img').waitFor()
    for (let i = 0; i < 50 && pixel === 0; i++) await page.waitForTimeout(50)
    assert.ok(pixel >= 1, 'the remote image loads once allowed')
    await shot(page, 'preview-html')
    const before = pixel
    await openMail('ev_html2')
    await page.frameLocator('[data-testid="preview-frame"]').getByText('world').waitFor()
    assert.equal(await page.getByTestId('preview-remote-images').isChecked(), false, 'the consent does not carry over')
    await page.waitForTimeout(300)
    assert.equal(pixel, before)
    // the cleaner drops the handler, and the address no picture could load from
    await page.frameLocator('[data-testid="preview-frame"]').locator('img:not([src]):not([onerror])').waitFor({ state: 'attached' })
    await page.waitForTimeout(200)
    assert.equal(await page.evaluate(() => window.__mailRan ?? null), null, 'no script of the mail ran')

    await openMail('ev_old')
    await page.getByTestId('preview-body-loading').waitFor()
    assert.match(await page.getByTestId('preview-text').textContent(), /preview of the older mail/)
    assert.equal(await page.getByTestId('preview-empty').count(), 0)
    await page.getByTestId('preview-text').filter({ hasText: 'The whole older body.' }).waitFor()
    assert.deepEqual(await calls(page, 'cmd_get_decision'), [{ id: 'ev_old', bodyBytes: 256 * 1024 }])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('opens a huge mail by its first part, loads the rest on request, and says what its lists leave out', async () => {
    const base = await demoSnapshot(open)
    const recipients = Array.from({ length: 50 }, (_, i) => `to${i}@x.com`)
    const attachments = Array.from({ length: 64 }, (_, i) => ({ id: `att${i}`, filename: `scan${i}.pdf`, mimeType: 'application/pdf', sizeBytes: 1000, partPath: String(i + 1) }))
    const huge = row(base.decisions[0], {
      id: 'ev_huge',
      subject: 'Huge mail',
      bodyText: null,
      bodyHtml: null,
      preview: 'start of the huge mail',
      recipientsTo: recipients,
      recipientsToTotal: 5000,
      recipientsCc: ['cc@x.com'],
      recipientsCcTotal: 1,
      bodyAttachments: attachments,
      bodyAttachmentsTotal: 5000,
    })
    const snapshot = { ...base, decisions: [huge] }
    const page = await open(
      '/index.html',
      shell(snapshot, `(state) => ({
        cmd_get_decision: (args) => {
          const r = state.snapshot.decisions.find((d) => d.id === args.id)
          // one line of 2 MB, cut as the service cuts it
          const text = 'start of the huge mail ' + 'x'.repeat(2 * 1024 * 1024)
          const bound = args.bodyBytes ?? null
          return { ...r, bodyText: bound === null ? text : text.slice(0, bound), bodyCut: bound !== null && text.length > bound }
        },
      })`),
    )
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    await page.click('[data-nav="inbox"]')
    const started = Date.now()
    await page.getByTestId('decision-row').filter({ hasText: 'Huge mail' }).first().click()
    await page.getByTestId('drawer-body').filter({ hasText: 'xxxx' }).waitFor()
    const painted = Date.now() - started
    assert.match(await page.getByTestId('drawer-recipients-toggle').textContent(), /收件人 · 5001 人/)
    await page.getByTestId('drawer-recipients-toggle').click()
    assert.equal(await page.getByTestId('drawer-recipients-unlisted').textContent(), '另有 4950 位收件人未列出')
    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setPreview('ev_huge'))
    await page.getByTestId('preview-body-cut').waitFor()
    assert.equal((await page.getByTestId('preview-text').textContent()).length, 256 * 1024)
    assert.match(await page.getByTestId('preview-body-cut').textContent(), /正文较长，仅显示前 256 KB。\s*显示全部正文/)
    assert.match(await page.getByTestId('preview-recipients-toggle').textContent(), /共 5,001 人（含抄送 1 人）/)
    await page.getByTestId('preview-recipients-toggle').click()
    assert.equal(await page.getByTestId('preview-recipients-unlisted').textContent(), '另有 4,950 位收件人未列出')
    assert.match(await page.locator('.atts .section-title').textContent(), /附件 · 5,000/)
    assert.equal(await page.getByTestId('preview-attachment').count(), 64)
    assert.equal(await page.getByTestId('preview-attachments-unlisted').textContent(), '还有 4,936 个附件未列出')
    await shot(page, 'preview-huge-first-part')
    await page.getByTestId('preview-body-whole').click()
    await page.getByTestId('preview-body-cut').waitFor({ state: 'detached' })
    assert.equal((await page.getByTestId('preview-text').textContent()).length, 23 + 2 * 1024 * 1024)
    assert.deepEqual(await calls(page, 'cmd_get_decision'), [{ id: 'ev_huge', bodyBytes: 256 * 1024 }, { id: 'ev_huge' }])
    console.log(`first part of a 2 MB one-line body painted in ${painted} ms`)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('lets no element of a mail connect before consent, and only its pictures after', async () => {
    // A loopback server that counts TCP connections, not only requests: a preconnect opens one and
    // sends nothing.
    let connections = 0
    const requests = []
    const server = createServer((req, res) => {
      requests.push(req.url)
      res.writeHead(200, { 'content-type': 'image/gif' })
      res.end(Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'))
    })
    server.on('connection', () => { connections += 1 })
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
    const origin = `http://127.0.0.1:${server.address().port}`
    try {
      const base = await demoSnapshot(open)
      const hints = ['preconnect', 'dns-prefetch', 'prefetch', 'preload', 'prerender', 'modulepreload', 'stylesheet', 'icon']
      const mail = row(base.decisions[0], {
        id: 'ev_hints',
        subject: 'Hints mail',
        bodyText: 'text part',
        bodyHtml:
          '<html><head>' +
          hints.map((rel) => `<link rel="${rel}" href="${origin}/${rel}" as="image">`).join('') +
          `<meta http-equiv="refresh" content="0;url=${origin}/refresh"><meta http-equiv="Link" content="<${origin}/header>; rel=preconnect">` +
          `</head><body><p>Hello <b>hints</b></p><a id="l" href="${origin}/link" ping="${origin}/ping">open</a>` +
          `<img src="${origin}/pixel.gif"><svg><link rel="preconnect" href="${origin}/svg"></svg></body></html>`,
        recipientsTo: [],
      })
      const page = await open('/index.html', shell({ ...base, decisions: [mail] }, `() => ({})`))
      await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
      await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setPreview('ev_hints'))
      const body = page.frameLocator('[data-testid="preview-frame"]')
      await body.getByText('hints').waitFor()
      await page.waitForTimeout(1500)
      assert.equal(connections, 0, `connections before consent (requests: ${requests.join(' ')})`)
      assert.equal(await body.locator('link, meta[http-equiv="refresh"], [ping]').count(), 0)
      assert.equal(await body.locator('a#l').getAttribute('href'), `${origin}/link`, 'the link itself stays')

      await page.getByTestId('preview-remote-images').check()
      for (let i = 0; i < 50 && !requests.includes('/pixel.gif'); i++) await page.waitForTimeout(50)
      await page.waitForTimeout(500)
      assert.deepEqual([...new Set(requests)], ['/pixel.gif'], 'only the picture loads once allowed')
      // A click on the mail's link navigates its frame (the window shell turns that into the system
      // browser); the page's policy lets it, and the app stays where it was.
      const top = page.url()
      await body.locator('a#l').click()
      for (let i = 0; i < 50 && !requests.includes('/link'); i++) await page.waitForTimeout(50)
      assert.ok(requests.includes('/link'), 'the clicked link navigated the mail frame')
      assert.equal(page.url(), top)
      assert.ok(!requests.includes('/ping'))
      assert.deepEqual(page.errors, [])
      await page.close()
    } finally {
      await new Promise((ok) => server.close(ok))
    }
  })
})

describe('compose and outbox behind the shell', () => {
  it('composes, saves, fails to send, is reached from the drafts box and sent again', async () => {
    const base = await demoSnapshot(open)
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
    const base = await demoSnapshot(open)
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
    const base = await demoSnapshot(open)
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
    const base = await demoSnapshot(open)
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
    const base = await demoSnapshot(open)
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

describe('hostile mail in the preview', () => {
  // A loopback server that counts TCP connections; the fake shell turns a navigation of a frame inside
  // the page into "link_open", as the window shell does, and the navigation itself goes nowhere.
  async function hostileSetup(mails) {
    let connections = 0
    const requests = []
    const server = createServer((req, res) => {
      requests.push(req.url)
      res.writeHead(204).end()
    })
    server.on('connection', () => { connections += 1 })
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
    const origin = `http://127.0.0.1:${server.address().port}`
    const base = await demoSnapshot(open)
    const decisions = mails(origin, base).map((m) => row(base.decisions[0], { bodyText: 'text part', recipientsTo: [], ...m }))
    const page = await open('/index.html', shell({ ...base, decisions }, `() => ({})`))
    const navigations = []
    let popups = 0
    page.on('popup', () => { popups += 1 })
    await page.route(`${origin}/**`, async (route) => {
      const request = route.request()
      if (request.isNavigationRequest() && request.frame() !== page.mainFrame()) {
        navigations.push(request.url())
        await page.evaluate((url) => window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event: 'link_open', payload: { url } } })), request.url())
      }
      await route.abort('aborted')
    })
    await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
    return {
      base, origin, page, navigations, requests,
      connections: () => connections,
      popups: () => popups,
      preview: (id) => page.evaluate((x) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setPreview(x), id),
      emit: (event, payload) => page.evaluate(([e, p]) => window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event: e, payload: p } })), [event, payload]),
      close: async () => {
        await page.close()
        await new Promise((ok) => server.close(ok))
      },
    }
  }
  const opened = (page) => calls(page, 'cmd_open_external_url').then((list) => list.map((a) => a.url))

  // Every shape that ever connected, or was tried: hints, header metas, a base, pings, forms, frames with
  // an address or a document of their own, media, objects, SVG and MathML links, CSS imports and fonts,
  // declarative shadow trees (closed, open, the older attribute, with a frame inside). Only the pictures
  // (an image, a table background, a CSS background) may load, and only after consent.
  const PICTURES = ['/pixel.gif', '/table-bg.png', '/css-bg.png']
  const hostileShapes = (o) => {
    const hint = (rel, name) => `<link rel=${rel} href=${o}/${name} as=image>`
    return (
      ['preconnect', 'dns-prefetch', 'prefetch', 'preload', 'prerender', 'modulepreload', 'stylesheet', 'icon'].map((r) => hint(r, r)).join('') +
      `<meta http-equiv="refresh" content="0;url=${o}/refresh"><meta http-equiv="Link" content="<${o}/header>; rel=preconnect">` +
      `<base href="${o}/base/"><style>@import url(${o}/import.css);@font-face{font-family:f;src:url(${o}/font.woff)}` +
      `.bg{background:url(${o}/css-bg.png);font-family:f}</style><div class="bg">styled</div>` +
      `<p>Hello <b>shapes</b></p><a href="${o}/link" ping="${o}/ping">open</a><img src="${o}/pixel.gif" srcset="${o}/srcset.gif 2x" loading="lazy">` +
      `<table background="${o}/table-bg.png"><tr><td>cell</td></tr></table>` +
      `<form action="${o}/form"><input type="image" src="${o}/input.gif"><button formaction="${o}/button">b</button></form>` +
      `<iframe src="${o}/frame-src"></iframe><object data="${o}/object"></object><embed src="${o}/embed">` +
      `<video poster="${o}/poster.gif" src="${o}/video"></video><audio src="${o}/audio" autoplay></audio><picture><source srcset="${o}/source.gif"><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw="></picture>` +
      `<svg><image href="${o}/svg-image"></image><a href="${o}/svg-link"><text>s</text></a><link rel=preconnect href=${o}/svg-hint></svg>` +
      `<math href="${o}/math"><mi>m</mi></math><img src="data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg"><image href="${o}/data-svg"/></svg>`)}">` +
      `<div><template shadowrootmode="closed"><link rel=preconnect href="${o}/dsd-closed"><img src="${o}/dsd-closed.gif"></template>shadow host</div>` +
      `<div><template shadowrootmode="open"><iframe srcdoc="<link rel=preconnect href=${o}/dsd-frame><img src=${o}/dsd-frame.gif>"></iframe><a href="${o}/dsd-link">in shadow</a></template></div>` +
      `<div><template shadowroot="open"><link rel=preconnect href="${o}/dsd-old"></template></div>`
    )
  }
  const srcdocFrame = (html) => `<iframe srcdoc="${html.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"></iframe>`

  it('lets no shape of hostile mail connect before consent, in frames or shadow trees however deep, and only its pictures after', async () => {
    let connections = 0
    const requests = []
    const server = createServer((req, res) => {
      requests.push(req.url)
      res.writeHead(200, { 'content-type': 'image/gif' }).end(Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'))
    })
    server.on('connection', () => { connections += 1 })
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
    const o = `http://127.0.0.1:${server.address().port}`
    try {
      const base = await demoSnapshot(open)
      const shapes = hostileShapes(o)
      let nested = shapes
      for (let i = 0; i < 4; i++) nested = srcdocFrame(`<link rel=preconnect href=${o}/level-${i}>${nested}`)
      const mails = [
        ['ev_shapes', shapes],
        ['ev_nested', `<p>outer</p>${nested}`],
        ['ev_shadowed', `<p>outer</p><div><template shadowrootmode="open">${shapes}<div><template shadowrootmode="closed">${srcdocFrame(shapes)}</template></div></template></div>`],
      ].map(([id, bodyHtml]) => row(base.decisions[0], { id, subject: id, bodyText: 'text part', bodyHtml, recipientsTo: [] }))
      const page = await open('/index.html', shell({ ...base, decisions: mails }, `() => ({})`))
      await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
      const preview = (id) => page.evaluate((x) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setPreview(x), id)
      const body = page.frameLocator('[data-testid="preview-frame"]')
      for (const [id, text] of [['ev_shapes', 'shapes'], ['ev_nested', 'outer'], ['ev_shadowed', 'outer'], ['ev_shapes', 'shapes']]) {
        await preview(id)
        await body.getByText(text).first().waitFor()
        await page.waitForTimeout(700)
        assert.equal(connections, 0, `${id}: connections before consent (requests: ${requests.join(' ')})`)
        const left = await body.locator('body').evaluate((b) => [...b.querySelectorAll('iframe, template, link, meta, base, form, svg, math, object, embed, video, audio, [ping], [srcset]')].map((e) => e.localName))
        assert.deepEqual(left, [], id)
        // nothing became a shadow tree, so no link hides from the link check
        assert.equal(await body.locator('body').evaluate((b) => [...b.querySelectorAll('*')].filter((e) => e.shadowRoot).length), 0, id)
      }

      await preview('ev_shapes')
      await page.getByTestId('preview-remote-images').check()
      for (let i = 0; i < 60 && PICTURES.some((p) => !requests.includes(p)); i++) await page.waitForTimeout(50)
      await page.waitForTimeout(500)
      assert.deepEqual([...new Set(requests)].sort(), [...PICTURES].sort(), 'only the pictures load once allowed')
      assert.deepEqual(page.errors, [])
      await page.close()
    } finally {
      await new Promise((ok) => server.close(ok))
    }
  })

  it('opens a link of any target through the shell, says where it goes and asks once when its text names another host', async () => {
    const t = await hostileSetup((origin) => [{
      id: 'ev_links',
      subject: 'Links mail',
      bodyHtml:
        `<base target="_blank"><p>links</p><a id="base" href="${origin}/base">base</a> <a id="blank" href="${origin}/blank" target="_blank">blank</a> ` +
        `<a id="top" href="${origin}/top" target="_top">top</a> <a id="parent" href="${origin}/parent" target="_parent">parent</a> ` +
        `<a id="named" href="${origin}/named" target="elsewhere">named</a> ` +
        `<a id="bank" href="${origin}/login">https://www.bank.example/</a> ` +
        `<a id="userinfo" href="http://www.bank.example@${origin.slice(7)}/u">点此登录</a> ` +
        `<a id="script" href="javascript:parent.__mailRan=1">script</a>`,
    }, {
      id: 'ev_drawn',
      subject: 'Drawn link mail',
      bodyHtml: `<style>a.drawn::before{content:"https://www.bank.example/login"}</style><p>drawn</p><a id="drawn" class="drawn" href="${origin}/drawn"></a>`,
    }])
    try {
      await t.preview('ev_links')
      const body = t.page.frameLocator('[data-testid="preview-frame"]')
      await body.getByText('links').waitFor()
      const top = t.page.url()
      for (const id of ['base', 'blank', 'top', 'parent', 'named']) await body.locator(`a#${id}`).click()
      await t.page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_open_external_url').length >= 5)
      assert.deepEqual(await opened(t.page), ['base', 'blank', 'top', 'parent', 'named'].map((p) => `${t.origin}/${p}`))
      assert.equal(t.popups(), 0)
      assert.equal(t.page.url(), top, 'the app stays where it was')

      // Dead links stay dead: no navigation, nothing opened.
      await body.locator('a#script').click()
      await t.page.waitForTimeout(300)
      assert.equal(await t.page.evaluate(() => window.__mailRan ?? null), null)
      assert.equal((await opened(t.page)).length, 5)

      // The status line names the real host, user-info for what it is.
      const userinfo = `http://www.bank.example@${t.origin.slice(7)}/u`
      await t.emit('link_hover', { url: userinfo })
      const status = t.page.getByTestId('preview-link-status')
      await status.filter({ hasText: '127.0.0.1（“www.bank.example@”是地址中的用户名，并非网站）' }).waitFor()
      await t.emit('link_hover', { url: '' })
      await status.waitFor({ state: 'detached' })

      // A link whose text names another host asks; cancelled it opens nothing, allowed it opens and is
      // not asked about again.
      const dialog = t.page.getByRole('alertdialog')
      await body.locator('a#bank').click()
      await dialog.filter({ hasText: '链接实际指向 127.0.0.1，仍要打开？' }).waitFor()
      await dialog.getByRole('button', { name: '取消' }).click()
      await dialog.waitFor({ state: 'detached' })
      assert.equal((await opened(t.page)).length, 5)
      await body.locator('a#bank').click()
      await dialog.getByRole('button', { name: '仍要打开' }).click()
      await t.page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_open_external_url').length >= 6)
      await body.locator('a#bank').click()
      await t.page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_open_external_url').length >= 7)
      assert.deepEqual((await opened(t.page)).slice(5), [`${t.origin}/login`, `${t.origin}/login`])

      // Chromium refuses a frame navigation to an address with user-info; the shell's engine may take it,
      // with or without the user-info: either way the page finds the mail's link and asks.
      await t.emit('link_open', { url: `${t.origin}/u` })
      await dialog.filter({ hasText: '链接实际指向 127.0.0.1，仍要打开？' }).waitFor()
      assert.match(await dialog.textContent(), /www\.bank\.example@”是地址中的用户名/)
      await dialog.getByRole('button', { name: '仍要打开' }).click()
      await t.page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_open_external_url').length >= 8)
      assert.equal(new URL((await opened(t.page))[7]).host, new URL(t.origin).host)

      // A mailto: link reaches the mail program with to, cc, subject and body only, after the user saw
      // the addresses and what was dropped.
      await t.emit('link_open', { url: 'mailto:victim@example.org?subject=hi&bcc=spy@evil.example&attachment=file:///etc/passwd' })
      await dialog.filter({ hasText: '链接要求密送给 spy@evil.example，已去掉' }).waitFor()
      assert.match(await dialog.textContent(), /attachment/)
      await dialog.getByRole('button', { name: '仍要打开' }).click()
      await t.page.waitForFunction(() => window.__shell.calls.filter((c) => c.cmd === 'cmd_open_external_url').length >= 9)
      assert.equal((await opened(t.page))[8], 'mailto:victim@example.org?subject=hi')

      // Text the mail's styles draw over a link may name any host: such a link always asks.
      await t.preview('ev_drawn')
      await body.getByText('drawn').waitFor()
      await body.locator('a#drawn').click()
      await dialog.filter({ hasText: '链接实际指向 127.0.0.1，仍要打开？' }).waitFor()
      await dialog.getByRole('button', { name: '取消' }).click()
      assert.equal((await opened(t.page)).length, 9)
      assert.deepEqual(t.page.errors, [])
    } finally {
      await t.close()
    }
  })

  it('shows header texts without hiding characters, every extension, and the real address beside a name that poses as one', async () => {
    const pad = '\u3000'.repeat(40)
    const t = await hostileSetup((_origin, base) => {
      const own = base.mailboxAccounts[0].email
      return [
        {
          id: 'ev_bidi', subject: 'Invoice \u202Egnp.exe\u202C ready', from: '"PayPal\u202E moc.evil\u202C" <pay@evil.example>',
          receivedAt: new Date(Date.now() - 60_000).toISOString(),
          bodyAttachments: [
            { id: 'a1', filename: `invoice.pdf${pad}.exe`, mimeType: 'application/octet-stream', sizeBytes: 10, partPath: '2' },
            { id: 'a2', filename: `scan${'\u2800'.repeat(30)}${'\u3164'.repeat(30)}.pdf.scr`, mimeType: 'application/octet-stream', sizeBytes: 10, partPath: '3' },
            { id: 'a3', filename: `${'很长的文件名'.repeat(20)}.exe`, mimeType: 'application/octet-stream', sizeBytes: 10, partPath: '4' },
          ],
        },
        { id: 'ev_poser', subject: 'Poser mail', from: `"${own}" <attacker@evil.example>`, receivedAt: new Date(Date.now() - 120_000).toISOString() },
        { id: 'ev_own', subject: 'Own address mail', from: `Lin <${own}>`, receivedAt: new Date(Date.now() - 180_000).toISOString() },
        { id: 'ev_empty', subject: 'Empty address mail', from: '"Jetmail System" <>', receivedAt: new Date(Date.now() - 240_000).toISOString() },
      ]
    })
    const own = t.base.mailboxAccounts[0].email
    try {
      await t.page.click('[data-nav="inbox"]')
      const sender = (subject) => t.page.getByTestId('decision-row').filter({ hasText: subject }).getByTestId('decision-row-sender').textContent()
      await t.page.getByTestId('decision-row').filter({ hasText: 'Poser mail' }).waitFor()
      assert.match(await sender('Poser mail'), new RegExp(`^${own.replace(/\./g, '\\.')} <attacker@evil\\.example>$`))
      assert.match(await sender('Own address mail'), new RegExp(`^Lin <${own.replace(/\./g, '\\.')}>$`))
      // The sender's address, or nothing: never the address of the user's own mailbox it came to.
      assert.equal(await sender('Empty address mail'), 'Jetmail System')
      const bidiRow = t.page.getByTestId('decision-row').filter({ hasText: 'Invoice' })
      assert.equal(await bidiRow.locator('.drow__subject-text').textContent(), 'Invoice gnp.exe ready')
      assert.equal(await sender('Invoice'), 'PayPal moc.evil · pay@evil.example')

      await t.preview('ev_bidi')
      assert.equal(await t.page.getByTestId('preview-subject').textContent(), 'Invoice gnp.exe ready')
      assert.equal(await t.page.getByTestId('preview-sender').textContent(), '发件人：PayPal moc.evil <pay@evil.example>')
      const names = t.page.getByTestId('preview-attachment-name')
      assert.deepEqual(await names.evaluateAll((els) => els.map((e) => e.textContent.trim())), [
        'invoice.pdf .exe', 'scan.pdf.scr', `${'很长的文件名'.repeat(20)}.exe`,
      ])
      // The extension is drawn inside the name's box even where the name is cut.
      for (const name of await names.all()) {
        const box = await name.boundingBox()
        const ext = await name.locator('.att__ext').boundingBox()
        assert.ok(ext.width > 0 && ext.x + ext.width <= box.x + box.width + 0.5, `${await name.textContent()}: extension shown`)
      }
      const long = names.nth(2).locator('.att__stem')
      assert.ok(await long.evaluate((e) => e.scrollWidth > e.clientWidth), 'the long name is cut before its extension')
      await shot(t.page, 'preview-hostile-names')
      await t.preview('ev_empty')
      assert.equal(await t.page.getByTestId('preview-sender').textContent(), '发件人：Jetmail System')
      assert.deepEqual(t.page.errors, [])
    } finally {
      await t.close()
    }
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
