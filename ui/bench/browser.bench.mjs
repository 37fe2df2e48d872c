// Browser benchmark of the built page (run by hand after a build; the tests never run it):
//   node bench/browser.bench.mjs [--mails 10000] [--action-mails 100000] [--runs 5]
// Chromium (Debian's) opens the page behind a fake desktop shell that answers as the real one does:
// `cmd_snapshot` with the bounded snapshot of a generated mailbox of N mails (tests/e2e/generated.mjs:
// the newest 1,000 rows and the total), `cmd_list_decision_page` and `cmd_get_decision` over every
// mail. It times, from the user's action to the next painted frame: hydration, the first paint of the
// inbox, scrolling to its end, a search, switching to each screen and opening a mail. Then, in the demo
// shell (`?mock=1&mails=N`) at the larger size, a click on an action that changes one mail (handing an
// unprocessed mail to the AI) up to its painted result, which includes the re-read of that row and of
// the bounded snapshot.
// Each figure is the median of the runs, wall time and the page's main-thread busy time (CPU time of
// the renderer's main thread, from the DevTools metrics), so a loaded machine can be told apart.
import os from 'node:os'
import { readFile } from 'node:fs/promises'
import { fileURLToPath } from 'node:url'
import { serveDist, launch, DIST } from '../tests/e2e/support.mjs'

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const MAILS = arg('mails', 10_000)
const ACTION_MAILS = arg('action-mails', 100_000)
const RUNS = arg('runs', 5)
const GOAL_MS = 100
const SCREENS = ['pelchat', 'sentinel', 'dashboard', 'log', 'inbox', 'outbox', 'accounts', 'rules', 'memory', 'notify', 'audit', 'settings']

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

/** The demo mode's own snapshot, as the base of the generated one. */
async function demoBase(context, url) {
  const page = await context.newPage()
  await page.goto(`${url}/index.html?mock=1`)
  await page.waitForFunction(() => document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.get('app').snapshot)
  const snap = await page.evaluate(() => JSON.parse(JSON.stringify(document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').snapshot)))
  await page.close()
  return snap
}

// The generator, served to the page from its own origin (the page's content policy allows scripts from
// the app only): a mailbox of 100,000 mails is built in the page rather than sent into it as one script.
const GENERATOR = fileURLToPath(new URL('../tests/e2e/generated.mjs', import.meta.url))
const GENERATOR_PATH = '/__bench/generated.mjs'
async function serveGenerator(context) {
  const body = await readFile(GENERATOR)
  await context.route(`**${GENERATOR_PATH}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body }))
}

/**
 * The desktop shell as the page sees it: `cmd_snapshot` answers a freshly parsed copy of the bounded
 * snapshot generated in the page (the shell's reply is parsed in the page; writing it is the shell's
 * work), the page and row reads answer from every generated mail. Other commands answer null.
 */
function benchShell(base, mails) {
  return `(() => {
    if (window.top !== window) return;
    localStorage.clear();
    localStorage.setItem('pellora:first-run-completed', '1');
    let built = null;
    const mailbox = async () => {
      if (!built) {
        const { generatedMailbox, generatedPage } = await import(${JSON.stringify(GENERATOR_PATH)});
        built = { ...generatedMailbox(${JSON.stringify(base)}, ${mails}), page: generatedPage };
        // The shell writes its replies (in its own process); the page parses them on every read. The
        // rows are written here once, so a read costs the page its parse only.
        built.snapshotText = JSON.stringify(built.snapshot);
        built.rowText = new Map(built.rows.map((r) => [r, JSON.stringify(r)]));
      }
      return built;
    };
    const pageReply = (box, p) =>
      JSON.parse(\`{"total":\${p.total},"limit":\${p.limit},"offset":\${p.offset},"rows":[\${p.rows.map((r) => box.rowText.get(r)).join(',')}]}\`);
    const answers = { cmd_list_chat_sessions: [], cmd_list_chat_turns: [] };
    window.__shell = { calls: [] };
    window.webkit = { messageHandlers: {
      pellora: { postMessage: async (m) => {
        window.__shell.calls.push(m.cmd);
        const box = await mailbox();
        if (m.cmd === 'cmd_snapshot') return JSON.parse(box.snapshotText);
        if (m.cmd === 'cmd_list_decision_page') {
          window.__shell.pageReadAt = performance.now();
          return pageReply(box, box.page(box.rows, m.args?.query ?? {}));
        }
        if (m.cmd === 'cmd_get_decision') {
          const row = box.rows.find((r) => r.id === m.args?.id);
          return row ? JSON.parse(box.rowText.get(row)) : null;
        }
        return m.cmd in answers ? answers[m.cmd] : null;
      } },
      pellora_window: { postMessage: async () => null },
    } };
  })();`
}

async function openShell(context, url, script, path = '/index.html') {
  const page = await context.newPage()
  if (script) await page.addInitScript(script)
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  await page.goto(`${url}${path}`, { timeout: 300_000 })
  await page.waitForFunction(() => document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.get('app').snapshot, null, { timeout: 300_000 })
  await page.waitForFunction(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(true)))))
  return { page, cdp }
}

async function busyMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics')
  return metrics.find((m) => m.name === 'TaskDuration').value * 1000
}

/** Runs `act` in the page (it returns when its result is in the DOM) and waits for the next painted frame. */
async function timed(page, cdp, act) {
  const busy0 = await busyMs(cdp)
  const wall = await page.evaluate(async (body) => {
    const t0 = performance.now()
    // A step may return when its timed part started (after what it set up first).
    const started = await new Function(`return (${body})()`)()
    await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)))
    return performance.now() - (typeof started === 'number' ? started : t0)
  }, act.toString())
  return { wall, busy: (await busyMs(cdp)) - busy0 }
}

