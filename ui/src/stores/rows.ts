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

/** Replaces the row with the same id in place; whether there was one. */
export function patchRow(rows: DecisionRowDto[] | undefined, row: DecisionRowDto): boolean {
  if (!rows) return false
  const index = rows.findIndex((r) => r.id === row.id)
  if (index < 0) return false
  rows[index] = row
  return true
}
