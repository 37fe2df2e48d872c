// The mail rows: the snapshot's newest, older pages, a search over every stored mail, one mail's full
// row, the inbox counts, the selected and previewed mail, and a mail's AI trace and AI runs.
import { ipc } from '../api/ipc'
import type { DecisionRowDto, RecentHarnessRunDto } from '../api/types'
import { errorDisplayText } from '../utils/cloudErrorText'
import { localTiers } from '../utils/aiTrace'
import { defineActions, defineGetters } from './part'
import { patchRowKeepingBodies, plainRow, plainRows, withHeldBodies, withoutDuplicates } from './rows'

export type DecisionFilter = 'all' | 'allow' | 'block' | 'protect'

/** The bytes of each body an opened mail shows at first; the rest comes when the user asks for it. */
export const PREVIEW_BODY_BYTES = 256 * 1024

/** Rows read per page past the snapshot's window or of a search. */
export const DECISION_PAGE_ROWS = 500

/** One list read from the store by page: a search, a filter or one mailbox over every stored mail. */
export interface DecisionSearchState {
  filter: string
  mailboxId: string | null
  search: string
  rows: DecisionRowDto[]
  total: number
  loading: boolean
  error: string | null
}

export interface DecisionSearchQuery {
  filter?: string
  mailboxId?: string | null
  search?: string
}

// Answers of superseded searches are dropped: each search takes the next number.
let searchSeq = 0

export const mailState = () => ({
  selectedId: null as string | null,
  previewId: null as string | null,
  decisionFilter: 'all' as DecisionFilter,
  // full rows of older mails whose body the snapshot leaves out, fetched one by one
  fullDecisions: {} as Record<string, DecisionRowDto>,
  fullDecisionLoading: {} as Record<string, true>,
  fullDecisionErrors: {} as Record<string, string>,
  // rows past the snapshot's window, read from the store by page, in order
  olderDecisions: [] as DecisionRowDto[],
  olderDecisionsLoading: false,
  // the running search (or filter, or mailbox) over every stored mail
  decisionSearch: null as DecisionSearchState | null,
  // inbox rows in the store: key "all" for every mailbox, else the mailbox id
  inboxCounts: {} as Record<string, number>,
  // why the last read of those counts failed; null once one succeeds
  inboxCountsError: null as string | null,
  eventTraceCache: {} as Record<string, RecentHarnessRunDto[]>,
  eventTraceLoading: {} as Record<string, true>,
})

export const mailGetters = defineGetters({
  /** The snapshot's newest rows, then the older ones read by page. */
  decisions: (s): DecisionRowDto[] => withoutDuplicates(s.snapshot?.decisions ?? [], s.olderDecisions),
  /** The model tiers whose endpoint is on the user's own machine or network (each row's badge asks). */
  localAiTiers: (s): ReadonlySet<string> => localTiers(s.snapshot?.settings),
  /** Every stored mail, also those not read yet. */
  decisionsTotal(): number {
    return Math.max(this.snapshot?.decisionsTotal ?? 0, this.decisions.length)
  },
  hasOlderDecisions(): boolean {
    return this.decisions.length < this.decisionsTotal
  },
  /** A row read by any list (the snapshot, older pages, the search, or opened alone), by id. */
  decisionById(): (id: string | null) => DecisionRowDto | null {
    return (id) => {
      if (id === null) return null
      return (
        this.decisions.find((d) => d.id === id) ??
        this.decisionSearch?.rows.find((d) => d.id === id) ??
        this.fullDecisions[id] ??
        null
      )
    }
  },
  visibleDecisions(): DecisionRowDto[] {
    const filter = this.decisionFilter
    return filter === 'all' ? this.decisions : this.decisions.filter((d) => d.rule === filter)
  },
  selectedDecision(): DecisionRowDto | null {
    return this.decisionById(this.selectedId)
  },
  previewDecision(): DecisionRowDto | null {
    return this.decisionById(this.previewId)
  },
  /** The snapshot row with the body fetched for it, when one was fetched. */
  fullDecision: (s) => (row: DecisionRowDto | null): DecisionRowDto | null => {
    if (!row) return null
    const full = s.fullDecisions[row.id]
    if (!full) return row
    const attachments = row.bodyAttachments.length > 0 ? row.bodyAttachments : (full.bodyAttachments ?? [])
    const attachmentsTotal = Math.max(row.bodyAttachmentsTotal ?? 0, full.bodyAttachmentsTotal ?? 0)
    return {
      ...row,
      bodyText: full.bodyText,
      bodyHtml: full.bodyHtml,
      bodyCut: full.bodyCut ?? false,
      preview: full.preview ?? row.preview,
      bodyAttachments: attachments,
      bodyAttachmentsTotal: attachmentsTotal,
    }
  },
  /**
   * Mail still waiting for the model: while a pass runs (the button's, the tick's or a scan's), what is
   * left of its batch, so that the header and the button say the same; else the stored count.
   */
  unprocessedCount(): number {
    const b = this.aiBatchProgress
    if (this.aiPassRunning && b && b.total > 0) return Math.max(0, b.total - b.processed)
    return this.snapshot?.decisionsUnprocessed ?? this.decisions.filter((d) => !d.aiProcessed).length
  },
  /** An AI pass is running: one this page started, or one whose progress the shell pushes (tick, scan). */
  aiPassRunning(): boolean {
    const b = this.aiBatchProgress
    return this.aiProcessing || (b !== null && b.stage !== 'completed' && b.stage !== 'failed')
  },
  eventAiTrace: (s) => (id: string): RecentHarnessRunDto[] =>
    s.eventTraceCache[id] ?? (s.snapshot?.recentHarnessRuns ?? []).filter((r) => r.eventId === id),
  isEventAiTraceLoading: (s) => (id: string) => Boolean(s.eventTraceLoading[id]),
})

