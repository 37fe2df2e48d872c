// What the mail screens' browser tests share: a fake desktop shell over a snapshot and a table of command
// handlers, the store search the inbox waits for, and where their screenshots go.
import { join } from 'node:path'
import { SHOTS } from './support.mjs'

export const MAIL_SHOTS = process.env.PELLORA_SHOTS_DIR ?? SHOTS

export const shot = (page, name) => page.screenshot({ path: join(MAIL_SHOTS, `${name}.png`) })
export const rowsShown = (page, testid) => page.getByTestId(testid).getAttribute('data-rows').then(Number)

/**
 * A shell whose commands run `handlers` (a function source taking the page's state object, which the
 * test reads as `window.__state`, and returning a table of command functions); a function that throws a
 * string fails the command. `window.__shellEmit(event, payload)` pushes an event as the shell does;
 * `firstRunDone` marks the first-run guide as seen.
 */
export function shell(snapshot, handlers, { firstRunDone = false } = {}) {
  return `(() => {
    if (window.top !== window) return;
    if (${firstRunDone}) localStorage.setItem('pellora:first-run-completed', '1');
    const state = { snapshot: ${JSON.stringify(snapshot)} };
    const table = (${handlers})(state);
    window.__state = state;
    window.__shell = { calls: [] };
    window.__shellEmit = (event, payload) => window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event, payload } }));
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
export const searched = (page, text) =>
  page.waitForFunction((t) => {
    const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app').decisionSearch
    return s !== null && s.search === t && !s.loading
  }, text)

// cmd_list_decision_page as the shell answers it, over the rows of the page's snapshot.
export const DECISION_PAGE = `(args, state) => {
  const q = args.query
  const phrase = (q.search ?? '').trim().toLowerCase()
  const rows = state.snapshot.decisions.filter((r) =>
    (q.filter === 'all' || (q.filter === 'inbox' ? r.rule === 'allow' || (r.rule === 'protect' && r.verdict !== 'low') : r.rule === q.filter)) &&
    (!q.mailboxId || r.mailboxId === q.mailboxId) &&
    (phrase === '' || [r.subject, r.from, r.preview ?? '', r.aiSummary ?? ''].some((f) => f.toLowerCase().includes(phrase))))
  const limit = q.limit || 100
  return { total: rows.length, rows: rows.slice(q.offset, q.offset + limit), limit, offset: q.offset }
}`

export const calls = (page, cmd) => page.evaluate((c) => window.__shell.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd)

export function row(base, overrides) {
  return { ...base, ...overrides }
}
