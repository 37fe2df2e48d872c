import { formatInteger, lookupLabel, type LabelTable } from 'pellora-ui'

export {
  dataClassLabel,
  dataClassSummary,
  cloudAuthLabel,
  cloudAuthDesc,
  actionTypeLabel,
  ruleKindLabel,
} from 'pellora-ui'

const RULE_RESULT: LabelTable = { allow: '允许', protect: '保护', block: '拦截' }
const DECISION_VERDICT: LabelTable = { important: '重要', reminder: '提醒', low: '次要', none: '无' }
const ACCOUNT_STATUS: LabelTable = { connected: '已连接', paused: '已暂停', error: '异常' }
const PROVIDER: LabelTable = {
  imap: 'IMAP',
  gmail: 'Gmail',
  outlook: 'Outlook',
  custom: '自定义',
  openai_compatible: 'OpenAI 兼容接口',
  local_heuristic: '本地规则引擎',
  local: '本地模式',
}
const AUTH_TYPE: LabelTable = { app_password: '应用专用密码', password: '密码', oauth: 'OAuth 授权' }

type Code = string | null | undefined

export const ruleResultLabel = (v: Code) => lookupLabel(RULE_RESULT, v)
export const decisionVerdictLabel = (v: Code) => lookupLabel(DECISION_VERDICT, v)
export const accountStatusLabel = (v: Code) => lookupLabel(ACCOUNT_STATUS, v)
export const providerLabel = (v: Code) => lookupLabel(PROVIDER, v)
export const authTypeLabel = (v: Code) => lookupLabel(AUTH_TYPE, v)

