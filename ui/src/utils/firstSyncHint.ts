// The hint after a new account's first sync: where the older mail is ("历史邮件"). It stays in the inbox
// header until the user dismisses it, so it is seen even when the first sync ran in the background. An
// account is remembered as new while it waits for its first sync; the notes live in the device storage.
const AWAITING_KEY = 'pellora:first-sync-awaiting'
const HINT_KEY = 'pellora:first-sync-hints'

interface AccountLike {
  id: string
  lastSeenUid?: number | string | null
}

function read(key: string): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? '[]')
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []
  } catch {
    return []
  }
}
function write(key: string, ids: string[]) {
  try {
    localStorage.setItem(key, JSON.stringify(ids))
  } catch {
    // the hint then lasts for this page only
  }
}
const synced = (a: AccountLike) => a.lastSeenUid !== null && a.lastSeenUid !== undefined && String(a.lastSeenUid) !== ''

/**
 * Notes the accounts of a fresh snapshot: one not synced yet is awaiting its first sync; one that was
 * awaiting and is synced now gets its hint. Accounts that are gone are forgotten. Returns the accounts
 * whose hint is shown.
 */
export function noteFirstSyncs(accounts: readonly AccountLike[]): string[] {
  const ids = new Set(accounts.map((a) => a.id))
  const awaiting = new Set(read(AWAITING_KEY).filter((id) => ids.has(id)))
  const hints = new Set(read(HINT_KEY).filter((id) => ids.has(id)))
  for (const a of accounts) {
    if (!synced(a)) awaiting.add(a.id)
    else if (awaiting.delete(a.id)) hints.add(a.id)
  }
  write(AWAITING_KEY, [...awaiting])
  write(HINT_KEY, [...hints])
  return [...hints]
}

export function firstSyncHints(): string[] {
  return read(HINT_KEY)
}

export function dismissFirstSyncHint(id: string) {
  write(HINT_KEY, read(HINT_KEY).filter((x) => x !== id))
}