// Page-side steps: each resolves once its result is in the DOM.
const inPage = {
  store: () => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app'),
}
const until = `async (test) => { for (let i = 0; i < 2000 && !test(); i++) await new Promise((ok) => setTimeout(ok, 0)); if (!test()) throw new Error('timed out') }`

function steps() {
  return {
    hydration: `async () => { const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app'); await s.hydrate() }`,
    'first paint of the inbox': `async () => {
      const wait = ${until}
      document.querySelector('[data-nav="inbox"]').click()
      await wait(() => document.querySelector('[data-testid="decision-row"]'))
    }`,
    'scroll to the end': `async () => {
      const wait = ${until}
      const s = document.querySelector('main .screen__body')
      s.scrollTop = s.scrollHeight
      const rows = document.querySelector('[data-testid="inbox-rows"]')
      await wait(() => { const all = rows.querySelectorAll('[data-testid="decision-row"]'); return all.length && all[all.length - 1].closest('[data-index]').dataset.index === String(Number(rows.dataset.rows) - 1) })
    }`,
    search: `async () => {
      const wait = ${until}
      const input = document.querySelector('[data-testid="inbox-search"]')
      input.value = input.value === '#77' ? '#78' : '#77'
      const asked = window.__shell.pageReadAt
      input.dispatchEvent(new Event('input'))
      await wait(() => { const r = document.querySelector('[data-testid="inbox-rows"]'); return r && Number(r.dataset.rows) < 1000 && r.querySelector('[data-testid="decision-row"]')?.textContent.includes(input.value) })
      // timed from the read the search sends once typing pauses (the inbox waits for a pause first)
      return window.__shell.pageReadAt !== asked ? window.__shell.pageReadAt : undefined
    }`,
    'open a mail': `async () => {
      const wait = ${until}
      const row = document.querySelectorAll('[data-testid="decision-row"]')[2]
      row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
      await wait(() => document.querySelector('[data-testid="mail-preview"]'))
    }`,
  }
}

const screenStep = (id) => `async () => {
  const wait = ${until}
  document.querySelector('[data-nav="${id}"]').click()
  await wait(() => document.querySelector('main[data-active-screen="${id}"]'))
}`

function line(name, runs) {
  const wall = median(runs.map((r) => r.wall))
  const busy = median(runs.map((r) => r.busy))
  const mark = wall < GOAL_MS ? 'ok' : 'over'
  console.log(`${name.padEnd(34)} ${wall.toFixed(1).padStart(9)} ms wall ${busy.toFixed(1).padStart(9)} ms main-thread  ${mark}`)
}

