// Derived lists and texts of the inbox and the decision log.
import type { DecisionItemDto, DecisionRowDto, FocusHitDto } from '../api/types'
import { dueTime } from './sentinel'
import { headerText, parseRecipient, recipientText } from './mailContent'
import { localDate } from 'pellora-ui'

/** Height in px of one mail row of the inbox list (every row has it; the list draws only the visible ones). */
export const DECISION_ROW_HEIGHT = 56
/** Height in px of one card of the pending decisions (with the gap below it); the list draws only the visible ones. */
export const LOG_CARD_ROW_HEIGHT = 168
export const HISTORY_PAGE_SIZE = 30

export function isInboxRow(row: DecisionRowDto): boolean {
  return row.rule === 'allow' || (row.rule === 'protect' && row.verdict !== 'low')
}

export const normalizeQuery = (q: string | null | undefined) => (q ?? '').trim().toLowerCase()

export function pendingItemMatches(item: DecisionItemDto, normalized: string): boolean {
  if (normalized === '') return true
  const hay = [item.askText, item.evidenceExcerpt, item.subject, item.from]
    .filter((v): v is string => typeof v === 'string' && v !== '')
    .join(' ')
    .toLowerCase()
  return hay.includes(normalized)
}

/**
 * A sender as shown: "name <address>" when the header carries a display name, the address alone when
 * it does not (no name is made up from the address), the name alone when the address is empty, and
 * "（无地址）" for neither. Every part has been through `headerText`.
 */
export function senderDisplay(from: string | null | undefined): { name: string; address: string; text: string } {
  const p = parseRecipient(from ?? '')
  if (p.name === '' && p.address === '' && headerText(p.raw) === '') return { name: '', address: '', text: '' }
  const address = p.address.replace(/^<|>$/g, '').trim()
  const name = p.name !== p.address && p.name.toLowerCase() !== address.toLowerCase() ? p.name : ''
  return { name, address, text: recipientText({ name, address }) }
}

// The forms of "@" a display name can pass for an address with: "@" itself after NFKC (which folds the
// fullwidth U+FF20 and the small U+FE6B, the only characters whose NFKC holds an "@"; Unicode's
// confusables data, as ICU 72 ships it, maps no other character to "@"), the "a" in a circle that NFKC
// would fold to a plain letter (U+24D0, U+24B6, and the negative circled U+1F150), and the spelled-out
// "(at)" / "[at]".
const AT_SIGN = /@|\(\s*at\s*\)|\[\s*at\s*\]/iu
const CIRCLED_A = /[\u24D0\u24B6\u{1F150}]/u

/** Whether a display name writes an "@" in any of its look-alike forms. */
export function namesAnAddress(name: string): boolean {
  return CIRCLED_A.test(name) || AT_SIGN.test(name.normalize('NFKC'))
}

/**
 * Sender of an inbox row: the display name, else the address. A name that is itself an address
 * ("me@example.org" <attacker@evil.example>), and any name on mail from one of the user's own addresses,
 * shows with the real address beside it: neither may pass for mail the user wrote.
 */
export function rowSenderLabel(row: Pick<DecisionRowDto, 'from'>, ownAddresses: readonly string[] = []): string {
  const s = senderDisplay(row.from)
  if (s.text === '') return '未知发件人'
  const own = s.address !== '' && ownAddresses.some((a) => a.trim().toLowerCase() === s.address.toLowerCase())
  if (s.name !== '' && s.address !== '' && (namesAnAddress(s.name) || own)) return s.text
  return s.name || s.address || s.text
}

/** Sender of a decision card: the whole address (the name when there is none). */
export function cardSenderLabel(from: string | null | undefined): string {
  const s = senderDisplay(from)
  return s.address || s.text || '未知发件人'
}

/**
 * The row's AI badge. `localTiers` are the model tiers whose endpoint runs on the user's own machine or
 * network: mail one of them judged went to no remote model, and its badge says so.
 */
export function aiBadge(
  row: DecisionRowDto,
  localTiers: ReadonlySet<string> = new Set(),
): { text: string; tone: 'honey' | 'info' | 'allow' } {
  if (!row.aiProcessed) return { text: '待 AI 处理', tone: 'honey' }
  if (row.aiTierUsed === 'local_heuristic') return { text: 'AI · 本地', tone: 'info' }
  if (row.aiDegradedFromTier) return { text: 'AI · 降级', tone: 'honey' }
  if (row.aiTierUsed && localTiers.has(row.aiTierUsed)) return { text: 'AI · 本地模型', tone: 'allow' }
  return { text: 'AI · 远程', tone: 'allow' }
}

