// Shared pieces of the browser tests: a static server over the built page and a Chromium launch.
import { createServer } from 'node:http'
import { readFile, mkdtemp, rm } from 'node:fs/promises'
import { existsSync, mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { after, before } from 'node:test'

export const DIST = resolve(process.env.PELLORA_UI_DIST ?? fileURLToPath(new URL('../../dist', import.meta.url)))
export const SHOTS = resolve(fileURLToPath(new URL('../../test-results', import.meta.url)))

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.map': 'application/json',
}

export async function serveDist() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`built page missing: run the build first (${DIST})`)
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path))
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) }
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function chromiumPath() {
  const path = process.env.PELLORA_CHROMIUM ?? '/usr/bin/chromium'
  if (!existsSync(path)) throw new Error(`Chromium not found at ${path}: install the Debian package chromium`)
  return path
}

const PAGE_OPTIONS = { viewport: { width: 1320, height: 840 }, locale: 'zh-CN' }

export async function launch() {
  const profile = await mkdtemp(join(tmpdir(), 'pellora-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    ...PAGE_OPTIONS,
  })
  return {
    context,
    newPage: () => context.newPage(),
    close: async () => {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// A browser whose every page has a context of its own (storage, cache, cookies), closed with the page, so
// that tests of one file may run side by side.
export async function launchIsolated() {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS })
  return {
    newPage: async () => {
      const context = await browser.newContext(PAGE_OPTIONS)
      const page = await context.newPage()
      page.once('close', () => context.close().catch(() => {}))
      return page
    },
    close: () => browser.close(),
  }
}

/**
 * Registers a test file's static server and browser (started before its tests, closed after them) and
 * gives `open(path, ...inits)`, which opens a page with its own device storage and collects page errors
 * in `page.errors`. `clearEachLoad` empties the storage on every load rather than once per page;
 * `skipOnboarding` marks the first run as done; `isolated` gives every page a browser context of its own,
 * for tests that run concurrently. Init scripts also run in sandboxed mail frames, which
 * have no storage, so the storage step runs in the top frame only. `ready(suite)` runs once the browser is up.
 */
export function browserSuite({ shots = SHOTS, clearEachLoad = false, skipOnboarding = false, isolated = false, ready } = {}) {
  const suite = { server: null, browser: null, shots }
  before(async () => {
    suite.server = await serveDist()
    suite.browser = await (isolated ? launchIsolated() : launch())
    mkdirSync(shots, { recursive: true })
    if (ready) await ready(suite)
  })
  after(async () => {
    await suite.browser?.close()
    await suite.server?.close()
  })
  suite.open = async (path, ...inits) => {
    const page = await suite.browser.newPage()
    await page.addInitScript(
      ([eachLoad, skip]) => {
        if (window.top !== window) return
        if (eachLoad || !sessionStorage.getItem('pellora-test-fresh')) {
          localStorage.clear()
          sessionStorage.setItem('pellora-test-fresh', '1')
        }
        if (skip) localStorage.setItem('pellora:first-run-completed', '1')
      },
      [clearEachLoad, skipOnboarding],
    )
    for (const init of inits) if (init) await page.addInitScript(init)
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    // the shell fixes the bubble window at 380 px wide
    if (path.includes('bubble.html')) await page.setViewportSize({ width: 380, height: 560 })
    await page.goto(`${suite.server.url}${path}`)
    page.errors = errors
    return page
  }
  return suite
}

// Picks `value` ("YYYY-MM-DD", or "YYYY-MM-DDTHH:MM" for a field with a time) in the page's own calendar of
// the date field `field` (a locator of the field), stepping months from the one it opens on.
/** Waits for two animation frames: what the page does for a change has been drawn. */
export const frames = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))))

export async function pickInCalendar(page, field, value) {
  const [date, time] = value.split('T')
  const [year, month] = date.split('-').map(Number)
  await field.getByTestId('date-field-value').click()
  const calendar = field.getByTestId('date-calendar')
  for (let i = 0; i < 240; i++) {
    const m = /^(\d+)年(\d+)月$/.exec((await calendar.getByTestId('calendar-title').textContent()).trim())
    const shown = Number(m[1]) * 12 + Number(m[2])
    if (shown === year * 12 + month) break
    await calendar.getByTestId(shown > year * 12 + month ? 'calendar-prev' : 'calendar-next').click()
  }
  await calendar.locator(`[data-date="${date}"]`).click()
  if (time === undefined) return
  const [hour, minute] = time.split(':')
  await calendar.getByTestId('calendar-hour').selectOption(hour)
  await calendar.getByTestId('calendar-minute').selectOption(minute)
  await calendar.getByTestId('calendar-done').click()
}
