// Display-only structuring of plain-text mail bodies and of recipient texts. Nothing here changes
// what is stored or what the AI reads. The cuts are heuristics: when a cut would leave no body the
// whole decoded text is shown instead.

export interface ParsedRecipient {
  raw: string
  name: string
  address: string
}

export type QuoteLabel = '发件人' | '发送时间' | '收件人' | '抄送' | '主题'

export interface QuoteHeaderField {
  label: QuoteLabel
  value: string
}

export interface BodySegments {
  body: string
  quote: string
  quoteHeader: QuoteHeaderField[]
  quoteBody: string
  signature: string
}

// "name <address>", the name quoted or not; the address may be empty ("Postmaster <>").
const RECIPIENT = /^\s*(?:"([^"]*)"|([^<]*?))\s*<([^>]*)>\s*$/u

/**
 * A recipient or sender text as shown, name and address through `headerText` (`raw` is the text as
 * given; shown as a tooltip it goes through `headerText` too). Without a display name the
 * name is the address; with an empty address (`Postmaster <>`) the address is "".
 */
export function parseRecipient(raw: string): ParsedRecipient {
  const text = headerText(raw)
  if (text === '') return { raw: raw ?? '', name: '', address: '' }
  const match = RECIPIENT.exec(text)
  if (!match) return { raw, name: text, address: text }
  const address = match[3].trim()
  const name = (match[1] ?? match[2] ?? '').trim()
  return { raw, name: name === '' ? address : name, address }
}

/** A recipient as one text: "name <address>", the name or the address alone, "（无地址）" for neither. */
export function recipientText(r: Pick<ParsedRecipient, 'name' | 'address'>): string {
  if (r.address === '') return r.name || NO_ADDRESS
  return r.name !== '' && r.name !== r.address ? `${r.name} <${r.address}>` : r.address
}

export const NO_ADDRESS = '（无地址）'

/**
 * Cuts typed or stored address text at ",", ";" and line breaks. A separator inside double quotes
 * or angle brackets does not cut, and a piece without "@" followed by a "name <address>" piece is a
 * display name holding a comma ("Doe, John <j@x>"), so the two stay one address.
 */
export function splitAddressList(text: string | null | undefined): string[] {
  const pieces: string[] = []
  let current = ''
  let quoted = false
  let angled = false
  for (const ch of text ?? '') {
    if (ch === '"' && !angled) quoted = !quoted
    else if (ch === '<' && !quoted) angled = true
    else if (ch === '>' && !quoted) angled = false
    if (!quoted && !angled && (ch === ',' || ch === ';' || ch === '\n' || ch === '\r')) {
      pieces.push(current)
      current = ''
      continue
    }
    current += ch
  }
  pieces.push(current)
  const trimmed = pieces.map((p) => p.trim()).filter((p) => p !== '')
  const out: string[] = []
  for (let i = 0; i < trimmed.length; i++) {
    let piece = trimmed[i]
    while (!piece.includes('@') && !piece.includes('<') && i + 1 < trimmed.length && trimmed[i + 1].includes('<')) {
      piece = `${piece}, ${trimmed[++i]}`
    }
    out.push(piece)
  }
  return out
}