export const mailActions = defineActions({
  setPreview(id: string | null) {
    this.previewId = id
  },
  /** A row opened for reading (double-click): the modal alone, not the drawer under it as well. */
  openPreviewAlone(id: string) {
    if (this.selectedId === id) this.setSelected(null)
    this.previewId = id
  },
  setFilter(filter: DecisionFilter) {
    this.decisionFilter = filter
  },
  setSelected(id: string | null) {
    this.selectedId = id
    if (id !== null && this.decisionById(id)?.aiProcessed) void this.loadEventAiTrace(id)
  },
  async loadEventAiTrace(id: string, force = false) {
    if (this.eventTraceLoading[id]) return
    if (this.eventTraceCache[id] && !force) return
    this.eventTraceLoading[id] = true
    try {
      this.eventTraceCache[id] = await ipc.eventHarnessRuns(id)
    } catch (error) {
      console.error('load AI trace failed', error)
    } finally {
      delete this.eventTraceLoading[id]
    }
  },
  invalidateEventAiTrace(id: string) {
    delete this.eventTraceCache[id]
  },
  /**
   * Reads the named mails' rows again, without their bodies, and puts them wherever a list holds them,
   * each with the bodies it had.
   */
  async rereadRows(ids: string[]) {
    for (const id of ids) {
      let row: DecisionRowDto | null
      try {
        row = plainRow(await ipc.getDecision(id, 0))
      } catch (error) {
        console.error('re-read row failed', error)
        continue
      }
      if (!row) {
        this.olderDecisions = this.olderDecisions.filter((r) => r.id !== id)
        if (this.decisionSearch) this.decisionSearch.rows = this.decisionSearch.rows.filter((r) => r.id !== id)
        delete this.fullDecisions[id]
        continue
      }
      patchRowKeepingBodies(this.snapshot?.decisions, row)
      patchRowKeepingBodies(this.olderDecisions, row)
      patchRowKeepingBodies(this.decisionSearch?.rows, row)
      const full = this.fullDecisions[id]
      if (full) {
        const kept = withHeldBodies(full, row)
        if (kept !== row) {
          this.fullDecisions[id] = kept
        } else {
          // the body changed: an open preview reads it again
          delete this.fullDecisions[id]
          if (this.previewId === id) void this.loadFullDecision(id)
        }
      }
    }
  },
  /** The next page of rows past the ones read (the snapshot's window first). */
  async loadOlderDecisions(limit = DECISION_PAGE_ROWS) {
    if (this.olderDecisionsLoading || !this.snapshot || !this.hasOlderDecisions) return
    this.olderDecisionsLoading = true
    try {
      const afterId = this.decisions.at(-1)?.id ?? null
      const page = await ipc.listDecisionPage({ filter: 'all', offset: this.decisions.length, limit, afterId })
      this.olderDecisions = withoutDuplicates(this.olderDecisions, plainRows(page.rows))
      if (this.snapshot) this.snapshot.decisionsTotal = page.total
    } catch (error) {
      this.failed(error)
    } finally {
      this.olderDecisionsLoading = false
    }
  },
  /** Starts a list over every stored mail (filter, mailbox and search text), from its first page. */
  async searchDecisions(query: DecisionSearchQuery) {
    const seq = ++searchSeq
    const state: DecisionSearchState = {
      filter: query.filter ?? 'all',
      mailboxId: query.mailboxId ?? null,
      search: (query.search ?? '').trim(),
      rows: [],
      total: 0,
      loading: true,
      error: null,
    }
    this.decisionSearch = state
    await this.readSearchPage(seq, 0, DECISION_PAGE_ROWS)
  },
  /** The search's next page. */
  async loadMoreSearch() {
    const s = this.decisionSearch
    if (!s || s.loading || s.rows.length >= s.total) return
    s.loading = true
    await this.readSearchPage(searchSeq, s.rows.length, DECISION_PAGE_ROWS)
  },
  clearDecisionSearch() {
    ++searchSeq
    this.decisionSearch = null
  },
  async readSearchPage(seq: number, offset: number, limit: number) {
    const s = this.decisionSearch
    if (!s) return
    try {
      const afterId = offset > 0 ? (s.rows[offset - 1]?.id ?? null) : null
      const page = await ipc.listDecisionPage({ filter: s.filter, mailboxId: s.mailboxId, search: s.search, offset, limit, afterId })
      if (seq !== searchSeq || !this.decisionSearch) return
      plainRows(page.rows)
      const rows = offset === 0 ? page.rows : withoutDuplicates(this.decisionSearch.rows, page.rows)
      this.decisionSearch = { ...this.decisionSearch, rows, total: page.total, loading: false, error: null }
    } catch (error) {
      if (seq !== searchSeq || !this.decisionSearch) return
      const text = errorDisplayText(error)
      this.decisionSearch = { ...this.decisionSearch, loading: false, error: text }
      this.setError(`搜索失败：${text}`)
    }
  },
  /** How many inbox rows the store holds, in all and per mailbox. */
  async loadInboxCounts() {
    const counts: Record<string, number> = {}
    try {
      counts.all = (await ipc.listDecisionPage({ filter: 'inbox', limit: 1 })).total
      for (const a of this.snapshot?.mailboxAccounts ?? [])
        counts[a.id] = (await ipc.listDecisionPage({ filter: 'inbox', mailboxId: a.id, limit: 1 })).total
      this.inboxCounts = counts
      this.inboxCountsError = null
    } catch (error) {
      console.error('inbox counts failed', error)
      // The counts read before stay; a mailbox never counted shows none rather than 0.
      const text = errorDisplayText(error)
      if (this.inboxCountsError !== text) this.setError(`读取邮件数失败：${text}`)
      this.inboxCountsError = text
    }
  },
  /** After a fresh snapshot: the older pages and the search read again over as many rows as they held. */
  async rereadDecisionLists() {
    await this.rereadOlderDecisions()
    const s = this.decisionSearch
    if (s) {
      const seq = searchSeq
      await this.readSearchPage(seq, 0, Math.max(DECISION_PAGE_ROWS, s.rows.length))
    }
  },
  /**
   * The rows past the snapshot's window read again, as many as were read, each page keyed on the last row
   * before it (the window's last first): mail stored meanwhile leaves no row out and none twice.
   */
  async rereadOlderDecisions() {
    const older = this.olderDecisions.length
    if (older === 0) return
    const window = this.snapshot?.decisions ?? []
    const rows: DecisionRowDto[] = []
    try {
      while (rows.length < older) {
        const afterId = (rows.at(-1) ?? window.at(-1))?.id ?? null
        const page = await ipc.listDecisionPage({ filter: 'all', offset: window.length + rows.length, limit: DECISION_PAGE_ROWS, afterId })
        rows.push(...plainRows(page.rows))
        if (page.rows.length === 0) break
      }
      this.olderDecisions = withoutDuplicates(window, rows).slice(window.length)
    } catch (error) {
      console.error('re-read older rows failed', error)
    }
  },
  /** Whether a row came without its body: the snapshot carries bodies of the newest mails only. */
  needsFullDecision(row: DecisionRowDto | null): boolean {
    if (!row) return false
    return row.bodyText === null && row.bodyHtml === null && !this.fullDecisions[row.id]
  },
  /** The row of a mail opened alone, each body cut to its first PREVIEW_BODY_BYTES (`whole`: not cut). */
  async loadFullDecision(id: string, whole = false) {
    if (this.fullDecisionLoading[id] || (this.fullDecisions[id] && !(whole && this.fullDecisions[id].bodyCut))) return
    this.fullDecisionLoading[id] = true
    delete this.fullDecisionErrors[id]
    try {
      const row = plainRow(await ipc.getDecision(id, whole ? null : PREVIEW_BODY_BYTES))
      if (row) this.fullDecisions[id] = row
      else this.fullDecisionErrors[id] = '找不到这封邮件'
    } catch (error) {
      this.fullDecisionErrors[id] = errorDisplayText(error)
    } finally {
      delete this.fullDecisionLoading[id]
    }
  },
  async processEventWithAi(id: string) {
    const r = await this.guarded({ map: 'busyEvents', key: id }, () => ipc.processEventWithAi(id), async () => {
      this.invalidateEventAiTrace(id)
      await this.refresh({ eventIds: [id] })
      await this.loadEventAiTrace(id, true)
      this.setNotice('邮件已交由 AI 处理')
    })
    return r !== null
  },
  async processUnprocessedWithAi() {
    const r = await this.guarded({ flag: 'aiProcessing' }, () => ipc.processUnprocessedWithAi(), async (count) => {
      this.eventTraceCache = {}
      await this.hydrate()
      const selected = this.selectedDecision
      if (selected?.aiProcessed) await this.loadEventAiTrace(selected.id, true)
      this.setNotice(count === 0 ? '没有待 AI 处理的邮件' : `AI 已处理 ${count} 封邮件`)
    })
    return r !== null
  },
})
