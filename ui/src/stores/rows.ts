// The row lists' helpers, shared by the mail and the pending parts.
import { markRaw } from 'vue'
import type { DecisionRowDto } from '../api/types'

// Rows of the lists that grow with the mailbox are replaced whole when they change, never edited in
// place: they stay plain objects, so a list of a thousand rows costs one reactive array rather than a
// proxy per row and per field, and a re-read does not walk them.
export function plainRows<T extends object>(rows: T[]): T[] {
  for (const row of rows) if (row && typeof row === 'object') markRaw(row)
  return rows
}
export const plainRow = <T extends object>(row: T | null): T | null => (row && typeof row === 'object' ? markRaw(row) : row)

export function withoutDuplicates<T extends { id: string }>(base: T[], extra: T[]): T[] {
  if (extra.length === 0) return base
  const seen = new Set(base.map((r) => r.id))
  return base.concat(extra.filter((r) => !seen.has(r.id)))
}

/**
 * The row of a re-read that carries no body, with the bodies the held row has: a re-read after a change
 * never fetches a body again. A changed preview means the body itself changed: the held bodies go, and
 * the mail's body is read again when it is opened.
 */
export function withHeldBodies(held: DecisionRowDto, fresh: DecisionRowDto): DecisionRowDto {
  if (held.preview !== fresh.preview) return fresh
  return markRaw({ ...fresh, bodyText: held.bodyText, bodyHtml: held.bodyHtml, bodyCut: held.bodyCut })
}

/** Replaces the row with the same id in place, keeping the bodies it has; whether there was one. */
export function patchRowKeepingBodies(rows: DecisionRowDto[] | undefined, row: DecisionRowDto): boolean {
  if (!rows) return false
  const index = rows.findIndex((r) => r.id === row.id)
  if (index < 0) return false
  rows[index] = withHeldBodies(rows[index], row)
  return true
}
