// End to end in Chromium: the mail preview behind a fake desktop shell whose answers follow the commands
// it received: segments, remote images, huge mails, attachments.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { browserSuite } from './support.mjs'
import { sharedDemoSnapshot } from './fakeShell.mjs'
import { MAIL_SHOTS, shell, calls, row, shot } from './mailShell.mjs'

const { open } = browserSuite({ shots: MAIL_SHOTS, isolated: true })
const demoSnapshot = sharedDemoSnapshot(open)

// The cases share nothing but the browser, each page in a context of its own: they run side by side.
describe('mail preview behind the shell', { concurrency: true }, () => {
  it('segments a plain mail, blocks remote images per mail, fetches an older mail by id and saves attachments', async () => {
    const base = await demoSnapshot()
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
          // answers once the test has seen the mail loading
          await new Promise((r) => { window.__answerDecision = r })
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
    await page.waitForFunction(() => window.__answerDecision)
    await page.evaluate(() => window.__answerDecision())
    await page.getByTestId('preview-text').filter({ hasText: 'The whole older body.' }).waitFor()
    assert.deepEqual(await calls(page, 'cmd_get_decision'), [{ id: 'ev_old', bodyBytes: 256 * 1024 }])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('opens a huge mail by its first part, loads the rest on request, and says what its lists leave out', async () => {
    const base = await demoSnapshot()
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
      const base = await demoSnapshot()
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
