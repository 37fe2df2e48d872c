// The desktop shell as the page sees it, injected before any page script runs: it records every
// command and window call and answers commands from a small table; tests push events through it.
export function fakeShellScript({ answers = {}, failing = {} } = {}) {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    const failing = ${JSON.stringify(failing)};
    window.__shell = { calls: [], windowOps: [] };
    window.webkit = { messageHandlers: {
      pellora: { postMessage: async (message) => {
        window.__shell.calls.push(JSON.parse(JSON.stringify(message)));
        if (message.cmd in failing) throw failing[message.cmd];
        return message.cmd in answers ? JSON.parse(JSON.stringify(answers[message.cmd])) : null;
      } },
      pellora_window: { postMessage: async (message) => { window.__shell.windowOps.push(message.op); return null; } },
    } };
    window.__shellEmit = (event, payload) =>
      window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event, payload } }));
  })();`
}

export const calls = (page) => page.evaluate(() => window.__shell.calls)
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__shellEmit(e, p), [event, payload])

/** The main window's store, read through the mounted application. */
export const storeState = (page, pick) =>
  page.evaluate((body) => {
    const app = document.querySelector('#app').__vue_app__
    const store = app.config.globalProperties.$pinia._s.get('app')
    return new Function('store', `return (${body})(store)`)(store)
  }, pick.toString())

/** The demo mode's snapshot, read from a page opened with `open` (a browser suite's) and closed again. */
export async function demoSnapshot(open) {
  const page = await open('/index.html?mock=1')
  await page.getByTestId('window-title').filter({ hasText: 'lin.demo' }).waitFor()
  const snapshot = await storeState(page, (s) => JSON.parse(JSON.stringify(s.snapshot)))
  await page.close()
  return snapshot
}

/** `demoSnapshot` read once, on the first call of the function it returns; every call gets its own copy. */
export function sharedDemoSnapshot(open) {
  let read = null
  return async () => structuredClone(await (read ??= demoSnapshot(open)))
}
