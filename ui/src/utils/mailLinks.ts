// Links in a mail as the user is told about them before one opens: where a link really goes (its host,
// with user-info that poses as a host shown for what it is) and whether its text names another host; a
// mailto: link with only the parts a mail program may be given.
import { attachmentDisplayName } from './mailContent'
import { hasGeneratedText } from './mailFrame'

export interface LinkTarget {
  /** The host the browser will connect to, lower-cased ("" for a link without one, e.g. mailto:). */
  host: string
  /** User-info before the host ("www.bank.example" in http://www.bank.example@127.0.0.1/), or "". */
  userInfo: string
  /** The status line: the real host first, then the whole address. */
  text: string
}

function parsed(url: string): URL | null {
  try {
    return new URL(url)
  } catch {
    return null
  }
}

// Percent escapes read back as text where they make any; kept as they are where they do not.
function decoded(text: string): string {
  try {
    return decodeURIComponent(text)
  } catch {
    return text
  }
}

export function linkTarget(url: string): LinkTarget {
  const u = parsed(url)
  if (!u || (u.protocol !== 'http:' && u.protocol !== 'https:')) return { host: '', userInfo: '', text: url }
  const userInfo = decoded(u.username + (u.password ? `:${u.password}` : ''))
  const host = u.hostname.toLowerCase()
  const named = userInfo ? `${host}（“${userInfo}@”是地址中的用户名，并非网站）` : host
  return { host, userInfo, text: `${named} · ${url}` }
}

// A host as link text may write it, after folding what only looks like it: compatibility forms (NFKC:
// fullwidth letters and the one-dot leader U+2024 become ASCII), the other dots that pass for a full
// stop (ideographic, small, Arabic, Syriac, middle dots...), and the characters that do not show (zero
// width, variation selectors...), which go. Anything else that is not a letter, a digit, a mark or a
// hyphen cuts the text (brackets, quotes, emoji, slashes, "@"), so a host is found wherever it stands.
const LOOKALIKE_DOTS = /[\u00B7\u0387\u06D4\u0701\u0702\u2027\u2219\u22C5\u2E3C\u3002\u30FB\uA4F8\uA60E\uFF61\uFF65\u{10A50}\u{1D16D}]/gu
const LABEL = '[\\p{L}\\p{N}\\p{M}](?:[\\p{L}\\p{N}\\p{M}-]*[\\p{L}\\p{N}\\p{M}])?'
const HOST_RUN = new RegExp(`${LABEL}(?:\\.${LABEL})+`, 'gu')
// the last label of a domain (letters, or an IDN's ACE form) or of an IPv4 address
const DOMAIN_END = /^(?:\p{L}[\p{L}\p{M}]+|xn--[a-z0-9-]+)$/iu
const IPV4 = /^\d{1,3}(?:\.\d{1,3}){3}$/u
// A run of CJK words joined by an ideographic full stop is a sentence, not a host: a host the text names
// has an ASCII letter or digit somewhere.
const ASCII_WORD = /[a-z0-9]/i
// Chinese, Japanese or Korean text written up against a host ("请登录www.bank.example查看") is not part
// of it: the two are cut apart.
const CJK_BESIDE_ASCII = /(?<=[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])(?=[a-z0-9])|(?<=[a-z0-9])(?=[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])/giu

/** A text as link checks read it: look-alike dots as ".", hidden characters gone. */
export function foldedLinkText(text: string): string {
  return attachmentDisplayName(text.normalize('NFKC')).replace(LOOKALIKE_DOTS, '.')
}

/**
 * Every host a link's visible text names, lower-cased and in the form a URL gives it (an IDN in its
 * "xn--" form); a host-like text no URL can be made of is named as it is written.
 */
export function textHosts(text: string): string[] {
  const hosts: string[] = []
  for (const [run] of foldedLinkText(text).replace(CJK_BESIDE_ASCII, ' ').matchAll(HOST_RUN)) {
    const labels = run.split('.')
    if (!ASCII_WORD.test(run)) continue
    if (!DOMAIN_END.test(labels[labels.length - 1]) && !IPV4.test(run)) continue
    const u = parsed(`http://${run}/`)
    hosts.push(u ? u.hostname.toLowerCase() : run.toLowerCase())
  }
  return hosts
}

/** The first host a link's visible text names; null for none. */
export function textHost(text: string): string | null {
  return textHosts(text)[0] ?? null
}

const sameSite = (a: string, b: string) => a === b || a.endsWith(`.${b}`) || b.endsWith(`.${a}`)

/**
 * The question to ask before a link opens, or null to open it at once: when any host its texts name is
 * another than the one it goes to, when its address carries user-info posing as a host, or when the
 * mail's styles draw text of their own (`generatedText`), which may name any host over or in the link.
 */
export function linkQuestion(url: string, texts: string[], generatedText = false): string | null {
  const target = linkTarget(url)
  if (target.host === '') return null
  const misnamed = texts.some((t) => textHosts(t).some((named) => !sameSite(named, target.host)))
  if (!misnamed && !generatedText && target.userInfo === '') return null
  return `链接实际指向 ${target.host}，仍要打开？`
}

// ---- mailto: links

/** A mailto: link as it may be handed to the mail program, and what the user is told first. */
export interface MailtoOpening {
  /** The link with only its addresses, to, cc, subject and body, each written anew. */
  open: string
  to: string[]
  cc: string[]
  /** Blind copies the link asked for: dropped, and told. */
  bcc: string[]
  /** Names of the other parameters, dropped (attach, attachment, in-reply-to...). */
  dropped: string[]
  /** Null when the link names one address and nothing was dropped. */
  question: string | null
}

