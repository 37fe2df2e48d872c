// The window of rows a long list draws: only the rows in (or near) its scroller's viewport are built,
// the rest is empty space of the same height, so the list costs the same at 300 or 100,000 rows.

export interface RowWindow {
  start: number
  end: number
}

// How far past the viewport rows are built, above and below: six rows of the inbox's 56 px, and as many
// rows of a taller list as cover the same (at least one). A card built out of sight costs as much as one
// on screen, so tall cards take fewer. A stack of cards of their own heights builds as far (nearViewport).
export const OVERSCAN_PX = 336
const MAX_OVERSCAN_ROWS = 6

/** The rows of `rowHeight` px a list builds past each end of its viewport. */
export function overscanRows(rowHeight: number): number {
  if (!(rowHeight > 0)) return MAX_OVERSCAN_ROWS
  return Math.min(MAX_OVERSCAN_ROWS, Math.max(1, Math.ceil(OVERSCAN_PX / rowHeight)))
}

/**
 * Rows [start, end) to draw for a list of `count` rows of `rowHeight` px whose top stands `listTop` px
 * below the top of its scroller's content, when the scroller shows `viewport` px from `scrollTop` on.
 * `overscan` rows are added above and below so a wheel step never shows a gap.
 */
export function visibleRows(
  scrollTop: number,
  viewport: number,
  listTop: number,
  rowHeight: number,
  count: number,
  overscan = overscanRows(rowHeight),
): RowWindow {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 }
  const top = scrollTop - listTop
  const first = Math.floor(top / rowHeight)
  const last = Math.ceil((top + Math.max(0, viewport)) / rowHeight)
  const start = Math.min(count, Math.max(0, first - overscan))
  const end = Math.min(count, Math.max(start, last + overscan))
  return { start, end }
}

/** The nearest ancestor that scrolls vertically (the element itself excluded), else null. */
export function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY
    if (overflow === 'auto' || overflow === 'scroll') return p
  }
  return null
}

// The tallest a list's box gets, however many rows it holds: a compositor drops a layer much taller
// (a list of 1,500 rows of 56 px, 84,000 px, went blank on a software renderer while 56,000 px painted).
// Past it the box holds a window onto the rows: `offset` px of rows lie above its top.
export const MAX_LIST_PX = 32_000

/** The height of the box of a list of `count` rows of `rowHeight` px. */
export function listBoxHeight(count: number, rowHeight: number): number {
  return Math.min(Math.max(0, count) * rowHeight, MAX_LIST_PX)
}

export interface ScrollState {
  /** px of rows above the box's top */
  offset: number
  /** where the scroller is to be put (equal to its place when it stays) */
  scrollTop: number
}

export interface ScrollPlace {
  /** the scroller's place now, before, and the most it can take */
  scrollTop: number
  last: number
  maxTop: number
  viewport: number
  /** px from the top of the scroller's content to the box's top */
  listTop: number
  /** px of the whole list, and of its box */
  total: number
  box: number
  /** px of rows above the box's top so far */
  offset: number
  /** true once the scroller has been still for a moment */
  settled: boolean
}

/**
 * Where the rows lie after the scroller moved. A step of up to two viewports (the wheel, the arrows,
 * PageUp and PageDown, each frame of a smooth scroll) moves the rows by as much. A longer move (a drag
 * of the scrollbar) puts them where the scroller now stands in the box, in proportion; at the very top
 * or bottom of the scroller (Home, End) the box shows the list's first or last rows; rows added while the
 * scroller stays (a page loaded below) move nothing. Once the scroller
 * has settled near an edge of the box with rows beyond it, the box is moved under the rows and the
 * scroller with it: nothing shown moves, and the next steps find room again.
 */
export function followScroll(p: ScrollPlace): ScrollState {
  const most = Math.max(0, p.total - p.box)
  if (most === 0) return { offset: 0, scrollTop: p.scrollTop }
  const span = Math.max(1, p.box - p.viewport)
  const inBox = p.scrollTop - p.listTop
  let at = Math.min(most, Math.max(0, p.offset))
  if (Math.abs(p.scrollTop - p.last) > 2 * p.viewport + 200)
    at = Math.round((Math.min(span, Math.max(0, inBox)) / span) * most)
  // Only a move to the very end counts: rows loaded below a scroller resting there leave it where it is.
  const stepped = p.scrollTop !== p.last
  if (stepped && p.scrollTop >= p.maxTop - 1) at = most
  else if (stepped && p.scrollTop <= 0) at = 0
  const margin = span / 4
  const nearTop = inBox < margin && at > 0
  const nearBottom = inBox > span - margin && at < most
  if (!p.settled || (!nearTop && !nearBottom)) return { offset: at, scrollTop: p.scrollTop }
  const top = inBox + at // the rows' px at the viewport's top
  const moved = Math.min(most, Math.max(0, Math.round(top - span / 2)))
  return { offset: moved, scrollTop: p.listTop + top - moved }
}
