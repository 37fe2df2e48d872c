// Browser benchmark of the built page (run by hand after a build; the tests never run it):
//   node bench/browser.bench.mjs [--mails 10000] [--action-mails 100000] [--runs 5]
// Chromium (Debian's) opens the page behind a fake desktop shell that answers `cmd_snapshot` with a
// generated snapshot of N mails (tests/e2e/generated.mjs), then times, from the user's action to the
// next painted frame: hydration, the first paint of the inbox, scrolling to its end, a search, switching
// to each screen and opening a mail; and, at the larger size, a click on an action that changes one
// mail (a to-do's tick) up to its painted result, which includes the re-read of the whole snapshot.
// Each figure is the median of the runs, wall time and the page's main-thread busy time (CPU time of
// the renderer's main thread, from the DevTools metrics), so a loaded machine can be told apart.
import os from 'node:os'
import { serveDist, launch, DIST } from '../tests/e2e/support.mjs'
import { fakeShellScript } from '../tests/e2e/fakeShell.mjs'
import { generatedSnapshot } from '../tests/e2e/generated.mjs'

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

async function openShell(context, url, snapshot, answers = {}) {
  const page = await context.newPage()
  await page.addInitScript(() => {
    if (window.top !== window) return
    localStorage.clear()
    localStorage.setItem('pellora:first-run-completed', '1')
  })
  await page.addInitScript(fakeShellScript({ answers: { cmd_snapshot: snapshot, cmd_list_chat_sessions: [], cmd_list_chat_turns: [], ...answers } }))
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  await page.goto(`${url}/index.html`)
  await page.waitForFunction(() => document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.get('app').snapshot, null, { timeout: 120_000 })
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
    await new Function(`return (${body})()`)()
    await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)))
    return performance.now() - t0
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
      document.querySelector('[data-nav="sentinel"]').click()
      await wait(() => document.querySelector('main[data-active-screen="sentinel"]'))
      await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)))
      const t = performance.now()
      document.querySelector('[data-nav="inbox"]').click()
      await wait(() => document.querySelector('[data-testid="decision-row"]'))
      return t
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
      input.dispatchEvent(new Event('input'))
      await wait(() => { const r = document.querySelector('[data-testid="inbox-rows"]'); return r && Number(r.dataset.rows) < 1000 && r.querySelector('[data-testid="decision-row"]')?.textContent.includes(input.value) })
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
    const base = await demoBase(browser.context, server.url)

    console.log(`\n-- ${MAILS} mails`)
    const snapshot = generatedSnapshot(base, MAILS)
    const t0 = Date.now()
    const { page, cdp } = await openShell(browser.context, server.url, snapshot)
    console.log(`${'start-up to hydrated (page load)'.padEnd(34)} ${String(Date.now() - t0).padStart(9)} ms wall`)
    await page.setViewportSize({ width: 1320, height: 840 })
    const s = steps()
    const results = {}
    const run = async (name, body, before) => {
      results[name] = []
      for (let i = 0; i < RUNS; i++) {
        if (before) await before()
        results[name].push(await timed(page, cdp, body))
      }
      line(name, results[name])
    }
    await run('hydration (snapshot re-read)', s.hydration)
    await run('first paint of the inbox', s['first paint of the inbox'])
    await run('scroll to the end', s['scroll to the end'], () => page.evaluate(() => (document.querySelector('main .screen__body').scrollTop = 0)))
    await page.click('[data-testid="inbox-search-toggle"]')
    await run('search', s.search)
    await page.fill('[data-testid="inbox-search"]', '')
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

    console.log(`\n-- ${ACTION_MAILS} mails: an action that changes one mail (a to-do of the selected mail ticked), click to painted result`)
    const big = generatedSnapshot(base, ACTION_MAILS)
    const todo = { id: 'mem_bench_todo', text: '周五前确认计划', from: '周启明', due: '周五', priority: 'high', done: false }
    big.decisions[0] = { ...big.decisions[0], aiTodos: [todo] }
    const after = { ...big, decisions: [{ ...big.decisions[0], aiTodos: [{ ...todo, done: true }] }, ...big.decisions.slice(1)] }
    const t1 = Date.now()
    const shell = await openShell(browser.context, server.url, big)
    console.log(`${'start-up to hydrated (page load)'.padEnd(34)} ${String(Date.now() - t1).padStart(9)} ms wall`)
    await shell.page.click('[data-nav="inbox"]')
    await shell.page.locator('.todo input[type="checkbox"]').first().waitFor()
    await shell.page.evaluate((a) => { window.__afterToggle = a }, after)
    // From the click on, the shell answers the re-read with the changed mail.
    await shell.page.evaluate(() => {
      const h = window.webkit.messageHandlers.pellora
      const original = h.postMessage
      h.postMessage = (m) => (m.cmd === 'cmd_snapshot' && window.__toggled ? Promise.resolve(JSON.parse(JSON.stringify(window.__afterToggle))) : original(m))
    })
    const runs = []
    for (let i = 0; i < RUNS; i++) {
      await shell.page.evaluate(() => { window.__toggled = false })
      runs.push(
        await timed(shell.page, shell.cdp, `async () => {
          const wait = ${until}
          window.__toggled = true
          document.querySelector('.todo input[type="checkbox"]').click()
          await wait(() => document.querySelector('[data-testid="toast"]')?.textContent.includes('待办状态已更新'))
        }`),
      )
      await shell.page.evaluate(() => document.querySelector('[data-testid="toast"]')?.click())
    }
    line('tick a to-do (one mail changes)', runs)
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
