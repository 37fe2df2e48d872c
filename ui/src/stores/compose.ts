// Writing a mail: a new one, a draft, a reply (drafted by the AI on request), saved and sent.
import { ipc } from '../api/ipc'
import type { OutgoingAttachmentDto, OutgoingMessageDto } from '../api/types'
import { errorDisplayText } from '../utils/cloudErrorText'
import { blankEditor, draftInput, editorFromMessage, fallbackLanguage, replySubject } from '../utils/compose'
import { defineActions, defineGetters } from './part'

export interface ComposeEditorState {
  id: string | null
  mailboxId: string
  sourceEventId: string | null
  sourceRunId: string | null
  sourceAssignmentId: string | null
  subject: string
  bodyText: string
  bodyHtml: string
  recipientsTo: string
  recipientsCc: string
  recipientsBcc: string
  inReplyTo: string | null
  references: string[]
  language: string
  attachments: OutgoingAttachmentDto[]
  aiGenerated: boolean
  errorMessage: string | null
  needsBodyAuthorization: boolean
}

export const composeState = () => ({
  composeDraft: null as OutgoingMessageDto | null,
  composeEditor: null as ComposeEditorState | null,
  composeGenerating: false,
  composeSaving: false,
  composeSending: false,
})

export const composeGetters = defineGetters({
  draftMessages: (s): OutgoingMessageDto[] =>
    (s.snapshot?.outgoingMessages ?? [])
      .filter((m) => m.status === 'draft')
      .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0)),
})

export const composeActions = defineActions({
  composeLanguage(): string {
    return fallbackLanguage(this.snapshot?.settings)
  },
  openCompose() {
    const accounts = this.snapshot?.mailboxAccounts ?? []
    const mailbox = accounts.find((a) => a.status === 'connected') ?? accounts[0]
    if (!mailbox) {
      this.screen = 'accounts'
      this.setError('请先在邮箱账户中添加一个邮箱后再写信')
      return
    }
    this.composeDraft = null
    this.composeEditor = blankEditor(mailbox.id, this.composeLanguage())
  },
  openDraftForEdit(id: string) {
    const message = (this.snapshot?.outgoingMessages ?? []).find((m) => m.id === id)
    if (!message) {
      this.setError('找不到该草稿')
      return
    }
    this.editDraft(message)
  },
  /** A stored draft in the editor; `language` (else the compose language) stands in for none of its own. */
  editDraft(message: OutgoingMessageDto, language?: string) {
    this.composeDraft = message
    this.composeEditor = editorFromMessage(message, language ?? this.composeLanguage())
  },
  async openReplyCompose(eventId: string, autoGenerate?: boolean) {
    const row = this.decisionById(eventId)
    if (!row) {
      this.setError('找不到要回复的邮件')
      return
    }
    const mailbox = (this.snapshot?.mailboxAccounts ?? []).find((a) => a.id === row.mailboxId)
    if (!mailbox) {
      this.setError('找不到该邮件对应的邮箱账户')
      return
    }
    const draftNow = autoGenerate ?? Boolean(this.snapshot?.settings?.autoGenerateOnReply)
    this.composeDraft = null
    this.composeEditor = {
      ...blankEditor(mailbox.id, this.composeLanguage()),
      sourceEventId: row.id,
      subject: replySubject(row.subject),
      recipientsTo: row.from,
    }
    if (draftNow) await this.generateReplyDraft({ eventId: row.id, instructions: null })
  },
  closeCompose() {
    this.composeDraft = null
    this.composeEditor = null
    this.composeGenerating = false
    this.composeSaving = false
    this.composeSending = false
  },
  async generateReplyDraft(request: { eventId: string; instructions: string | null; language?: string | null }) {
    const editor = this.composeEditor
    if (!editor) return
    this.composeGenerating = true
    editor.errorMessage = null
    editor.needsBodyAuthorization = false
    try {
      const draft = await ipc.generateReplyDraft({ eventId: request.eventId, instructions: request.instructions, language: request.language ?? null })
      if (!draft) return
      const language = editor.language
      this.composeDraft = draft
      this.composeEditor = { ...editorFromMessage(draft, language), language: draft.language || language, aiGenerated: true }
      this.setNotice('AI 起草完成，请审阅后再发送')
    } catch (error) {
      const text = errorDisplayText(error)
      const current = this.composeEditor
      if (text.includes('body_authorization_required')) {
        if (current) {
          current.needsBodyAuthorization = true
          current.errorMessage = '这封邮件的正文还没下载到本地，AI 暂时读不到。点下方按钮授权读取后即可起草。'
        }
      } else {
        if (current) current.errorMessage = text
        this.setError(`AI 起草失败：${text}`)
      }
    } finally {
      this.composeGenerating = false
    }
  },
  async authorizeBodyAndRetry() {
    const editor = this.composeEditor
    const eventId = editor?.sourceEventId
    if (!editor || !eventId) return
    this.composeGenerating = true
    editor.errorMessage = null
    let found: boolean
    try {
      found = await ipc.revealEventBody(eventId)
    } catch (error) {
      editor.errorMessage = `读取正文失败：${errorDisplayText(error)}`
      this.composeGenerating = false
      return
    }
    editor.needsBodyAuthorization = false
    this.composeGenerating = false
    if (!found) {
      editor.errorMessage = '这封邮件没有可读取的正文内容，请直接手动撰写回复。'
      return
    }
    await this.generateReplyDraft({ eventId, instructions: null })
  },
  async saveOutgoingDraft(): Promise<OutgoingMessageDto | null> {
    const editor = this.composeEditor
    if (!editor) return null
    const input = draftInput(editor)
    this.composeSaving = true
    try {
      const stored = await ipc.saveOutgoingDraft(input)
      if (stored) {
        this.composeDraft = stored
        if (this.composeEditor) this.composeEditor.id = stored.id
      }
      await this.hydrate()
      this.setNotice('草稿已保存')
      return stored ?? null
    } catch (error) {
      const text = errorDisplayText(error)
      if (this.composeEditor) this.composeEditor.errorMessage = text
      this.setError(`保存草稿失败：${text}`)
      return null
    } finally {
      this.composeSaving = false
    }
  },
  async sendOutgoingDraft(): Promise<boolean> {
    const saved = await this.saveOutgoingDraft()
    if (!saved) return false
    this.composeSending = true
    try {
      const sent = await ipc.sendOutgoingMessage(saved.id)
      if (sent) this.composeDraft = sent
      const notice = sent?.sentArchiveStatus === 'failed' ? '邮件已发送，但 Sent 归档失败；可在审计里查看原因' : '邮件已发送'
      await this.hydrate()
      this.setNotice(notice)
      this.closeCompose()
      return true
    } catch (error) {
      const text = errorDisplayText(error)
      if (this.composeEditor) this.composeEditor.errorMessage = text
      await this.hydrate()
      const stored = (this.snapshot?.outgoingMessages ?? []).find((m) => m.id === saved.id)
      if (stored) this.composeDraft = stored
      this.setError(`发送失败：${text}`)
      return false
    } finally {
      this.composeSending = false
    }
  },
  async deleteOutgoingDraft(id: string) {
    try {
      await ipc.deleteOutgoingMessage(id)
      if (this.composeEditor?.id === id) this.closeCompose()
      await this.hydrate()
      this.setNotice('草稿已删除')
    } catch (error) {
      this.failed(error)
    }
  },
})
