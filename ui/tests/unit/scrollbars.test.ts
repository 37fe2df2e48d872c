import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { mailFrameDocument } from '../../src/utils/mailFrame'

// WebKit draws an element's scrollbar from the ::-webkit-scrollbar rules only while its
// `scrollbar-width` is auto. Any other value brings its overlay scrollbar back, which fades out over
// seconds of redrawn frames after each screen change: the whole window's cost of a switch, several times
// over. The page's look stays with those rules, so no style of ours may set the property,
// in a stylesheet or from a script.
const root = join(__dirname, '..', '..')
function stylesUnder(dir: string): [string, string][] {
  return readdirSync(join(root, dir), { recursive: true, encoding: 'utf8' })
    .filter((path) => /\.(css|vue|ts)$/.test(path))
    .map((path) => [join(dir, path), readFileSync(join(root, dir, path), 'utf8')])
}
const sources = Object.fromEntries([...stylesUnder('src'), ...stylesUnder('packages')])

describe('scrollbars', () => {
  it('the styles are read', () => {
    expect(Object.keys(sources).some((path) => path === join('src', 'styles', 'base.css'))).toBe(true)
    expect(Object.keys(sources).length).toBeGreaterThan(20)
  })

  it('no style sets scrollbar-width, so the page draws every scrollbar itself', () => {
    const setting = Object.entries(sources)
      .filter(([, text]) => /scrollbar-width\s*:|scrollbarWidth/.test(text.replace(/\/\*[\s\S]*?\*\//g, '')))
      .map(([path]) => path)
    expect(setting).toEqual([])
    expect(sources[join('src', 'styles', 'base.css')]).toMatch(/::-webkit-scrollbar\s*\{/)
  })

  it('a mail body frame draws its scrollbar from the same rules', () => {
    const doc = new DOMParser().parseFromString(mailFrameDocument('<p>正文</p>', false), 'text/html')
    const reset = doc.head.querySelector('style')?.textContent ?? ''
    expect(reset).toMatch(/::-webkit-scrollbar\{width:8px;height:8px;\}/)
    expect(reset).not.toMatch(/scrollbar-width/)
  })
})
