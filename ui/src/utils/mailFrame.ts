// The document of the isolated frame that shows an HTML mail. The mail's markup goes in unchanged but for
// the elements that connect before the user allowed remote content (below); isolation rests on the
// frame's sandbox (no scripts, no forms, no popups, no top navigation), this content policy and the
// referrer policy. A link the user clicks navigates the frame, which the shell turns into the system
// browser opening it.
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
const CONNECTING = 'link, meta[http-equiv]'
const HEAD = '<!doctype html><html><head></head><body>'

function parseMailBody(html: string): HTMLElement {
  return new DOMParser().parseFromString(HEAD + html, 'text/html').body
}

function connectingParts(body: HTMLElement): Element[] {
  return [...body.querySelectorAll(CONNECTING), ...body.querySelectorAll('[ping]')]
}

/**
 * The mail's markup without the elements that connect on their own. It is parsed as the frame will
 * parse it (in the body of a standards-mode document without scripts) and written back; the result is
 * parsed again until nothing is left to remove, so that markup which reads differently the second time
 * cannot bring a removed element back. Markup that never settles shows as its text.
 */
export function withoutConnectingElements(html: string): string {
  let text = html
  for (let pass = 0; pass < 4; pass++) {
    const body = parseMailBody(text)
    const found = connectingParts(body)
    if (found.length === 0) return text
    for (const el of found) {
      if (el.matches(CONNECTING)) el.remove()
      else el.removeAttribute('ping')
    }
    text = body.innerHTML
  }
  const body = parseMailBody(text)
  if (connectingParts(body).length === 0) return text
  const holder = document.createElement('div')
  holder.textContent = body.textContent ?? ''
  return holder.innerHTML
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
