// The document of the isolated frame that shows an HTML mail. The mail's markup goes in unchanged but for
// the parts that connect before the user allowed remote content and the targets of its links (below);
// isolation rests on the frame's sandbox (no scripts, no forms, no popups, no top navigation), this
// content policy and the referrer policy. A link the user clicks navigates the frame; the shell refuses
// that navigation and hands the address to the page, which opens it in the system browser.
//
// The frame is not a srcdoc frame: one of those takes on the app page's own content policy, under which
// no remote picture could ever load. It loads the app's empty MAIL_FRAME_PAGE, a document with a policy
// of its own, and the page writes the mail's document into it; the sandbox keeps the frame's origin for
// that alone (allow-same-origin without allow-scripts).

const RESET =
  'html,body{margin:0;padding:0;background:#fff;color:#1a1814;}' +
  'body{font-family:-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif;font-size:13px;line-height:1.6;padding:14px 16px;word-break:break-word;overflow-wrap:anywhere;}' +
  'img{max-width:100%;height:auto;}' +
  'table{max-width:100%;}' +
  'a{color:#0b66d8;}'

export function mailFramePolicy(allowRemoteImages: boolean): string {
  const img = allowRemoteImages ? 'img-src data: https: http: cid:' : 'img-src data: cid:'
  return `default-src 'none'; style-src 'unsafe-inline' data:; ${img}; font-src data:; media-src data:;`
}

// Elements a browser acts on beyond the content policy: a link element of any relation (a preconnect or
// DNS prefetch reaches the sender's host, and so tells that the mail was opened, whatever the policy
// says), a meta element that works as a header (a refresh navigates the frame; a Link header is one more
// hint). They go before the mail is shown, whether remote pictures are allowed or not; so does a link's
// ping, a request to a further host on a click.
//
// A frame inside the mail (`srcdoc`) is a document of its own, under the mail frame's policy and sandbox:
// its text gets the same treatment, however deep frames are nested; past MAX_FRAME_DEPTH a frame stays
// empty.
//
// A link's `target` (and a `<base target>`) goes too: the sandbox allows no pop-up and no navigation of
// the page, so a link aimed at a new window or the top would be dropped without a word. Without a target
// the click navigates the mail's own frame, which the window shell turns into the system browser.
const CONNECTING = 'link, meta[http-equiv]'
const TARGETED = 'a[target], area[target], base[target], form[target]'
const MAX_FRAME_DEPTH = 4
const HEAD = '<!doctype html><html><head></head><body>'

function parseMailBody(html: string): HTMLElement {
  return new DOMParser().parseFromString(HEAD + html, 'text/html').body
}

type Cleaned = Map<string, string>

/** Fixes what is found in one parsed body; true when anything had to change. */
function cleanBody(body: HTMLElement, depth: number, cleaned: Cleaned): boolean {
  let changed = false
  for (const el of body.querySelectorAll(CONNECTING)) {
    el.remove()
    changed = true
  }
  for (const el of body.querySelectorAll('[ping]')) {
    el.removeAttribute('ping')
    changed = true
  }
  for (const el of body.querySelectorAll(TARGETED)) {
    el.removeAttribute('target')
    changed = true
  }
  for (const el of body.querySelectorAll('[srcdoc]')) {
    const inner = el.getAttribute('srcdoc') ?? ''
    if (depth >= MAX_FRAME_DEPTH) {
      el.removeAttribute('srcdoc')
      changed = true
      continue
    }
    const clean = cleanMarkup(inner, depth + 1, cleaned)
    if (clean !== inner) {
      el.setAttribute('srcdoc', clean)
      changed = true
    }
  }
  return changed
}

/**
 * Markup without the parts that connect on their own. It is parsed as the frame will parse it (in the
 * body of a standards-mode document without scripts; a srcdoc document is always in standards mode) and
 * written back; the result is parsed again until nothing is left to change, so that markup which reads
 * differently the second time cannot bring a removed part back. Markup that never settles shows as its
 * text. `cleaned` remembers each frame text already done, so nested frames cost their size once.
 */
function cleanMarkup(html: string, depth: number, cleaned: Cleaned): string {
  const known = cleaned.get(html)
  if (known !== undefined) return known
  let text = html
  let settled = false
  for (let pass = 0; pass < 5 && !settled; pass++) {
    const body = parseMailBody(text)
    if (!cleanBody(body, depth, cleaned)) settled = true
    else text = body.innerHTML
  }
  if (!settled) {
    const holder = document.createElement('div')
    holder.textContent = parseMailBody(text).textContent ?? ''
    text = holder.innerHTML
  }
  cleaned.set(html, text)
  cleaned.set(text, text)
  return text
}

export function withoutConnectingElements(html: string): string {
  return cleanMarkup(html, 0, new Map())
}

export function mailFrameDocument(html: string, allowRemoteImages: boolean): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${mailFramePolicy(allowRemoteImages)}">` +
    `<style>${RESET}</style></head><body>${withoutConnectingElements(html)}</body></html>`
  )
}

export const MAIL_FRAME_PAGE = 'mail-frame.html'
export const MAIL_FRAME_SANDBOX = 'allow-same-origin'

/** Writes the mail's document into a freshly loaded mail frame, once; false when it cannot. */
export function fillMailFrame(frame: HTMLIFrameElement, html: string, allowRemoteImages: boolean): boolean {
  const doc = frame.contentDocument
  if (!doc || frame.dataset.filled === '1') return false
  frame.dataset.filled = '1'
  doc.open()
  doc.write(mailFrameDocument(html, allowRemoteImages))
  doc.close()
  return true
}

export const BODY_CACHE_START = '2026-05-15T00:00:00Z'

/** Why a mail shows no body: synced before bodies were kept, a headers-only mailbox, or none. */
export function emptyBodyText(createdAt: string | null | undefined, bodyCachePolicy: string | null | undefined): string {
  const created = createdAt ? Date.parse(createdAt) : NaN
  if (Number.isFinite(created) && created < Date.parse(BODY_CACHE_START)) return '此邮件在更早版本同步，尚未缓存正文。可在邮箱设置中重新拉取。'
  if (bodyCachePolicy === 'store_headers_only') return '该邮箱启用了高隐私模式，仅缓存邮件头。'
  return '邮件正文为空。'
}
