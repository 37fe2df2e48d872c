// The document of the isolated frame that shows an HTML mail. The mail's markup is cleaned by an
// allowlist (DOMPurify, set up for mail below): what it does not know goes, whatever new way of
// connecting a sender finds next. Of our own there is only what the cleaner cannot know: whether the
// user allowed remote pictures for this mail (the content policy) and which addresses an element may
// keep. Isolation rests on the cleaning, the frame's sandbox (no scripts, no forms, no popups, no top
// navigation), this content policy and the referrer policy. A link the user clicks navigates the frame;
// the shell refuses that navigation and hands the address to the page, which opens it in the system
// browser.
//
// The frame is not a srcdoc frame: one of those takes on the app page's own content policy, under which
// no remote picture could ever load. It loads the app's empty MAIL_FRAME_PAGE, a document with a policy
// of its own, and the page writes the mail's document into it; the sandbox keeps the frame's origin for
// that alone (allow-same-origin without allow-scripts).
import createDOMPurify, { type Config, type DOMPurify } from 'dompurify'

const RESET =
  'html,body{margin:0;padding:0;background:#fff;color:#1a1814;}' +
  'body{font-family:-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif;font-size:13px;line-height:1.6;padding:14px 16px;word-break:break-word;overflow-wrap:anywhere;}' +
  'img{max-width:100%;height:auto;}' +
  'table{max-width:100%;}' +
  'a{color:#0b66d8;}' +
  // the page's own scrollbar (styles/base.css), not WebKit's overlay one, which fades out over seconds of frames
  '::-webkit-scrollbar{width:8px;height:8px;}::-webkit-scrollbar-thumb{background:#d6cbb3;border-radius:4px;}' +
  '::-webkit-scrollbar-track{background:transparent;}'

export function mailFramePolicy(allowRemoteImages: boolean): string {
  const img = allowRemoteImages ? 'img-src data: https: http: cid:' : 'img-src data: cid:'
  return `default-src 'none'; style-src 'unsafe-inline' data:; ${img}; font-src data:; media-src data:;`
}

// HTML only (no SVG or MathML, whose links and resources are a world of their own), and of that no
// frame, form, media or template (a template with `shadowrootmode` becomes a shadow tree as the frame
// is written, one the cleaner's own parse never sees): they go with everything inside them. No
// attribute that makes a frame, a shadow tree, a ping or a request of its own survives either; `target`
// goes because the sandbox allows no pop-up and no navigation of the page, so a link aimed at a new
// window or the top would be dropped without a word: without it the click navigates the mail's own
// frame, which the window shell turns into the system browser.
const GONE_WITH_CONTENT = ['template', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'noscript', 'noembed', 'noframes', 'script', 'form', 'select', 'textarea', 'datalist', 'audio', 'video', 'canvas', 'portal', 'fencedframe']
const MAIL_CONFIG: Config = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [...GONE_WITH_CONTENT, 'link', 'meta', 'base', 'input', 'button', 'option', 'optgroup', 'output', 'source', 'track', 'picture', 'slot', 'shadow', 'content', 'element', 'decorator', 'dialog', 'search'],
  ADD_FORBID_CONTENTS: GONE_WITH_CONTENT,
  FORBID_ATTR: [
    'srcdoc', 'shadowroot', 'shadowrootmode', 'shadowrootdelegatesfocus', 'shadowrootclonable', 'shadowrootserializable',
    'shadowrootcustomelementregistry', 'ping', 'target', 'srcset', 'sizes', 'poster', 'action', 'formaction', 'integrity',
    'crossorigin', 'popover', 'popovertarget', 'popovertargetaction', 'command', 'commandfor', 'download', 'attributionsrc',
  ],
}

// Where an address may stay: a link's target (web, mail or a place in the mail itself), and a picture's
// source or a background, which load only under the frame's policy (data: and cid: always, the web after
// consent). Any other address goes.
const LINK_URL = /^(?:https?:|mailto:|#)/i
const IMAGE_URL = /^(?:https?:|cid:|data:image\/)/i
const URL_ATTRS = ['href', 'src', 'background', 'xlink:href', 'cite', 'longdesc', 'lowsrc', 'dynsrc', 'data', 'codebase', 'manifest', 'profile']

function keptUrl(tag: string, attr: string, value: string): boolean {
  const url = value.trim()
  if (attr === 'href') return (tag === 'a' || tag === 'area') && LINK_URL.test(url)
  if (attr === 'src') return tag === 'img' && IMAGE_URL.test(url)
  if (attr === 'background') return IMAGE_URL.test(url)
  return false
}

let purifier: DOMPurify | null = null
function mailPurifier(): DOMPurify {
  if (purifier) return purifier
  const p = createDOMPurify(window)
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element
    if (typeof el.getAttribute !== 'function') return
    const tag = el.localName
    for (const attr of URL_ATTRS) {
      const value = el.getAttribute(attr)
      if (value !== null && !keptUrl(tag, attr, value)) el.removeAttribute(attr)
    }
  })
  purifier = p
  return p
}

// The mail is read as the frame will read it: in the body of a standards-mode document, so that what a
// whole mail document puts in its head (its styles) stays, in the body.
const HEAD = '<!doctype html><html><head></head><body>'
const MAX_PASSES = 4

/**
 * The mail's markup as the frame may show it. The result is cleaned again until it no longer changes, so
 * that markup which reads differently the second time cannot bring a removed part back; markup that never
 * settles shows as its text.
 */
export function cleanMailMarkup(html: string): string {
  const p = mailPurifier()
  let text = html
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    const clean = p.sanitize(HEAD + text, MAIL_CONFIG) as string
    if (clean === text) return text
    text = clean
  }
  const holder = document.createElement('div')
  holder.textContent = new DOMParser().parseFromString(HEAD + text, 'text/html').body.textContent ?? ''
  return holder.innerHTML
}

/** Whether the mail's styles draw text of their own (`content` on a ::before, ::after or ::marker). */
export function hasGeneratedText(doc: Document | ShadowRoot | null | undefined): boolean {
  if (!doc) return false
  const generated = (rules: CSSRuleList | undefined): boolean => {
    for (const rule of Array.from(rules ?? [])) {
      const style = (rule as CSSStyleRule).style
      const selector = (rule as CSSStyleRule).selectorText ?? ''
      if (style && /::?(?:before|after|marker)\b/i.test(selector)) {
        const content = style.getPropertyValue('content').trim()
        if (content !== '' && content !== 'none' && content !== 'normal') return true
      }
      if (generated((rule as CSSGroupingRule).cssRules)) return true
    }
    return false
  }
  return Array.from(doc.styleSheets).some((sheet) => {
    try {
      return generated(sheet.cssRules)
    } catch {
      // a sheet whose rules cannot be read may draw anything
      return true
    }
  })
}

export function mailFrameDocument(html: string, allowRemoteImages: boolean): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${mailFramePolicy(allowRemoteImages)}">` +
    `<style>${RESET}</style></head><body>${cleanMailMarkup(html)}</body></html>`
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