const NUMERIC_REF = /&#(x?)([0-9a-fA-F]+);/g
const NAMED_REF: Record<string, string> = { '&nbsp;': ' ', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&apos;': "'" }

export function decodeHtmlEntities(input: string): string {
  if (!input || !input.includes('&')) return input
  const numeric = input.replace(NUMERIC_REF, (whole, hex: string, digits: string) => {
    if (!hex && !/^[0-9]+$/.test(digits)) return whole
    const code = parseInt(digits, hex ? 16 : 10)
    if (!Number.isFinite(code) || code > 0x10ffff) return whole
    return String.fromCodePoint(code)
  })
  const named = numeric.replace(/&(nbsp|lt|gt|quot|apos);/g, (whole) => NAMED_REF[whole] ?? whole)
  return named.replace(/&amp;/g, '&')
}

const DASH_WORDS = ['Original Message', 'Original', '原始邮件', 'Forwarded message', '转发邮件']
const STRUCTURE_MARKS = DASH_WORDS.map((w) => new RegExp(`-{3,}\\s*${w}\\s*-{3,}`, 'giu'))

const PAIR = (a: string, b: string) => `${a}\\s*${b}`
const TWO_CHAR_LABELS = ['地址', '邮编', '郵編', '手机', '手機', '电话', '電話', '传真', '傳真'].map((w) => PAIR(w[0], w[1]))
const FIELD_LABELS = [
  '发件人', '寄件人', '发送时间', '发件时间', '收件人', '抄送', '主题', '免费热线', '免費熱線', '保密提示',
  'From', 'To', 'Cc', 'Subject', 'Date', 'Sent', 'Tel', 'Fax', 'Mobile',
  ...TWO_CHAR_LABELS,
]
const FIELD_LABEL = new RegExp(`(${FIELD_LABELS.join('|')})(?=\\s*[:：])`, 'gu')

/** Puts line breaks back before known structure marks and field labels; no empty line remains. */
export function reflowMailText(text: string): string {
  let out = text
  for (const mark of STRUCTURE_MARKS) out = out.replace(mark, (m) => `\n${m}`)
  out = out.replace(FIELD_LABEL, (m) => `\n${m}`)
  return out.replace(/\n{2,}/g, '\n').replace(/^\n+/, '')
}

const QUOTE_DELIMITERS: RegExp[] = [
  ...DASH_WORDS.map((w) => new RegExp(`^-+\\s*${w}\\s*-+`, /[a-z]/i.test(w) ? 'iu' : 'u')),
  /^On\s.*wrote:\s*$/iu,
  /^在\s.*(写道|寫道)[:：]\s*$/u,
  /^发件人\s*[:：]/u,
  /^寄件人\s*[:：]/u,
  /^From\s*[:：]\s*.+@/iu,
]

const HARD_SIGNATURE = /^(--|—{2,}|_{3,})\s*$/u
const SIGNATURE_FIELDS = [
  new RegExp(`^(${TWO_CHAR_LABELS.join('|')}|免费热线|免費熱線)\\s*[:：]`, 'u'),
  /^(Tel|Fax|Mob|Mobile|E-mail|Email|Address)\s*[:：]/iu,
]
const DECORATION = /^-+\s*(Original Message|Original|原始邮件|Forwarded message|转发邮件)\s*-+\s*$/iu
const HEADER_FIELDS: Array<[RegExp, QuoteLabel]> = [
  [/^(发件人|寄件人|From)\s*[:：]/iu, '发件人'],
  [/^(发送时间|发件时间|日期|Date|Sent)\s*[:：]/iu, '发送时间'],
  [/^(收件人|To)\s*[:：]/iu, '收件人'],
  [/^(抄送|Cc)\s*[:：]/iu, '抄送'],
  [/^(主题|Subject)\s*[:：]/iu, '主题'],
]

const isBlank = (line: string) => line.trim() === ''
const isQuoteMarked = (line: string) => line.startsWith('>') || line.startsWith('\u203a')

function quoteStart(lines: string[]): number {
  let marked = 0
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    if (QUOTE_DELIMITERS.some((re) => re.test(line))) return i
    if (isQuoteMarked(line)) {
      marked += 1
      if (marked >= 2) return i - 1
    } else if (!isBlank(line)) {
      marked = 0
    }
  }
  return -1
}

function signatureStart(lines: string[]): number {
  for (let i = lines.length - 1; i >= 0; i--) if (HARD_SIGNATURE.test(lines[i])) return i
  let runTop = -1
  let runLength = 0
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i].trim()
    if (line === '') continue
    if (SIGNATURE_FIELDS.some((re) => re.test(line))) {
      runTop = i
      runLength += 1
    } else if (runLength >= 2) {
      break
    } else {
      runTop = -1
      runLength = 0
    }
  }
  return runLength >= 2 ? runTop : -1
}

function headerField(line: string): QuoteHeaderField | null {
  for (const [re, label] of HEADER_FIELDS) {
    const match = re.exec(line)
    if (match) return { label, value: line.slice(match[0].length).trim() }
  }
  return null
}

