// Markdown for assistant replies: raw HTML off, bare links made clickable, single line breaks kept.
// Links never navigate the page itself: http(s) go to the system browser, anything else is dropped.
// An answer may quote what a mail put there, so nothing in it loads by itself: an image other than a
// data: picture becomes a link to it, which the user may open.
import MarkdownIt from 'markdown-it'
import { cloudApi } from '../api/cloud'

const REFUSED = /^(javascript|vbscript|file|data):/i
const IMAGE_DATA = /^data:image\/(gif|png|jpeg|webp);/i

const md = new MarkdownIt({ html: false, linkify: true, breaks: true })

md.validateLink = (url: string) => {
  const target = url.trim()
  return !REFUSED.test(target) || IMAGE_DATA.test(target)
}

const renderImage = md.renderer.rules.image!

md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const token = tokens[idx]
  const src = (token.attrGet('src') ?? '').trim()
  if (IMAGE_DATA.test(src)) return renderImage(tokens, idx, options, env, self)
  const label = self.renderInlineAsText(token.children ?? [], options, env).trim() || src
  return `<a href="${md.utils.escapeHtml(src)}">${md.utils.escapeHtml(label)}</a>`
}

export function renderMarkdown(text: string | null | undefined): string {
  return md.render(text ?? '')
}

export function isExternalHttpUrl(href: string | null | undefined): href is string {
  if (!href) return false
  try {
    const url = new URL(href)
    return url.protocol === 'http:' || url.protocol === 'https:'
  } catch {
    return false
  }
}

/** Click handler for rendered mail and replies: keeps every link out of the app's own frame. */
export function handleContentLinkClick(event: MouseEvent, open: (url: string) => Promise<unknown> = cloudApi.openExternalUrl): void {
  const anchor = (event.target as Element | null)?.closest?.('a')
  if (!anchor) return
  event.preventDefault()
  const href = anchor.getAttribute('href')
  if (isExternalHttpUrl(href)) void open(href).catch((error) => console.warn('[link] open failed', error))
}
