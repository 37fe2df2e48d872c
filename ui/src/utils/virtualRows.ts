// The window of rows a long list draws: only the rows in (or near) its scroller's viewport are built,
// the rest is empty space of the same height, so the list costs the same at 300 or 100,000 rows.

export interface RowWindow {
  start: number
  end: number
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
  overscan = 6,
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