export function primaryFocusHit(hits: FocusHitDto[] | null | undefined): FocusHitDto | null {
  const list = hits ?? []
  return list.find((h) => h.priority === 'top') ?? list[0] ?? null
}

export function totalPages(total: number): number {
  return total === 0 ? 1 : Math.max(1, Math.ceil(total / HISTORY_PAGE_SIZE))
}

// A cell a spreadsheet would take as a formula (a mail's text can begin with one) is kept as text by a
// leading apostrophe; the service's dashboard export follows the same rule.
const CSV_FORMULA_START = /^[=+\-@\t\r]/
const csvCell = (v: unknown) => {
  const text = v === null || v === undefined ? '' : String(v)
  return `"${(CSV_FORMULA_START.test(text) ? `'${text}` : text).replace(/"/g, '""')}"`
}

export function decisionsCsv(items: DecisionItemDto[]): string {
  const header = '时间,状态,紧急程度,事项,邮件主题,发件人,原文摘录'
  const lines = items.map((i) =>
    [i.resolvedAt ?? i.createdAt, i.status, i.urgency, i.askText, i.subject, i.from, i.evidenceExcerpt].map(csvCell).join(','),
  )
  return `\uFEFF${[header, ...lines].join('\n')}`
}

/** Today minus 30 days in local time, as YYYY-MM-DD. */
export function defaultHistoricalDate(now: Date = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 30)
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
}

/** A decision card's deadline tag; a future deadline carries its date, as on the sentinel's stack. */
export function decisionDeadlineText(item: Pick<DecisionItemDto, 'deadline' | 'deadlineSource'>, nowMs: number = Date.now()): string {
  if (!item.deadline) return ''
  const t = dueTime(item.deadline, nowMs)
  return item.deadlineSource === 'focus_project' ? `参考焦点截止 ${t}` : `截止 ${t}`
}

/** Prefix of the event id a test delivery carries: no mail is stored under it. */
export const TEST_DELIVERY_EVENT_PREFIX = 'manual-event'

/** Whether a bubble stands for a stored mail, so "打开邮件" can open it (a test delivery's does not). */
export function bubbleOpensMail(spec: { eventId: string | null | undefined }): boolean {
  const id = spec.eventId ?? ''
  return id !== '' && !id.startsWith(TEST_DELIVERY_EVENT_PREFIX)
}

/** How many of the newest messages the first sync of an account takes (without a start date). */
export const FIRST_SYNC_LIMIT = 50
/** A first-sync notice stays this long: it tells how to get the older mail. */
export const FIRST_SYNC_NOTICE_MS = 12_000

interface AccountCursor {
  id: string
  email: string
  lastSeenUid?: string | null
}
interface SyncedRows {
  mailboxAccounts: AccountCursor[]
  decisions: ReadonlyArray<{ mailboxId: string; receivedAt: string }>
}

/**
 * The note after an account's first sync (its UID cursor was unset before and is set now) that took
 * the full first batch, so older mail may be on the server: how to get it ("历史邮件" from a date
 * before the oldest mail taken). `fetched` holds the sync results' counts where known; without one
 * the account's stored mails are counted. Null when no account had such a first sync.
 */
export function firstSyncNotice(before: readonly AccountCursor[], after: SyncedRows, fetched: Record<string, number> = {}): string | null {
  const unset = new Set(before.filter((a) => !a.lastSeenUid).map((a) => a.id))
  const notes: string[] = []
  for (const account of after.mailboxAccounts) {
    if (!unset.has(account.id) || !account.lastSeenUid) continue
    const rows = after.decisions.filter((r) => r.mailboxId === account.id)
    if ((fetched[account.id] ?? rows.length) < FIRST_SYNC_LIMIT) continue
    let oldest = Infinity
    for (const r of rows) oldest = Math.min(oldest, Date.parse(r.receivedAt))
    const date = Number.isFinite(oldest) ? localDate(oldest) : ''
    notes.push(
      date
        ? `${account.email} 首次同步取回了最新 ${FIRST_SYNC_LIMIT} 封（最早一封 ${date}）；更早的邮件可在收件箱点“历史邮件”，选 ${date} 之前的日期拉取`
        : `${account.email} 首次同步取回了最新 ${FIRST_SYNC_LIMIT} 封；更早的邮件可在收件箱点“历史邮件”按日期拉取`,
    )
  }
  return notes.length > 0 ? notes.join('；') : null
}
