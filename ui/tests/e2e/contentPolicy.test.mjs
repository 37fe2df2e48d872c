// End to end: the page's content policy in Chromium. Nothing remote loads from the app's own page: a
// chat answer's remote picture stays a link and is never requested, and a remote script someone
// managed to insert is refused. The app's own screens run under the policy without a violation.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { browserSuite } from './support.mjs'
import { demoSnapshot, fakeShellScript } from './fakeShell.mjs'

let demo
const { open } = browserSuite({
  clearEachLoad: true,
  skipOnboarding: true,
  ready: async () => {
    demo = await demoSnapshot(open)
  },
})

// A server on loopback that only writes down what was asked of it.
const requests = []
let remote
before(async () => {
  const server = createServer((req, res) => {
    requests.push(req.url)
    res.writeHead(200, { 'content-type': req.url.endsWith('.js') ? 'text/javascript' : 'image/gif' })
    res.end(req.url.endsWith('.js') ? 'window.__remoteScriptRan = 1' : '')
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  remote = { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) }
})
after(async () => {
  await remote?.close()
})

// Every refusal of the policy in the top frame, as "directive url".
const recordViolations = `(() => {
  if (window.top !== window) return;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
})();`

const iso = (minutesFromNow) => new Date(Date.now() + minutesFromNow * 60_000).toISOString()
const session = { id: 'chat-1', status: 'active', startedAt: iso(-10), lastActivityAt: iso(-1), archivedAt: null, title: '', turnCount: 1 }

async function openApp(turns = []) {
  const page = await open(
    '/index.html',
    recordViolations,
    fakeShellScript({
      answers: {
        cmd_snapshot: { ...demo, activeChatSession: session },
        cmd_list_chat_sessions: [session],
        cmd_list_chat_turns: turns,
      },
    }),
  )
  await page.getByTestId('window-title').filter({ hasText: 'Pellora' }).waitFor()
  return page
}

const violations = (page) => page.evaluate(() => window.__violations)

describe('the page content policy', () => {
  it('shows a remote picture in a chat answer as a link and never requests it', async () => {
    const leak = `${remote.origin}/md-img?leak=subject`
    const answer = {
      id: 'a1', sessionId: 'chat-1', seq: 1, role: 'assistant', originRunId: null, cost: null, createdAt: iso(-1),
      content: { kind: 'assistant_text', value: { text: `看这里 ![s](${leak}) 和 ![logo](data:image/gif;base64,R0lGODlhAQABAAAAACw=)` } },
    }
    const page = await openApp([answer])
    await page.click('[data-nav="pelchat"]')
    const turn = page.locator('[data-row="turn"][data-role="assistant"]').filter({ hasText: '看这里' })
    await turn.waitFor()
    assert.equal(await turn.locator(`a[href="${leak}"]`).textContent(), 's')
    assert.equal(await turn.locator('img').count(), 1, 'only the data: picture is an image')
    // The picture an injected element would fetch is refused by the policy as well.
    await page.evaluate((src) => {
      const img = document.createElement('img')
      img.src = src
      document.body.appendChild(img)
    }, `${remote.origin}/injected-img`)
    await page.waitForFunction(() => window.__violations.some((v) => v.startsWith('img-src')))
    assert.deepEqual(requests, [])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('refuses a remote script inserted into the page', async () => {
    const page = await openApp()
    await page.evaluate((src) => {
      const script = document.createElement('script')
      script.src = src
      document.head.appendChild(script)
      const inline = document.createElement('script')
      inline.textContent = 'window.__inlineRan = 1'
      document.head.appendChild(inline)
    }, `${remote.origin}/evil.js`)
    await page.waitForFunction(() => window.__violations.filter((v) => v.startsWith('script-src')).length >= 2)
    assert.equal(await page.evaluate(() => window.__remoteScriptRan ?? window.__inlineRan ?? null), null)
    assert.deepEqual(requests, [])
    await page.close()
  })

  it('lets the app run its own screens without a single refusal', async () => {
    const page = await openApp()
    for (const screen of ['inbox', 'pelchat', 'log', 'outbox', 'settings']) {
      await page.click(`[data-nav="${screen}"]`)
      await page.locator(`main[data-active-screen="${screen}"]`).waitFor()
    }
    assert.deepEqual(await violations(page), [])
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
