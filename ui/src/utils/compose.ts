// Pure pieces of the compose editor: building it from a stored message, the draft input sent on
// save, the reply subject, the status tag and the attachment limits.
import type { ComposeEditorState } from '../stores/compose'
import type { OutgoingDraftInputDto, OutgoingMessageDto, OutgoingAttachmentDto } from '../api/types'
import { splitAddressList } from './mailContent'

export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024
export const MAX_TOTAL_ATTACHMENT_BYTES = 20 * 1024 * 1024

export const LANGUAGES: ReadonlyArray<[string, string]> = [
  ['zh-CN', '中文（简体）'],
  ['zh-TW', '中文（繁体）'],
  ['en', 'English'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['es', 'Español'],
]

export function fallbackLanguage(settings: Record<string, unknown> | null | undefined): string {
  const pref = settings?.languagePreference
  return typeof pref === 'string' && pref.trim() !== '' ? pref : 'zh-CN'
}

export function blankEditor(mailboxId: string, language: string): ComposeEditorState {
  return {
    id: null,
    mailboxId,
    sourceEventId: null,
    sourceRunId: null,
    sourceAssignmentId: null,
    subject: '',
    bodyText: '',
    bodyHtml: '',
    recipientsTo: '',
    recipientsCc: '',
    recipientsBcc: '',
    inReplyTo: null,
    references: [],
    language,
    attachments: [],
    aiGenerated: false,
    errorMessage: null,
    needsBodyAuthorization: false,
  }
}

export function editorFromMessage(m: OutgoingMessageDto, language: string): ComposeEditorState {
  return {
    id: m.id,
    mailboxId: m.mailboxId,
    sourceEventId: m.sourceEventId ?? null,
    sourceRunId: m.sourceRunId ?? null,
    sourceAssignmentId: m.sourceAssignmentId ?? null,
    subject: m.subject ?? '',
    bodyText: m.bodyText ?? '',
    bodyHtml: m.bodyHtml ?? '',
    recipientsTo: (m.recipientsTo ?? []).join(', '),
    recipientsCc: (m.recipientsCc ?? []).join(', '),
    recipientsBcc: (m.recipientsBcc ?? []).join(', '),
    inReplyTo: m.inReplyTo ?? null,
    references: [...(m.references ?? [])],
    language: m.language || language,
    attachments: (m.attachments ?? []).map((a) => ({ ...a })),
    aiGenerated: false,
    errorMessage: null,
    needsBodyAuthorization: false,
  }
}

export function draftInput(e: ComposeEditorState): OutgoingDraftInputDto {
  return {
    id: e.id,
    mailboxId: e.mailboxId,
    sourceEventId: e.sourceEventId,
    sourceRunId: e.sourceRunId,
    sourceAssignmentId: e.sourceAssignmentId,
    subject: e.subject,
    bodyText: e.bodyText,
    bodyHtml: e.bodyHtml.trim() === '' ? null : e.bodyHtml,
    recipientsTo: splitAddressList(e.recipientsTo),
    recipientsCc: splitAddressList(e.recipientsCc),
    recipientsBcc: splitAddressList(e.recipientsBcc),
    inReplyTo: e.inReplyTo,
    references: [...e.references],
    language: e.language,
    attachments: e.attachments.map((a) => ({ ...a })),
  }
}

export function replySubject(subject: string | null | undefined): string {
  const s = subject ?? ''
  return s.trim().toLowerCase().startsWith('re:') ? s : `Re: ${s}`
}

export function composeStatusText(draft: OutgoingMessageDto | null, editor: ComposeEditorState | null): string {
  const ai = editor?.aiGenerated ?? false
  if (!draft) return ai ? 'AI 草稿（未保存）' : '新建草稿'
  if (draft.status === 'sent') return '已发送'
  if (draft.status === 'sending') return '发送中…'
  if (draft.status === 'failed') return '上次发送失败'
  return ai ? 'AI 草稿' : '草稿'
}

export interface PickedFile {
  name: string
  size: number
  type: string
}

export type AttachmentPlan =
  | { kind: 'add'; index: number }
  | { kind: 'too_large'; index: number; name: string }
  | { kind: 'total_exceeded'; index: number }

/** Which chosen files may be added, in order: an oversized file is skipped, the total limit stops. */
export function planAttachments(existing: OutgoingAttachmentDto[], files: PickedFile[]): AttachmentPlan[] {
  let total = existing.reduce((sum, a) => sum + (a.sizeBytes || 0), 0)
  const plan: AttachmentPlan[] = []
  for (let i = 0; i < files.length; i++) {
    const f = files[i]
    if (f.size > MAX_ATTACHMENT_BYTES) {
      plan.push({ kind: 'too_large', index: i, name: f.name })
      continue
    }
    if (total + f.size > MAX_TOTAL_ATTACHMENT_BYTES) {
      plan.push({ kind: 'total_exceeded', index: i })
      break
    }
    total += f.size
    plan.push({ kind: 'add', index: i })
  }
  return plan
}

export function attachmentId(nowMs: number = Date.now()): string {
  return `att_${nowMs}_${Math.random().toString(16).slice(2, 10)}`
}

/** Outbox recipient line: none, one or two joined with "、", or the first two and the count. */
export function recipientSummary(to: string[]): string {
  if (to.length === 0) return '（无收件人）'
  if (to.length <= 2) return to.join('、')
  return `${to.slice(0, 2).join('、')} 等 ${to.length} 人`
}

export function bodyPreviewLine(body: string | null | undefined): string {
  return (body ?? '').trim().replace(/\s+/g, ' ').slice(0, 120)
}
