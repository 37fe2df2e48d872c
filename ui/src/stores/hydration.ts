// The last snapshot and how the page reads it again: whole, or the named mails' rows and the bounded
// snapshot. Every data change is a command followed by such a read.
import { ipc } from '../api/ipc'
import type { AppSnapshot } from '../api/types'
import { rawErrorText } from '../utils/cloudErrorText'
import { isNamedChange, type ChangedData } from '../utils/changes'
import { defineActions } from './part'
import { plainRows } from './rows'

const SETTINGS_PROBLEMS = ['读取应用设置失败', '解析应用设置失败', '应用设置版本不兼容']

export function plainSnapshot(snapshot: AppSnapshot): AppSnapshot {
  for (const rows of [snapshot.decisions, snapshot.decisionItems, snapshot.audit, snapshot.threadLines, snapshot.notifyHistory])
    if (Array.isArray(rows)) plainRows(rows as object[])
  return snapshot
}

export const hydrationState = () => ({
  snapshot: null as AppSnapshot | null,
  loading: false,
})

export const hydrationActions = defineActions({
  async hydrate() {
    this.loading = true
    this.error = null
    try {
      const snapshot = plainSnapshot(await ipc.snapshot())
      this.snapshot = snapshot
      this.noteFirstSyncHints(snapshot.mailboxAccounts)
      if (snapshot.mailboxAccounts.length > 0 && !this.firstRunCompleted) this.completeOnboarding()
      await this.rereadChat(snapshot)
      await this.rereadDecisionLists()
      await this.rereadPendingLists()
      // A re-read never opens the drawer by itself: only the user's choice selects a mail, and a
      // selected mail that is gone closes it.
      if (this.selectedId !== null && !this.decisionById(this.selectedId)) this.setSelected(null)
      const problem = snapshot.audit.find((a) => a.target === 'app_settings' && SETTINGS_PROBLEMS.includes(a.action))
      if (problem) this.setError(`${problem.action}：已恢复默认设置，请检查系统设置。`)
    } catch (error) {
      this.error = rawErrorText(error)
      console.error('hydrate failed', error)
    } finally {
      this.loading = false
      void this.bindSyncProgress()
      void this.bindAiProgress()
      void this.bindChatTurn()
    }
  },
  /**
   * The shell said a background pass changed stored records: read again what it names (everything when
   * it names nothing). Forms keep what the user typed (each keeps its own copy while edited); a toast
   * on screen stays.
   */
  async refreshAfterBackgroundChange(change: ChangedData = {}) {
    const error = this.error
    const before = this.snapshot?.mailboxAccounts ?? []
    await this.refresh(change)
    if (this.error !== null) return
    // hydrate clears the error line: one still on screen (its timer running) stays there.
    if (error !== null && this.noticeTimer !== null) this.error = error
    // The tick may have made an account's first sync: say so as a manual sync would.
    else await this.noticeAfterSync('', before)
  },
  /**
   * Re-reads what changed: the rows of the mails named (painted at once), then the bounded snapshot
   * (which holds the asks and reminders named); with nothing named, everything hydrate reads. Actions,
   * chat answers and the background-change event use it.
   */
  async refresh(change: ChangedData = {}) {
    if (!isNamedChange(change)) {
      await this.hydrate()
      return
    }
    await this.rereadRows(change.eventIds ?? [])
    await this.rereadSnapshot('refresh')
  },
  /** The bounded snapshot alone, read again; a failed read keeps the one before (logged as `what`'s). */
  async rereadSnapshot(what: string) {
    try {
      const windowEnd = this.snapshot?.decisions.at(-1)?.id
      this.snapshot = plainSnapshot(await ipc.snapshot())
      // New mail moved the window: the older rows are read again from its new end, leaving no gap.
      if (this.snapshot.decisions.at(-1)?.id !== windowEnd) await this.rereadOlderDecisions()
    } catch (error) {
      console.error(`${what}: snapshot failed`, error)
    }
  },
})