// An attachment's kind in words by its media type; the type itself goes to the tooltip.
const MEDIA_KINDS: Array<[RegExp, string]> = [
  [/^application\/pdf$/, 'PDF 文档'],
  [/^application\/(zip|x-zip-compressed|x-7z-compressed|x-rar-compressed|vnd\.rar|gzip|x-gzip|x-tar|x-bzip2|x-xz)$/, '压缩包'],
  [/^application\/(msword|vnd\.openxmlformats-officedocument\.wordprocessingml\..*|vnd\.oasis\.opendocument\.text|rtf)$/, 'Word 文档'],
  [/^(application\/(vnd\.ms-excel|vnd\.openxmlformats-officedocument\.spreadsheetml\..*|vnd\.oasis\.opendocument\.spreadsheet)|text\/csv)$/, '表格'],
  [/^application\/(vnd\.ms-powerpoint|vnd\.openxmlformats-officedocument\.presentationml\..*|vnd\.oasis\.opendocument\.presentation)$/, '演示文稿'],
  [/^text\/calendar$/, '日程邀请'],
  [/^message\/rfc822$/, '邮件'],
  [/^text\/html$/, '网页'],
  [/^text\//, '文本'],
  [/^image\//, '图片'],
  [/^audio\//, '音频'],
  [/^video\//, '视频'],
]

// Media types by file name ending, for attachments sent as a bare byte stream.
const TYPE_OF_ENDING: Record<string, string> = {
  pdf: 'application/pdf',
  zip: 'application/zip', '7z': 'application/x-7z-compressed', rar: 'application/vnd.rar', gz: 'application/gzip', tar: 'application/x-tar',
  doc: 'application/msword', docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', csv: 'text/csv',
  ppt: 'application/vnd.ms-powerpoint', pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  txt: 'text/plain', ics: 'text/calendar', eml: 'message/rfc822',
}

const kindOfType = (type: string) => MEDIA_KINDS.find(([pattern]) => pattern.test(type))?.[1] ?? null

export function attachmentKindLabel(mimeType: Code, filename?: Code): string {
  const type = (mimeType ?? '').trim().toLowerCase().split(';')[0].trim()
  const ending = /\.([a-z0-9]+)$/.exec((filename ?? '').trim().toLowerCase())?.[1] ?? ''
  return kindOfType(type) ?? kindOfType(TYPE_OF_ENDING[ending] ?? '') ?? '文件'
}

export type DeliveryTone = 'allow' | 'block' | 'honey' | 'default'

export function deliveryStatusTone(status: Code): DeliveryTone {
  if (status === '已送达') return 'allow'
  if (status === '投递失败') return 'block'
  if (status === '待投递') return 'honey'
  return 'default'
}

// ---- channels and reminder deliveries ----------------------------------------------------------

/** Reminder channel labels (as the mail rows and the delivery history carry them) to channel ids. */
const REMINDER_CHANNEL_IDS: Record<string, string> = {
  桌面气泡: 'bubble',
  'OS 原生通知': 'desktop',
  '本地 Webhook': 'local-webhook',
}
/** The dispatcher's text for a reminder whose channel had no adapter, i.e. was switched off. */
export const ADAPTER_MISSING = 'notification adapter missing'
export const CHANNEL_OFF_STATUS = '通道未开启'
/** A reminder that waited for its channel past its time: closed unsent, open to a retry by hand. */
export const CHANNEL_OFF_EXPIRED = '已过期（通道未开启）'
const CHANNEL_OFF_DETAIL = '该通道未开启，提醒没有投递'
const CHANNEL_OFF_WAITING = '通道开启后投递'
const CHANNEL_OFF_MISSED = '通道未开启时已过提醒时间，可手动重试'
/** A reminder kept without an alert: its mail was already old when imported, or it came in a burst. */
export const RECORDED_OLD_MAIL = '仅记录'
export const RECORDED_IN_SUMMARY = '已汇总'
const RECORDED_DETAILS: Record<string, string> = {
  [RECORDED_OLD_MAIL]: '导入时已是一天前的邮件，只记录、不弹出提醒',
  [RECORDED_IN_SUMMARY]: '同时到期的提醒过多，已由一条汇总通知告知，可手动重试',
}

interface ChannelLike {
  id: string
  kind: string
  status: string
  on: boolean
}

/**
 * The tag of a channel card. The service recomputes only the webhook's status text; the other local
 * switches keep the text they started with, so their tag follows the switch here.
 */
export function channelStatusText(c: ChannelLike): string {
  if (c.kind === 'local' && c.id !== 'local-webhook' && (c.status === '已启用' || c.status === '已停用'))
    return c.on ? '已启用' : '已停用'
  return c.status
}

const channelOff = (label: string, channels: ChannelLike[]): boolean => {
  const id = REMINDER_CHANNEL_IDS[label]
  if (!id) return false
  const c = channels.find((x) => x.id === id)
  // As the dispatcher counts them: a missing bubble entry is on, a missing desktop or webhook entry off.
  return c ? !c.on : id !== 'bubble'
}

export interface ReminderView {
  status: string
  tone: DeliveryTone
  detail: string | null
  /** The stored error text as it came, for a tooltip; null when there is none. */
  raw: string | null
  failed: boolean
}

/**
 * How one reminder delivery shows. A reminder whose channel is off was never a failed delivery: it waits
 * ("通道未开启") and, past its time, closes as "已过期（通道未开启）". Older stores hold such reminders as
 * failed with the dispatcher's "notification adapter missing": they show as missed too. Other stored
 * errors are the adapters' own texts; they show in Chinese, the raw text kept for the tooltip.
 */
export function reminderView(channelLabel: string, status: string, detail: string | null | undefined, channels: ChannelLike[]): ReminderView {
  const raw = detail && detail.trim() !== '' ? detail.trim() : null
  if (status === CHANNEL_OFF_STATUS) return { status, tone: 'honey', detail: CHANNEL_OFF_WAITING, raw, failed: false }
  if (status === CHANNEL_OFF_EXPIRED) return { status, tone: 'default', detail: CHANNEL_OFF_MISSED, raw, failed: false }
  const recorded = RECORDED_DETAILS[status]
  if (recorded) return { status, tone: 'default', detail: recorded, raw, failed: false }
  const failed = status === '投递失败'
  if (failed && raw === ADAPTER_MISSING) return { status: CHANNEL_OFF_EXPIRED, tone: 'default', detail: CHANNEL_OFF_MISSED, raw, failed: false }
  if (failed && raw === null && channelOff(channelLabel, channels))
    return { status: CHANNEL_OFF_STATUS, tone: 'default', detail: CHANNEL_OFF_DETAIL, raw, failed: false }
  if (raw === null) return { status, tone: deliveryStatusTone(status), detail: null, raw, failed }
  return { status, tone: deliveryStatusTone(status), detail: deliveryErrorText(raw), raw, failed }
}

/** A delivery error in the interface's words; texts of other origins (such as HTTP errors) go behind "投递出错". */
export function deliveryErrorText(raw: string): string {
  if (raw === ADAPTER_MISSING) return CHANNEL_OFF_DETAIL
  if (raw.startsWith('skipped: ')) return `已跳过：${raw.slice('skipped: '.length) || '未说明原因'}`
  return /[\u4e00-\u9fff]/.test(raw) ? raw : '投递出错（详情见提示）'
}

/** One entry of a mail row's `notified` list ("channel · status"), shown with the channel's true state. */
export function notifiedView(entry: string, channels: ChannelLike[]): { text: string; tone: DeliveryTone } {
  const cut = entry.indexOf(' · ')
  if (cut < 0) return { text: entry, tone: 'default' }
  const channel = entry.slice(0, cut)
  const v = reminderView(channel, entry.slice(cut + 3), null, channels)
  return { text: `${channel} · ${v.status}`, tone: v.tone }
}

// ---- where a decision came from -----------------------------------------------------------------

interface RuleLike {
  id?: unknown
  kind?: unknown
  value?: unknown
}
const RULE_REASONS: Array<[string, string]> = [
  ['blocked by rule ', '拦截'],
  ['protected by rule ', '保护'],
  ['matched rule ', '命中'],
  ['规则 ', '命中'],
]

/**
 * A mail's decision source in words: the rule engine's reasons name a rule by its id, shown here by
 * the rule's criterion ("规则「域名 example.com」拦截"). The id stays in the tooltip (the raw text).
 */
export function ruleSourceText(ruleSrc: string | null | undefined, groups: unknown[]): string {
  const src = (ruleSrc ?? '').trim()
  for (const [prefix, verb] of RULE_REASONS) {
    if (!src.startsWith(prefix)) continue
    const id = src.slice(prefix.length).trim()
    if (!id.startsWith('rule_')) continue
    const rule = findRule(groups, id)
    if (!rule) return `已删除的规则${verb}`
    const kind = typeof rule.kind === 'string' ? rule.kind : '规则'
    const value = typeof rule.value === 'string' ? rule.value : ''
    return `规则「${kind} ${value}」${verb}`
  }
  return src
}

function findRule(groups: unknown[], id: string): RuleLike | null {
  for (const g of groups) {
    const rules = (g as { rules?: unknown }).rules
    if (!Array.isArray(rules)) continue
    const hit = rules.find((r: RuleLike) => r && r.id === id)
    if (hit) return hit as RuleLike
  }
  return null
}

/**
 * A mailbox's sync state in words; the server's UID cursor itself is for the tooltip only. A mailbox
 * whose last sync failed (status "error") is not up to date, however far its cursor got before; mail
 * still on the server and not stored (`unsynced`) means it is not up to date yet either.
 */
export function uidCursorText(uid: string | number | null | undefined, status?: string, unsynced?: number | null): string {
  const never = uid === null || uid === undefined || String(uid) === ''
  if (status === 'error') return never ? '同步失败' : '上次同步失败'
  if (never) return '尚未同步'
  return unsynced ? '仍有邮件待同步' : '已同步到最新'
}
/**
 * What a mailbox's card says of its sync, in one line: while a sync of it runs, what the intake is doing
 * ("同步中 · 正在下载 1 封大邮件 3.2 MB / 20 MB"); after a failed sync, why, and what to do; otherwise how
 * far it is, what still waits on the server and the older mail a history pull can bring.
 */
export interface AccountSyncFacts {
  status: string
  lastSeenUid: string | number | null | undefined
  unsyncedOnServer?: number | null
  olderOnServer?: number | null
  lastSyncError?: string | null
}
export function accountSyncLine(a: AccountSyncFacts, stage?: { label: string; detail: string | null; done: boolean } | null): string {
  if (stage && !stage.done) return stage.detail ? `${stage.label} · ${stage.detail}` : stage.label
  if (a.status === 'error' && a.lastSyncError) {
    const said = a.lastSyncError.trim()
    // A cause that says what to do already (or that it retries by itself) needs no advice behind it.
    const advice = /请|重试/.test(said) ? '' : '；请检查服务器地址、端口与网络，下次同步会自动重试'
    return `上次同步失败：${said}${advice}`
  }
  const base = uidCursorText(a.lastSeenUid, a.status, a.unsyncedOnServer)
  const parts = [base]
  if (a.status !== 'error' && a.unsyncedOnServer) parts[0] = `服务器上还有约 ${formatInteger(a.unsyncedOnServer)} 封邮件等待同步`
  if (a.status !== 'error' && a.olderOnServer) parts.push(`服务器上还有 ${formatInteger(a.olderOnServer)} 封较早的邮件，可用「历史邮件」拉取`)
  return parts.join(' · ')
}
export const UID_CURSOR_TIP = '已同步到的最新一封邮件在服务器上的 UID'
/** The tooltip of the sync state: the cursor's number, when there is one. */
export function uidCursorTip(uid: string | number | null | undefined): string {
  return uid === null || uid === undefined || String(uid) === '' ? UID_CURSOR_TIP : `${UID_CURSOR_TIP}：${uid}`
}

/**
 * A mailbox's state in words. A mailbox is created paused and taken up by the first background sync:
 * until that sync it waits, it was not paused by the user.
 */
export const AWAITING_FIRST_SYNC = '等待首次同步'
export function awaitingFirstSync(a: { status: string; lastSeenUid: number | string | null | undefined }): boolean {
  return a.status === 'paused' && (a.lastSeenUid === null || a.lastSeenUid === undefined || String(a.lastSeenUid) === '')
}
export function mailboxStateText(a: { status: string; lastSeenUid: number | string | null | undefined }): string {
  return awaitingFirstSync(a) ? AWAITING_FIRST_SYNC : accountStatusLabel(a.status)
}

/**
 * A mailbox shown by its address: some records carry the mailbox's id where the address belongs; the
 * id is looked up among the accounts (an unknown one shows as "未知邮箱", never as the id).
 */
export function mailboxAddressText(value: string | null | undefined, accounts: ReadonlyArray<{ id: string; email: string }>): string {
  const v = (value ?? '').trim()
  if (v === '') return ''
  const account = accounts.find((a) => a.id === v)
  if (account) return account.email
  return v.startsWith('mailbox_') ? '未知邮箱' : v
}

/** A channel's description line: the service's table says "toast" for the desktop's notifications. */
export const channelMetaText = (meta: string): string => meta.replace(/\s*原生 toast$/, ' 原生通知').replace(/\btoast\b/g, '通知')
