import { beforeEach, describe, expect, it } from 'vitest'
import { dismissFirstSyncHint, firstSyncOldest, noteFirstSyncs } from '../../src/utils/firstSyncHint'

beforeEach(() => localStorage.clear())

describe('the first-sync hint', () => {
  it("keeps the oldest mail of the first sync as it was then, not of what a history pull stored later", () => {
    const firstOldest = Date.parse('2026-11-02T08:00:00Z')
    let storedOldest = NaN
    const oldestOf = () => storedOldest
    // a new account: waiting for its first sync
    expect(noteFirstSyncs([{ id: 'm1', lastSeenUid: null }], oldestOf)).toEqual([])
    // its first sync brought mail back to 2026-11-02: the hint shows with that date
    storedOldest = firstOldest
    expect(noteFirstSyncs([{ id: 'm1', lastSeenUid: 50 }], oldestOf)).toEqual(['m1'])
    expect(firstSyncOldest('m1')).toBe(firstOldest)
    // a history pull stores mail from 1999: the hint's date stays the first sync's
    storedOldest = Date.parse('1999-09-20T00:00:00Z')
    expect(noteFirstSyncs([{ id: 'm1', lastSeenUid: 562 }], oldestOf)).toEqual(['m1'])
    expect(firstSyncOldest('m1')).toBe(firstOldest)
    dismissFirstSyncHint('m1')
    expect(noteFirstSyncs([{ id: 'm1', lastSeenUid: 562 }], oldestOf)).toEqual([])
  })

  it('has no date for an account whose first sync it did not see, and forgets accounts that are gone', () => {
    expect(noteFirstSyncs([{ id: 'm2', lastSeenUid: 9 }], () => Date.parse('2026-01-01T00:00:00Z'))).toEqual([])
    expect(Number.isNaN(firstSyncOldest('m2'))).toBe(true)
    noteFirstSyncs([{ id: 'm3', lastSeenUid: null }])
    noteFirstSyncs([{ id: 'm3', lastSeenUid: 1 }], () => 1000)
    expect(firstSyncOldest('m3')).toBe(1000)
    noteFirstSyncs([])
    expect(Number.isNaN(firstSyncOldest('m3'))).toBe(true)
  })
})
