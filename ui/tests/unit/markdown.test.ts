import { describe, expect, it, vi } from 'vitest'
import { handleContentLinkClick, renderMarkdown } from '../../src/utils/markdown'

describe('markdown renderer', () => {
  it('renders text, never raw HTML', () => {
    const html = renderMarkdown('**重要**<script>alert(1)</script><img src=x onerror=alert(1)>')
    expect(html).toContain('<strong>重要</strong>')
    expect(html).not.toContain('<script>')
    expect(html).not.toContain('<img')
  })

  it('keeps single line breaks and links bare addresses', () => {
    const html = renderMarkdown('第一行\n第二行 https://example.com/a')
    expect(html).toContain('<br>')
    expect(html).toContain('<a href="https://example.com/a">')
  })

  it.each(['javascript:alert(1)', 'JAVASCRIPT:alert(1)', 'vbscript:x', 'file:///etc/passwd', 'data:text/html,<b>x</b>'])(
    'refuses the link target %s',
    (target) => {
      expect(renderMarkdown(`[点我](${target})`)).not.toContain('<a ')
    },
  )

  it('allows data images', () => {
    expect(renderMarkdown('![i](data:image/png;base64,AAAA)')).toContain('<img src="data:image/png;base64,AAAA"')
  })

  it.each([
    ['http image', '![s](http://127.0.0.1:9/md-img?leak=subject)', 'http://127.0.0.1:9/md-img?leak=subject', 's'],
    ['https image without alt text', '![](https://x.example/p.png "t")', 'https://x.example/p.png', 'https://x.example/p.png'],
    ['relative image', '![logo](assets/logo.png)', 'assets/logo.png', 'logo'],
    ['escaped label and address', '![a<b>&](https://x.example/?a=1&b="2")', 'https://x.example/?a=1&amp;b=%222%22', 'a&lt;b&gt;&amp;'],
  ])('shows a %s as a link, never as an image', (_name, text, href, label) => {
    const html = renderMarkdown(text)
    expect(html).not.toContain('<img')
    expect(html).toContain(`<a href="${href}">${label}</a>`)
  })

  it('refuses a script address as an image too', () => {
    const html = renderMarkdown('![x](javascript:alert(1))')
    expect(html).not.toContain('<img')
    expect(html).not.toContain('href="javascript')
  })
})

describe('link clicks in rendered content', () => {
  function click(href: string) {
    const host = document.createElement('div')
    host.innerHTML = `<a href="${href}"><span>x</span></a>`
    const open = vi.fn(async () => null)
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    host.addEventListener('click', (e) => handleContentLinkClick(e as MouseEvent, open))
    host.querySelector('span')!.dispatchEvent(event)
    return { open, prevented: event.defaultPrevented }
  }

  it('opens http and https in the system browser and never navigates', () => {
    const r = click('https://example.com/x')
    expect(r.prevented).toBe(true)
    expect(r.open).toHaveBeenCalledWith('https://example.com/x')
  })

  it.each(['mailto:a@example.com', 'pellora://inbox', '#top'])('drops %s', (href) => {
    const r = click(href)
    expect(r.prevented).toBe(true)
    expect(r.open).not.toHaveBeenCalled()
  })
})
