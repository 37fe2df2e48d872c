// The mailbox accounts and their syncs, with the hint that follows an account's first sync.
import { ipc } from '../api/ipc'
import type { DecisionRowDto, Json, MailboxAccountDto, MailboxSyncDto } from '../api/types'
import { dismissFirstSyncHint, noteFirstSyncs } from '../utils/firstSyncHint'
import { FIRST_SYNC_LIMIT, FIRST_SYNC_NOTICE_MS, firstSyncNotice } from '../utils/mailRows'
import { defineActions } from './part'

export const accountsState = () => ({
  /** Accounts whose first-sync hint shows in the inbox header until dismissed. */
  firstSyncHintIds: [] as string[],
})

export const accountsActions = defineActions({
  /** The accounts of a fresh snapshot noted for their first sync; the hints to show follow from them. */
  noteFirstSyncHints(accounts: MailboxAccountDto[]) {
    const rows = this.decisions
    this.firstSyncHintIds = noteFirstSyncs(accounts, (id) => {
      let oldest = NaN
      for (const r of rows) if (r.mailboxId === id) oldest = Math.min(Number.isNaN(oldest) ? Infinity : oldest, Date.parse(r.receivedAt))
      return oldest
    })
  },
  /** The user dismissed the account's hint about older mail. */
  dropFirstSyncHint(id: string) {
    dismissFirstSyncHint(id)
    this.firstSyncHintIds = this.firstSyncHintIds.filter((x) => x !== id)
  },
  async addMailboxAccount(draft: Json) {
    return (await this.simple({ flag: 'mailboxBusy' }, () => ipc.addMailboxAccount(draft), '邮箱账户已添加')) !== null
  },
  async updateMailboxAccount(input: Json & { id: string }) {
    const guard = { map: 'busyMailboxes' as const, key: input.id }
    return (await this.simple(guard, () => ipc.updateMailboxAccount(input), '邮箱账户已更新')) !== null
  },
  async deleteMailboxAccount(id: string) {
    const r = await this.simple({ map: 'busyMailboxes', key: id }, () => ipc.deleteMailboxAccount(id), (n) => `邮箱已删除，已清除 ${n} 封本地邮件`)
    return r !== null
  },
  async clearMailboxCache(id: string) {
    const r = await this.simple({ map: 'busyMailboxes', key: id }, () => ipc.clearMailboxCache(id), (n) => `已清空 ${n} 封缓存邮件，可重新同步拉取`)
    return r !== null
  },
  async toggleMailboxAccount(id: string) {
    await this.simple({ map: 'busyMailboxes', key: id }, () => ipc.toggleMailboxAccount(id), '邮箱监听状态已更新')
  },
  async syncMailbox(id: string) {
    const before = this.snapshot?.mailboxAccounts ?? []
    const r = await this.guarded({ map: 'busyMailboxes', key: id }, () => ipc.syncMailbox(id), async (res) => {
      await this.hydrate()
      if (res.ok) await this.noticeAfterSync(`${res.mailboxEmail} 同步完成，新增 ${res.imported} 封`, before, [res])
      else this.setError(`${res.mailboxEmail}：${res.message}`)
    })
    return r !== null && (r.value?.ok ?? true)
  },
  async syncMailboxSince(id: string, since: string) {
    const r = await this.guarded({ map: 'busyMailboxes', key: id }, () => ipc.syncMailboxSince(id, since), async (res) => {
      await this.hydrate()
      // The hint stays: mail older than the date pulled from may still be on the server.
      if (res.ok) this.setNotice(`${res.mailboxEmail} 拉取 ${since} 起的历史邮件完成，新增 ${res.imported} 封`)
      else this.setError(`${res.mailboxEmail}：${res.message}`)
    })
    return r !== null && (r.value?.ok ?? true)
  },
  async refetchMailboxBodies(id: string) {
    const r = await this.guarded({ map: 'busyMailboxes', key: id }, () => ipc.refetchMailboxBodies(id), async (res) => {
      await this.hydrate()
      if (res.ok) this.setNotice(res.message)
      else this.setError(`${res.mailboxEmail}：${res.message}`)
    })
    return r !== null && (r.value?.ok ?? true)
  },
  /**
   * A sync's notice, with how to get older mail after an account's first sync. Of each account that had
   * one, the store gives the rows that sync can have taken (its newest) and, unless the sync said how many
   * it fetched, the count: the rows at hand may hold none of an account's mail.
   */
  async noticeAfterSync(text: string, before: MailboxAccountDto[], results: MailboxSyncDto[] = []) {
    const fetched: Record<string, number> = Object.fromEntries(results.filter((r) => r.ok).map((r) => [r.mailboxId, r.fetched]))
    const unset = new Set(before.filter((a) => !a.lastSeenUid).map((a) => a.id))
    const rows: DecisionRowDto[] = []
    for (const a of this.snapshot?.mailboxAccounts ?? []) {
      if (!unset.has(a.id) || !a.lastSeenUid) continue
      try {
        const page = await ipc.listDecisionPage({ filter: 'all', mailboxId: a.id, limit: FIRST_SYNC_LIMIT })
        rows.push(...page.rows)
        fetched[a.id] ??= page.total
      } catch (error) {
        console.error('first sync rows failed', error)
      }
    }
    const snapshot = this.snapshot
    const note = snapshot ? firstSyncNotice(before, { mailboxAccounts: snapshot.mailboxAccounts, decisions: rows }, fetched) : null
    if (note === null) {
      if (text !== '') this.setNotice(text)
      return
    }
    this.setNotice(text === '' ? note : `${text}。${note}`)
    this.scheduleNoticeDismiss(FIRST_SYNC_NOTICE_MS)
  },
  async syncAllMailboxes() {
    let outcome = false
    const before = this.snapshot?.mailboxAccounts ?? []
    await this.guarded({ flag: 'syncBusy' }, () => ipc.syncAllMailboxes(), async (results) => {
      await this.hydrate()
      if (results.length === 0) {
        this.setNotice('没有可同步的邮箱账户')
        outcome = true
        return
      }
      const imported = results.reduce((sum, r) => sum + r.imported, 0)
      const failed = results.filter((r) => !r.ok)
      if (failed.length === results.length) {
        this.setError(results.map((r) => `${r.mailboxEmail}：${r.message}`).join('；'))
        return
      }
      await this.noticeAfterSync(`同步完成，新增 ${imported} 封，${failed.length} 个邮箱需要处理配置`, before, results)
      outcome = failed.length === 0
    })
    return outcome
  },
})
