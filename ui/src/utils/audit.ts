// Day and page arithmetic of the audit log screen.
import type { AuditEntryDto } from '../api/types'

export const AUDIT_PAGE_SIZE = 40

/** Today's date in UTC as "YYYY-MM-DD": days follow the stored UTC time stamps. */
export const utcToday = (now: Date = new Date()): string => now.toISOString().slice(0, 10)

export function entriesOfDay(entries: readonly AuditEntryDto[], day: string): AuditEntryDto[] {
  return entries.filter((e) => (e.createdAt ?? '').startsWith(day))
}

export function auditPage(entries: readonly AuditEntryDto[], page: number): { pageCount: number; shown: AuditEntryDto[] } {
  const pageCount = Math.max(1, Math.ceil(entries.length / AUDIT_PAGE_SIZE))
  const current = Math.max(1, Math.min(page, pageCount))
  return { pageCount, shown: entries.slice((current - 1) * AUDIT_PAGE_SIZE, current * AUDIT_PAGE_SIZE) }
}