function parseQuote(quote: string): { quoteHeader: QuoteHeaderField[]; quoteBody: string } {
  if (quote === '') return { quoteHeader: [], quoteBody: '' }
  const lines = quote.split('\n')
  const header: QuoteHeaderField[] = []
  let stop = lines.length
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim()
    if (line === '' || DECORATION.test(line)) continue
    const field = headerField(line)
    if (!field) {
      stop = i
      break
    }
    header.push(field)
  }
  if (header.length === 0) return { quoteHeader: [], quoteBody: quote.trim() }
  return { quoteHeader: header, quoteBody: lines.slice(stop).join('\n').trim() }
}

const EMPTY: BodySegments = { body: '', quote: '', quoteHeader: [], quoteBody: '', signature: '' }

export function segmentMailBody(rawText: string | null | undefined): BodySegments {
  if (!rawText) return { ...EMPTY, quoteHeader: [] }
  const decoded = decodeHtmlEntities(rawText.replace(/\r\n/g, '\n').replace(/\r/g, '\n'))
  const lines = reflowMailText(decoded).split('\n')
  const start = quoteStart(lines)
  const own = start < 0 ? lines : lines.slice(0, start)
  const quote = start < 0 ? '' : lines.slice(start).join('\n').trim()
  const sig = signatureStart(own)
  const bodyLines = sig < 0 ? own : own.slice(0, sig)
  const body = bodyLines.join('\n').trim()
  const signature = sig < 0 ? '' : own.slice(sig).join('\n').trim()
  if (body === '') return { ...EMPTY, quoteHeader: [], body: decoded.trim() }
  return { body, quote, ...parseQuote(quote), signature }
}

// Characters that change how a name or subject reads without showing: the direction marks, embeddings,
// overrides and isolates ("invoice\u202Efdp.exe" shows as "invoiceexe.pdf"), the zero-width ones, soft
// hyphens, tag characters, and the blank fillers that pass for letters (Hangul fillers, the blank braille
// pattern) and pad a name until its end is cut off; control characters too; the variation selectors,
// interlinear annotation marks, musical formatting marks and the Arabic number signs, which show as
// nothing (or as a box on some fonts) and defeat matching. The desktop's file-name filter drops the same
// ones, so a name is saved as it was shown.
const HIDDEN =
  /[\u0000-\u001F\u007F-\u009F\u00AD\u034F\u0600-\u0605\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B-\u200F\u202A-\u202E\u2060-\u206F\u2800\u3164\uFE00-\uFE0F\uFEFF\uFFA0\uFFF9-\uFFFB\u{1D173}-\u{1D17A}\u{E0000}-\u{E007F}\u{E0100}-\u{E01EF}]/gu
// A letter may carry a few combining marks (Vietnamese stacks two or three); past that a run of them only
// smears over the text around it, so it is cut to that many.
const MARK_RUN = /(\p{M}{3})\p{M}+/gu
// Spaces of any width and the line and paragraph separators: a run of them shows as one space, so that
// no padding pushes the rest of a name out of sight.
const SPACING = /[\u0020\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]+/gu

/** An attachment's name as shown and offered for saving: it reads as it is, its real extension last. */
export function attachmentDisplayName(name: string | null | undefined): string {
  return (name ?? '').replace(HIDDEN, '').replace(MARK_RUN, '$1').replace(SPACING, ' ')
}

/** A header text (subject, name, address) as shown: as `attachmentDisplayName`, line breaks as spaces. */
export function headerText(text: string | null | undefined): string {
  return attachmentDisplayName((text ?? '').replace(/[\t\r\n]+/g, ' ')).trim()
}

/**
 * A shown file name cut before its extension ("报价.pdf" → "报价", ".pdf"): the name may be shortened on
 * screen, the extension never is. A name without one, or one that starts with its only dot, has none.
 */
export function splitExtension(name: string): { stem: string; extension: string } {
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || dot === name.length - 1) return { stem: name, extension: '' }
  return { stem: name.slice(0, dot), extension: name.slice(dot) }
}
