// The hint after a new account's first sync: where the older mail is ("历史邮件"). It stays in the inbox
// header until the user dismisses it, so it is seen even when the first sync ran in the background. An
// account is remembered as new while it waits for its first sync; the notes live in the device storage.
const AWAITING_KEY = 'pellora:first-sync-awaiting'
const HINT_KEY = 'pellora:first-sync-hints'
// The received time (ms) of the oldest mail each first sync brought, taken when its hint was noted: a
// later history pull stores older mail, which is not what the first sync fetched.
const OLDEST_KEY = 'pellora:first-sync-oldest'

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

function readOldest(): Record<string, number> {
  try {
    const v = JSON.parse(localStorage.getItem(OLDEST_KEY) ?? '{}')
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {}
    return Object.fromEntries(Object.entries(v).filter((e): e is [string, number] => Number.isFinite(e[1])))
  } catch {
    return {}
  }
}
function writeOldest(map: Record<string, number>) {
  try {
    localStorage.setItem(OLDEST_KEY, JSON.stringify(map))
  } catch {
    // the date then lasts for this page only
  }
}

/**
 * Notes the accounts of a fresh snapshot: one not synced yet is awaiting its first sync; one that was
 * awaiting and is synced now gets its hint, with the oldest mail that sync brought (`oldestOf`, read
 * now, before any history pull adds older ones). Accounts that are gone are forgotten. Returns the
 * accounts whose hint is shown.
 */
export function noteFirstSyncs(accounts: readonly AccountLike[], oldestOf: (id: string) => number = () => NaN): string[] {
  const ids = new Set(accounts.map((a) => a.id))
  const awaiting = new Set(read(AWAITING_KEY).filter((id) => ids.has(id)))
  const hints = new Set(read(HINT_KEY).filter((id) => ids.has(id)))
  const oldest = Object.fromEntries(Object.entries(readOldest()).filter(([id]) => ids.has(id)))
  for (const a of accounts) {
    if (!synced(a)) {
      awaiting.add(a.id)
      delete oldest[a.id]
    } else if (awaiting.delete(a.id)) {
      hints.add(a.id)
      const t = oldestOf(a.id)
      if (Number.isFinite(t)) oldest[a.id] = t
    }
  }
  write(AWAITING_KEY, [...awaiting])
  write(HINT_KEY, [...hints])
  writeOldest(oldest)
  return [...hints]
}

/** The received time (ms) of the oldest mail the account's first sync brought; NaN when not noted. */
export function firstSyncOldest(id: string): number {
  return readOldest()[id] ?? NaN
}

export function firstSyncHints(): string[] {
  return read(HINT_KEY)
}

export function dismissFirstSyncHint(id: string) {
  write(HINT_KEY, read(HINT_KEY).filter((x) => x !== id))
}
