// The cards of a long stack are built only once they come near the scroller's viewport: a screen opened
// over a full store builds the cards it shows, not every card it lists, and the others hold their place
// unbuilt. Until the scroller first moves "near" is "in view"; from then on it reaches as far past the
// viewport as a list builds rows past its ends (OVERSCAN_PX), so that a wheel step shows no unbuilt card.
// A card once built stays built. A card built above the viewport (after a jump past it) leaves
// what the user sees in place, and a Tab builds every card first, so that the keyboard's order skips none.
import { nextTick, onBeforeUnmount, onMounted, reactive, ref } from 'vue'
import type { Ref } from 'vue'
import { OVERSCAN_PX, scrollParent } from '../utils/virtualRows'

export interface NearViewport {
  /** The ref callback of the card of `key`: `:ref="near.track(key)"`. */
  track: (key: string) => (el: unknown) => void
  /** Whether the card of `key` is built. */
  has: (key: string) => boolean
}

/**
 * Which of the cards tracked under `host` are built. Without a scroller, or where the page has no
 * layout to tell what is near (no IntersectionObserver), every card is.
 */
export function useNearViewport(host: Ref<HTMLElement | null>): NearViewport {
  const built = reactive(new Set<string>())
  const everything = ref(false)
  const cards = new Map<string, HTMLElement>()
  const keyOf = new Map<Element, string>()
  const callbacks = new Map<string, (el: unknown) => void>()
  let scroller: HTMLElement | null = null
  let observer: IntersectionObserver | null = null
  let queued = false
  // px past the viewport's ends within which a card is near
  let reach = 0

  // The viewport, in the page's coordinates.
  function view(): { top: number; bottom: number } | null {
    if (!scroller) return null
    const top = scroller.getBoundingClientRect().top
    return { top, bottom: top + scroller.clientHeight }
  }

  // Builds the cards of `keys`. When one lies above the viewport, the topmost card reaching into the
  // viewport is put back where it stood once they are built.
  function build(keys: string[], above: boolean) {
    if (keys.length === 0) return
    const v = above ? view() : null
    let anchor: { el: HTMLElement; top: number } | null = null
    if (v)
      for (const el of cards.values()) {
        const r = el.getBoundingClientRect()
        if (r.bottom > v.top && (anchor === null || r.top < anchor.top)) anchor = { el, top: r.top }
      }
    for (const key of keys) {
      built.add(key)
      const el = cards.get(key)
      if (el) observer?.unobserve(el)
    }
    // Once drawn, before the page is painted: what is in view is put back, and what was built is measured
    // again (a card may be shorter than its place, and bring the next one into view).
    void nextTick(() => {
      if (anchor) {
        const { el, top } = anchor
        const shift = el.getBoundingClientRect().top - top
        if (scroller && el.isConnected && shift !== 0) scroller.scrollTop += shift
      }
      measure()
    })
  }

  // What is near now, measured at once: a card drawn anew is built before the page is painted, so that
  // none shows unbuilt in view. The observer follows what comes near later (a scroll, a resize, content
  // above that changes).
  function measure() {
    queued = false
    const v = view()
    if (!v) return
    const near: string[] = []
    let above = false
    for (const [key, el] of cards) {
      if (built.has(key)) continue
      const r = el.getBoundingClientRect()
      if (r.bottom < v.top - reach || r.top > v.bottom + reach) continue
      near.push(key)
      if (r.top < v.top) above = true
    }
    build(near, above)
  }

  function onNear(entries: IntersectionObserverEntry[]) {
    const near: string[] = []
    let above = false
    for (const entry of entries) {
      const key = keyOf.get(entry.target)
      if (!entry.isIntersecting || key === undefined || built.has(key)) continue
      near.push(key)
      if (entry.rootBounds && entry.boundingClientRect.top < entry.rootBounds.top + reach) above = true
    }
    build(near, above)
  }

  function onKey(event: KeyboardEvent) {
    if (event.key !== 'Tab') return
    const rest = [...cards.keys()].filter((key) => !built.has(key))
    build(rest, true)
  }

  function track(key: string) {
    let callback = callbacks.get(key)
    if (!callback) {
      callback = (el: unknown) => {
        const before = cards.get(key)
        if (el instanceof HTMLElement) {
          if (before === el) return
          if (before) keyOf.delete(before)
          cards.set(key, el)
          keyOf.set(el, key)
          if (built.has(key) || !observer) return
          observer.observe(el)
          if (!queued) {
            queued = true
            void nextTick(measure)
          }
        } else {
          if (before) {
            observer?.unobserve(before)
            keyOf.delete(before)
          }
          cards.delete(key)
          callbacks.delete(key)
        }
      }
      callbacks.set(key, callback)
    }
    return callback
  }

  // The viewport's own padding box, reached out by `reach`.
  function observeNear() {
    observer?.disconnect()
    observer = new IntersectionObserver(onNear, { root: scroller, rootMargin: `${reach}px 0px` })
    for (const [key, el] of cards) if (!built.has(key)) observer.observe(el)
  }

  function onFirstScroll() {
    scroller?.removeEventListener('scroll', onFirstScroll)
    if (!scroller || !observer) return
    reach = OVERSCAN_PX
    observeNear()
    measure()
  }

  onMounted(() => {
    scroller = scrollParent(host.value)
    if (!scroller || scroller.clientHeight === 0 || typeof IntersectionObserver === 'undefined') {
      everything.value = true
      return
    }
    observeNear()
    scroller.addEventListener('scroll', onFirstScroll, { passive: true })
    document.addEventListener('keydown', onKey, true)
    measure()
  })
  onBeforeUnmount(() => {
    scroller?.removeEventListener('scroll', onFirstScroll)
    document.removeEventListener('keydown', onKey, true)
    observer?.disconnect()
    observer = null
    scroller = null
  })

  return { track, has: (key) => everything.value || built.has(key) }
}