async function main() {
  console.log(`Pellora browser benchmark: ${DIST}`)
  console.log(`${os.cpus().length} cores (${os.cpus()[0]?.model ?? 'unknown'}), load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${RUNS} runs, median; goal < ${GOAL_MS} ms`)
  const server = await serveDist()
  const browser = await launch()
  try {
    await serveGenerator(browser.context)
    const base = await demoBase(browser.context, server.url)

    console.log(`\n-- ${MAILS} mails`)
    const t0 = Date.now()
    const { page, cdp } = await openShell(browser.context, server.url, benchShell(base, MAILS))
    console.log(`${'start-up to hydrated (page load)'.padEnd(34)} ${String(Date.now() - t0).padStart(9)} ms wall`)
    await page.setViewportSize({ width: 1320, height: 840 })
    const s = steps()
    const run = async (name, body, before) => {
      const runs = []
      for (let i = 0; i < RUNS; i++) {
        if (before) await before()
        runs.push(await timed(page, cdp, body))
      }
      line(name, runs)
    }
    await run('hydration (snapshot re-read)', s.hydration)
    const away = async () => {
      await page.click('[data-nav="sentinel"]')
      await page.locator('main[data-active-screen="sentinel"]').waitFor()
    }
    await run('first paint of the inbox', s['first paint of the inbox'], away)
    // The inbox's end: past the snapshot's window the rows come from the store by page ("加载更多").
    await run('scroll to the end', s['scroll to the end'], () => page.evaluate(() => (document.querySelector('main .screen__body').scrollTop = 0)))
    await page.click('[data-testid="inbox-search-toggle"]')
    await run('search (after the typing pause)', s.search)
    await page.fill('[data-testid="inbox-search"]', '')
    await page.locator('[data-testid="inbox-rows"][data-rows="1000"]').waitFor()
    await run('open a mail', s['open a mail'], async () => {
      if (await page.locator('[data-testid="preview-close"]').count()) await page.click('[data-testid="preview-close"]')
    })
    if (await page.locator('[data-testid="preview-close"]').count()) await page.click('[data-testid="preview-close"]')
    for (const id of SCREENS) {
      await run(`switch to ${id}`, screenStep(id), async () => {
        await page.click(`[data-nav="${id === 'sentinel' ? 'inbox' : 'sentinel'}"]`)
        await page.locator(`main[data-active-screen="${id === 'sentinel' ? 'inbox' : 'sentinel'}"]`).waitFor()
      })
    }
    await page.close()

    console.log(`\n-- ${ACTION_MAILS} mails in the demo shell: an action that changes one mail (an unprocessed mail handed to the AI), click to painted result`)
    const t1 = Date.now()
    const shell = await openShell(browser.context, server.url, null, `/index.html?mock=1&mails=${ACTION_MAILS}`)
    console.log(`${'start-up to hydrated (page load)'.padEnd(34)} ${String(Date.now() - t1).padStart(9)} ms wall`)
    await shell.page.click('[data-nav="inbox"]')
    await shell.page.locator('[data-testid="decision-row"]').first().waitFor()
    const runs = []
    // Every fourth demo mail is unprocessed; each run takes the next one that is in the inbox.
    const unprocessed = Array.from({ length: 200 }, (_, k) => 4 * (k + 1)).filter((k) => [0, 1, 4].includes(k % 5))
    for (let i = 0; i < RUNS; i++) {
      const id = `event_demo_${unprocessed[i]}`
      await shell.page.evaluate((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').setSelected(id), id)
      await shell.page.locator('.organise').waitFor()
      runs.push(
        await timed(shell.page, shell.cdp, `async () => {
          const wait = ${until}
          document.querySelector('.organise').click()
          await wait(() => document.querySelector('[data-testid="drawer-processing"]') && document.querySelector('[data-testid="toast"]')?.textContent.includes('邮件已交由 AI 处理'))
        }`),
      )
      await shell.page.evaluate(() => document.querySelector('[data-testid="toast"]')?.click())
    }
    line('hand one mail to the AI', runs)
    await shell.page.close()
  } finally {
    await browser.close()
    await server.close()
  }
}

main().catch((error) => {
  console.error(error)
  process.exit(1)
})
