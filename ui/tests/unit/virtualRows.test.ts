// A long list's box stays bounded however many rows it holds, and the wheel, PageUp, PageDown, Home and
// End still reach every row through it, without the rows on screen jumping as the box moves under them.
import { describe, expect, it } from 'vitest'
import { MAX_LIST_PX, followScroll, listBoxHeight, overscanRows, visibleRows } from '../../src/utils/virtualRows'

const ROW = 56
const VIEWPORT = 800
const LIST_TOP = 240 // what stands above the list in the scroller
const BELOW = 60 // the "load more" button under it

// A scroller holding a list of `count` rows, moved as the browser moves it and measured as the list does.
function scroller(count: number) {
  let total = count * ROW
  let box = listBoxHeight(count, ROW)
  let max = LIST_TOP + box + BELOW - VIEWPORT
  let top = 0
  let last = 0
  let offset = 0
  const seen = new Set<number>()
  const state = {
    box,
    // The scroller moved to `to`, then (unless `settled` is false, as between the frames of one smooth
    // scroll) stayed still for a moment.
    move(to: number, settled = true) {
      top = Math.min(max, Math.max(0, to))
      for (const still of settled ? [false, true] : [false]) {
        const next = followScroll({ scrollTop: top, last, maxTop: max, viewport: VIEWPORT, listTop: LIST_TOP, total, box, offset, settled: still })
        offset = next.offset
        top = next.scrollTop
        last = top
        const shown = state.shown()
        for (let i = shown.start; i < shown.end; i++) seen.add(i)
      }
    },
    by: (delta: number, settled = true) => state.move(top + delta, settled),
    // `more` rows loaded below (a page read by "加载更多") while the scroller stays where it is.
    grow(more: number) {
      count += more
      total = count * ROW
      box = listBoxHeight(count, ROW)
      state.box = box
      max = LIST_TOP + box + BELOW - VIEWPORT
      state.move(top)
    },
    // the first row at the viewport's top, in px of the whole list
    rowsTop: () => top - LIST_TOP + offset,
    shown: () => visibleRows(top + offset, VIEWPORT, LIST_TOP, ROW, count, 0),
    atTop: () => top === 0,
    atBottom: () => top === max,
    seen,
    top: () => top,
  }
  return state
}

describe('a list taller than its box', () => {
  it('keeps its box bounded', () => {
    expect(listBoxHeight(300, ROW)).toBe(300 * ROW)
    expect(listBoxHeight(1_500, ROW)).toBe(MAX_LIST_PX)
    expect(listBoxHeight(1_000_000, ROW)).toBe(MAX_LIST_PX)
  })

  it('shows a short list as it stands', () => {
    const s = scroller(300)
    s.move(5_000)
    expect(s.rowsTop()).toBe(5_000 - LIST_TOP)
    expect(s.top()).toBe(5_000)
  })

  it.each([1_500, 20_000, 200_000])('End reaches the last of %i rows and Home the first', (count) => {
    const s = scroller(count)
    s.move(1e12)
    expect(s.atBottom()).toBe(true)
    expect(s.shown().end).toBe(count)
    s.move(0)
    expect(s.shown().start).toBe(0)
  })

  it.each([
    ['PageUp from the end', 1e12, -0.875 * VIEWPORT],
    ['PageDown from the top', 0, 0.875 * VIEWPORT],
    ['the wheel down', 0, 120],
    ['the wheel up from the end', 1e12, -120],
  ])('%s reaches every row, and what is shown moves by the step alone', (_name, start, step) => {
    const count = 3_000
    const s = scroller(count)
    s.seen.clear()
    s.move(start)
    for (let i = 0; i < 100_000 && !(step < 0 ? s.atTop() : s.atBottom()); i++) {
      const before = s.rowsTop()
      s.by(step)
      if (!(step < 0 ? s.atTop() : s.atBottom())) expect(s.rowsTop() - before).toBeCloseTo(step, 6)
    }
    expect(s.seen.size).toBe(count)
  })

  it.each([
    ['End', 1e12, (count: number, s: ReturnType<typeof scroller>) => expect(s.shown().end).toBe(count)],
    ['Home', -1e12, (_count: number, s: ReturnType<typeof scroller>) => expect(s.shown().start).toBe(0)],
  ])('%s as a smooth scroll, in frames without a pause, ends at the list\'s end', (_name, far, check) => {
    const count = 20_000
    const s = scroller(count)
    s.move(LIST_TOP + s.box / 2)
    s.move(LIST_TOP + s.box / 2)
    const from = s.top()
    const to = Math.min(s.box + LIST_TOP + BELOW - VIEWPORT, Math.max(0, far))
    for (let frame = 1; frame <= 60; frame++) s.move(from + ((to - from) * frame) / 60, false)
    check(count, s)
  })

  it('rows loaded below the end leave the rows shown in place, and the new ones are reached', () => {
    const s = scroller(1_000)
    s.move(1e12)
    expect(s.shown().end).toBe(1_000)
    const before = s.rowsTop()
    s.grow(500)
    expect(s.rowsTop()).toBe(before)
    expect(s.shown().end).toBeLessThan(1_010) // the first new rows, where the button stood
    s.move(1e12)
    expect(s.shown().end).toBe(1_500)
  })

  it('a drag of the scrollbar to the middle shows the middle rows', () => {
    const s = scroller(10_000)
    s.move(LIST_TOP + (s.box - VIEWPORT) / 2)
    const middle = s.shown().start
    expect(Math.abs(middle - 5_000)).toBeLessThan(20)
  })
})

describe('overscanRows', () => {
  it('builds about 336 px past the viewport: six short rows, fewer tall cards, never none', () => {
    const cases: Array<[number, number]> = [
      [36, 6], // more short rows would cover more, but six is the most
      [56, 6], // the inbox
      [168, 2], // the pending cards
      [400, 1],
      [0, 6],
      [Number.NaN, 6],
    ]
    for (const [height, rows] of cases) expect([height, overscanRows(height)]).toEqual([height, rows])
  })
})
