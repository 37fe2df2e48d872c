// Pure helpers of the accounts screen: the mailbox form, its payload, and the first-sync bar.
import type { MailboxAccountDto } from '../api/types'

export interface MailboxForm {
  provider: string
  email: string
  displayName: string
  imapHost: string
  imapPort: number | string | null
  authType: string
  credentialRef: string
  bodyCachePolicy: string
  smtpHost: string
  smtpPort: number | string | null
  smtpSecurity: string
  smtpCredential: string
}

export function freshMailboxForm(): MailboxForm {
  return {
    provider: 'imap',
    email: '',
    displayName: '',
    imapHost: '',
    imapPort: 993,
    authType: 'app_password',
    credentialRef: '',
    bodyCachePolicy: 'store_full',
    smtpHost: '',
    smtpPort: 465,
    smtpSecurity: 'tls',
    smtpCredential: '',
  }
}

/**
 * The form for editing. Both password fields start empty: the stored credential (a keychain reference, or
 * whatever else an account holds) never comes back into them, so a save that leaves them untouched keeps it.
 */
export function formFromAccount(a: MailboxAccountDto): MailboxForm {
  return {
    provider: a.provider,
    email: a.email,
    displayName: a.displayName ?? '',
    imapHost: a.imapHost ?? '',
    imapPort: a.imapPort ?? 993,
    authType: a.authType,
    credentialRef: '',
    bodyCachePolicy: a.bodyCachePolicy,
    smtpHost: a.smtpHost ?? '',
    smtpPort: a.smtpPort ?? 465,
    smtpSecurity: a.smtpSecurity || 'tls',
    smtpCredential: '',
  }
}

const orNull = (v: string): string | null => (v.trim() === '' ? null : v.trim())

function port(v: number | string | null): number | null {
  if (v === null || v === '') return null
  const n = Number(v)
  return Number.isFinite(n) && n !== 0 ? n : null
}

export function mailboxPayload(f: MailboxForm): Record<string, unknown> {
  return {
    provider: f.provider,
    email: f.email.trim(),
    displayName: orNull(f.displayName),
    imapHost: orNull(f.imapHost),
    imapPort: port(f.imapPort),
    authType: f.authType,
    credentialRef: orNull(f.credentialRef),
    bodyCachePolicy: f.bodyCachePolicy,
    smtpHost: orNull(f.smtpHost),
    smtpPort: port(f.smtpPort),
    smtpSecurity: f.smtpSecurity,
    smtpCredential: orNull(f.smtpCredential),
  }
}

export interface SyncReportLike {
  state: string
  kinds: Array<{ skipped?: boolean } & Record<string, unknown>>
  error: string | null
}

export function syncProgress(report: SyncReportLike | null): { label: string; done: number; total: number; ratio: number } {
  const kinds = report?.kinds ?? []
  const total = kinds.length
  const done = kinds.filter((k) => !k.skipped).length
  const label = report?.state === 'synced' ? '完成' : report?.state === 'stale' ? '部分滞后' : report?.state === 'disconnected' ? '断连' : '准备中'
  return { label, done, total, ratio: total === 0 ? 0 : done / total }
}
