// Links in a mail as the user is told about them before one opens: where a link really goes (its host,
// with user-info that poses as a host shown for what it is) and whether its text names another host.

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

// A host as link text writes it: an optional scheme, optional user-info, then labels joined by dots, the
// last one of letters (a domain) or four numbers (an IPv4 address).
const TEXT_HOST = /(?:^|[\s(（<"'“「【:：])(?:[a-z][a-z0-9+.-]*:\/\/)?(?:[^\s/@]+@)?((?:[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?\.)+(?:\p{L}{2,}|\p{N}{1,3}))(?=$|[\s/:?#)）>"'”」】,，。.!！])/iu

/** The host a link's visible text names, lower-cased and in the form a URL gives it; null for none. */
export function textHost(text: string): string | null {
  const match = TEXT_HOST.exec(` ${text.trim()}`)
  if (!match) return null
  const u = parsed(`http://${match[1]}/`)
  return u ? u.hostname.toLowerCase() : null
}

const sameSite = (a: string, b: string) => a === b || a.endsWith(`.${b}`) || b.endsWith(`.${a}`)

/**
 * The question to ask before a link opens, or null to open it at once: when its text names another
 * host than the one it goes to, or its address carries user-info posing as a host.
 */
export function linkQuestion(url: string, texts: string[]): string | null {
  const target = linkTarget(url)
  if (target.host === '') return null
  const misnamed = texts.some((t) => {
    const named = textHost(t)
    return named !== null && !sameSite(named, target.host)
  })
  if (!misnamed && target.userInfo === '') return null
  return `链接实际指向 ${target.host}，仍要打开？`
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

/**
 * The links in a mail frame (and the frames inside it, which share its origin) that go to `url`: their
 * texts, and their own addresses (which keep any user-info). The page reads the frame's documents, it
 * runs nothing in them.
 */
export function linksIn(frame: HTMLIFrameElement | null, url: string): { texts: string[]; hrefs: string[] } {
  const wanted = withoutUserInfo(url)
  const found = { texts: [] as string[], hrefs: [] as string[] }
  const visit = (doc: Document | null | undefined, depth: number) => {
    if (!doc || depth > MAX_FRAME_DEPTH) return
    for (const el of doc.querySelectorAll<HTMLAnchorElement | HTMLAreaElement>(LINKS)) {
      if (withoutUserInfo(el.href) !== wanted) continue
      found.hrefs.push(el.href)
      // an area's text is its alt text; an element of the frame's document is not of this page's classes
      const text = el.localName === 'area' ? el.getAttribute('alt') : el.textContent
      for (const t of [text, el.getAttribute('title')]) if (t && t.trim() !== '') found.texts.push(t.trim())
    }
    for (const inner of doc.querySelectorAll('iframe')) visit(contentOf(inner), depth + 1)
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
 * What to tell about a link the shell was asked to open: the address as the mail wrote it (with its
 * user-info, which an engine may drop from the request) and the question to ask first, if any.
 */
export function linkCheck(frame: HTMLIFrameElement | null, url: string): { shown: string; question: string | null } {
  const found = linksIn(frame, url)
  const shown = found.hrefs.find((h) => linkTarget(h).userInfo !== '') ?? url
  return { shown, question: linkQuestion(shown, found.texts) }
}