const KEPT_MAILTO = ['to', 'cc', 'subject', 'body'] as const
const encodeAddress = (a: string) => encodeURIComponent(a).replace(/%40/g, '@')
const addressList = (v: string) => v.split(',').map((a) => a.trim()).filter((a) => a !== '')

export function isMailto(url: string): boolean {
  return /^mailto:/i.test(url.trim())
}

export function mailtoOpening(url: string): MailtoOpening {
  const rest = url.trim().replace(/^mailto:/i, '').split('#')[0]
  const q = rest.indexOf('?')
  const to = addressList(decoded(q < 0 ? rest : rest.slice(0, q)))
  const pathAddresses = to.length
  const cc: string[] = []
  const bcc: string[] = []
  const dropped: string[] = []
  const kept: Array<[string, string]> = []
  for (const part of (q < 0 ? '' : rest.slice(q + 1)).split('&')) {
    if (part === '') continue
    const eq = part.indexOf('=')
    const key = decoded((eq < 0 ? part : part.slice(0, eq)).replace(/\+/g, ' ')).trim().toLowerCase()
    const value = decoded(eq < 0 ? '' : part.slice(eq + 1))
    if (key === 'to') to.push(...addressList(value))
    else if (key === 'cc') cc.push(...addressList(value))
    else if (key === 'bcc') bcc.push(...addressList(value))
    if ((KEPT_MAILTO as readonly string[]).includes(key)) kept.push([key, value])
    else if (key !== 'bcc' && !dropped.includes(key)) dropped.push(key)
  }
  const path = to.slice(0, pathAddresses).map(encodeAddress).join(',')
  const query = kept.map(([k, v]) => `${k}=${k === 'to' || k === 'cc' ? addressList(v).map(encodeAddress).join(',') : encodeURIComponent(v)}`)
  const open = `mailto:${path}${query.length > 0 ? `?${query.join('&')}` : ''}`
  const lines: string[] = []
  if (to.length + cc.length > 1 || bcc.length > 0 || dropped.length > 0) {
    lines.push(`将写信给：${to.join('、') || '（无收件人）'}`)
    if (cc.length > 0) lines.push(`抄送：${cc.join('、')}`)
    if (bcc.length > 0) lines.push(`链接要求密送给 ${bcc.join('、')}，已去掉`)
    if (dropped.length > 0) lines.push(`链接附带的其他参数（${dropped.join('、')}）已去掉，不会附加任何文件`)
  }
  return { open, to, cc, bcc, dropped, question: lines.length > 0 ? `${lines.join('；')}。仍要打开？` : null }
}

const LINKS = 'a[href], area[href]'
const MAX_FRAME_DEPTH = 5

// An address without its user-info: the form to compare links by, whether or not the engine kept it.
function withoutUserInfo(url: string): string {
  const u = parsed(url)
  if (!u) return url
  u.username = ''
  u.password = ''
  return u.href
}

type Root = Document | ShadowRoot

/**
 * The links in a mail frame (with the frames and shadow trees inside it, should any be left, which share
 * its origin) that go to `url`: every text the user may see on or in them (their text, the alt text and
 * titles of what they hold), their own addresses (which keep any user-info), and whether any of the
 * documents draws text from its styles. The page reads the frame's documents, it runs nothing in them.
 */
export function linksIn(frame: HTMLIFrameElement | null, url: string): { texts: string[]; hrefs: string[]; generatedText: boolean } {
  const wanted = withoutUserInfo(url)
  const found = { texts: [] as string[], hrefs: [] as string[], generatedText: false }
  const add = (t: string | null | undefined) => {
    if (t && t.trim() !== '') found.texts.push(t.trim())
  }
  const visit = (root: Root | null | undefined, depth: number) => {
    if (!root || depth > MAX_FRAME_DEPTH) return
    if (hasGeneratedText(root)) found.generatedText = true
    for (const el of root.querySelectorAll<HTMLAnchorElement | HTMLAreaElement>(LINKS)) {
      if (withoutUserInfo(el.href) !== wanted) continue
      found.hrefs.push(el.href)
      // an area's text is its alt text; an element of the frame's document is not of this page's classes
      add(el.localName === 'area' ? el.getAttribute('alt') : el.textContent)
      add(el.shadowRoot?.textContent)
      add(el.getAttribute('title'))
      for (const inner of el.querySelectorAll('[alt], [title]')) {
        add(inner.getAttribute('alt'))
        add(inner.getAttribute('title'))
      }
    }
    for (const el of root.querySelectorAll('*')) if (el.shadowRoot) visit(el.shadowRoot, depth + 1)
    for (const inner of root.querySelectorAll('iframe')) visit(contentOf(inner), depth + 1)
  }
  visit(contentOf(frame), 0)
  return found
}

function contentOf(frame: HTMLIFrameElement | null): Document | null {
  try {
    return frame?.contentDocument ?? null
  } catch {
    return null
  }
}

/**
 * What to do with a link the shell was asked to open: the address to open (a mailto: link with only the
 * parts a mail program may be given), the address to show (as the mail wrote it, with its user-info,
 * which an engine may drop from the request) and the question to ask first, if any. `frame` is the mail
 * frame the link was clicked in, or null for a link elsewhere in the page.
 */
export function linkCheck(frame: HTMLIFrameElement | null, url: string): { open: string; shown: string; question: string | null } {
  if (isMailto(url)) {
    const mail = mailtoOpening(url)
    return { open: mail.open, shown: mail.open, question: mail.question }
  }
  const found = linksIn(frame, url)
  const shown = found.hrefs.find((h) => linkTarget(h).userInfo !== '') ?? url
  return { open: url, shown, question: linkQuestion(shown, found.texts, found.generatedText) }
}
