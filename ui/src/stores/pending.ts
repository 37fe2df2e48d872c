// What waits for the user: the pending decision items (the snapshot's newest, older pages, a search, an
// export's read of all) and the todos.
import { ipc } from '../api/ipc'
import type { DecisionItemDto } from '../api/types'
import { errorDisplayText } from '../utils/cloudErrorText'
import { defineActions, defineGetters } from './part'
import { plainRows, withoutDuplicates } from './rows'

/** Pending decision items read per page past the snapshot's newest, of a search, or for an export. */
export const PENDING_PAGE_ITEMS = 200

/** The pending decision items of an urgency or a search text, read from the store by page. */
export interface PendingSearchState {
  urgency: string
  search: string
  items: DecisionItemDto[]
  total: number
  loading: boolean
  error: string | null
}

export interface PendingSearchQuery {
  urgency?: string
  search?: string
}

// Answers of superseded pending searches are dropped, as the mail search's are.
let pendingSeq = 0

export const pendingState = () => ({
  // pending decision items past the snapshot's newest, read from the store by page, in order
  olderPending: [] as DecisionItemDto[],
  olderPendingLoading: false,
  // the running urgency filter or search over every pending decision item
  pendingSearch: null as PendingSearchState | null,
})

export const pendingGetters = defineGetters({
  /** The snapshot's newest pending decision items, then the older ones read by page. */
  pendingItems: (s): DecisionItemDto[] =>
    withoutDuplicates((s.snapshot?.decisionItems ?? []) as unknown as DecisionItemDto[], s.olderPending),
  /** Every pending decision item in the store, also those not read yet. */
  pendingTotal(): number {
    return Math.max(this.snapshot?.decisionItemsTotal ?? 0, this.pendingItems.length)
  },
  hasOlderPending(): boolean {
    return this.pendingItems.length < this.pendingTotal
  },
})

export const pendingActions = defineActions({
  /** The next page of pending decision items past the ones read (the snapshot's newest first). */
  async loadOlderPending(limit = PENDING_PAGE_ITEMS) {
    if (this.olderPendingLoading || !this.snapshot || !this.hasOlderPending) return
    this.olderPendingLoading = true
    try {
      // By key (the last item shown): one resolved meanwhile moves no other past the page's start.
      const shown = this.pendingItems
      const page = await ipc.listDecisionItemPage({ offset: shown.length, limit, afterId: shown[shown.length - 1]?.id ?? null })
      this.olderPending = withoutDuplicates(this.olderPending, plainRows(page.items))
      if (this.snapshot) this.snapshot.decisionItemsTotal = page.total
    } catch (error) {
      this.failed(error)
    } finally {
      this.olderPendingLoading = false
    }
  },
  /** Starts a list over every pending decision item (urgency and search text), from its first page. */
  async searchPending(query: PendingSearchQuery) {
    const seq = ++pendingSeq
    this.pendingSearch = {
      urgency: query.urgency ?? 'all',
      search: (query.search ?? '').trim(),
      items: [],
      total: 0,
      loading: true,
      error: null,
    }
    await this.readPendingSearchPage(seq, 0, PENDING_PAGE_ITEMS)
  },
  async loadMorePendingSearch() {
    const s = this.pendingSearch
    if (!s || s.loading || s.items.length >= s.total) return
    s.loading = true
    await this.readPendingSearchPage(pendingSeq, s.items.length, PENDING_PAGE_ITEMS)
  },
  clearPendingSearch() {
    ++pendingSeq
    this.pendingSearch = null
  },
  async readPendingSearchPage(seq: number, offset: number, limit: number) {
    const s = this.pendingSearch
    if (!s) return
    try {
      const items: DecisionItemDto[] = []
      let total = 0
      // A re-read may cover more than one page: as many items as the list held.
      do {
        const last = items[items.length - 1] ?? (offset > 0 ? s.items[offset - 1] : undefined)
        const page = await ipc.listDecisionItemPage({
          urgency: s.urgency,
          search: s.search,
          offset: offset + items.length,
          limit: Math.min(limit - items.length, PENDING_PAGE_ITEMS),
          afterId: last?.id ?? null,
        })
        if (seq !== pendingSeq || !this.pendingSearch) return
        items.push(...plainRows(page.items))
        total = page.total
        if (page.items.length === 0) break
      } while (items.length < limit && offset + items.length < total)
      const all = offset === 0 ? items : withoutDuplicates(this.pendingSearch.items, items)
      this.pendingSearch = { ...this.pendingSearch, items: all, total, loading: false, error: null }
    } catch (error) {
      if (seq !== pendingSeq || !this.pendingSearch) return
      const text = errorDisplayText(error)
      this.pendingSearch = { ...this.pendingSearch, loading: false, error: text }
      this.setError(`搜索失败：${text}`)
    }
  },
  /** After a fresh snapshot: the older pending pages and the pending search read again, as far as they went. */
  async rereadPendingLists() {
    const older = this.olderPending.length
    if (older > 0) {
      const items: DecisionItemDto[] = []
      try {
        const newest = (this.snapshot?.decisionItems ?? []) as unknown as DecisionItemDto[]
        const start = newest.length
        while (items.length < older) {
          const last = items[items.length - 1] ?? newest[start - 1]
          const page = await ipc.listDecisionItemPage({ offset: start + items.length, limit: PENDING_PAGE_ITEMS, afterId: last?.id ?? null })
          items.push(...plainRows(page.items))
          if (page.items.length === 0) break
        }
        this.olderPending = items
      } catch (error) {
        console.error('re-read older pending items failed', error)
      }
    }
    const s = this.pendingSearch
    if (s) await this.readPendingSearchPage(pendingSeq, 0, Math.max(PENDING_PAGE_ITEMS, s.items.length))
  },
  /** Every pending decision item of a query, read page by page (for an export); throws when a read fails. */
  async allPendingItems(query: PendingSearchQuery = {}): Promise<DecisionItemDto[]> {
    const items: DecisionItemDto[] = []
    for (;;) {
      const page = await ipc.listDecisionItemPage({
        urgency: query.urgency ?? 'all',
        search: query.search ?? '',
        offset: items.length,
        limit: PENDING_PAGE_ITEMS,
        afterId: items[items.length - 1]?.id ?? null,
      })
      items.push(...page.items)
      if (page.items.length === 0 || items.length >= page.total) return items
    }
  },
  async toggleTodo(id: string) {
    await this.simple(null, () => ipc.toggleTodo(id), '待办状态已更新')
  },
  async resolveDecisionItem(id: string) {
    await this.simple(null, () => ipc.resolveDecisionItem(id), '已标记为已处理')
  },
  async dismissDecisionItem(id: string) {
    await this.simple(null, () => ipc.dismissDecisionItem(id), '已忽略该决断')
  },
})
