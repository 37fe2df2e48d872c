// Feedback to the makers: a draft with diagnostics to review, or the text to copy when no mailbox can
// send it.
import { ipc } from '../api/ipc'
import type { ThreadLineDto } from '../api/types'
import { errorDisplayText } from '../utils/cloudErrorText'
import { defineActions } from './part'

export const FEEDBACK_EMAIL = 'feedback@pellora.example.com'

export interface FeedbackFallbackState {
  email: string
  subject: string
  bodyText: string
  diagnostic: string
}
export interface FeedbackComposeContext {
  source?: 'sidebar' | 'thread_failure'
  threadLine?: ThreadLineDto | null
  reason?: string | null
}

function orMissing(value: unknown): string {
  return value === null || value === undefined || value === '' ? '未提供' : String(value)
}

export function feedbackSubject(context: FeedbackComposeContext): string {
  if (context.source === 'thread_failure' && context.threadLine) {
    return `[Pellora 反馈] 主线综合失败 ${context.threadLine.id}`
  }
  return '[Pellora 反馈] 使用反馈'
}

export function feedbackBody(context: FeedbackComposeContext, version: string | null | undefined, nowIso: string): string {
  const lines = [
    '请在这里补充你希望我们看到的现象、期待结果，或你愿意留下的联系方式。',
    '',
    '--- 诊断信息，请审阅后再发送 ---',
    `Pellora 版本：${orMissing(version)}`,
    `生成时间：${nowIso}`,
    `入口：${context.source ?? 'sidebar'}`,
  ]
  const line = context.threadLine
  if (line) {
    lines.push(
      `主线 ID：${orMissing(line.id)}`,
      `状态：${orMissing(line.state)}`,
      `解决出口：${orMissing(line.resolution)}`,
      `错误码：${orMissing(line.errorCode)}`,
      `错误说明：${orMissing(line.errorMessage || line.noThreadLineReason)}`,
      `Harness Run：${orMissing(line.sourceRunId)}`,
      `重试次数：${line.retryCount ?? 0}`,
      `证据邮件数：${(line.memberEventIds ?? []).length}`,
      `证据邮件 ID：${orMissing((line.memberEventIds ?? []).join(', '))}`,
      `样例主题：${orMissing(line.sampleSubject)}`,
      `样例发件人：${orMissing(line.sampleSender)}`,
    )
  }
  if (context.reason) lines.push(`用户选择原因：${context.reason}`)
  lines.push('', '这封邮件不会自动发送；请确认内容后手动点击发送。')
  return lines.join('\n')
}

export const feedbackState = () => ({
  feedbackFallback: null as FeedbackFallbackState | null,
})

export const feedbackActions = defineActions({
  async openFeedbackCompose(context: FeedbackComposeContext = {}) {
    if (!this.snapshot) await this.hydrate()
    const snapshot = this.snapshot
    if (!snapshot) {
      this.setError('应用状态还没准备好，暂时无法生成反馈草稿')
      return
    }
    const subject = feedbackSubject(context)
    const bodyText = feedbackBody(context, snapshot.version, new Date().toISOString())
    const account = snapshot.mailboxAccounts.find((a) => a.status === 'connected' && (a.smtpHost ?? '').trim() !== '')
    if (!account) {
      this.feedbackFallback = {
        email: FEEDBACK_EMAIL,
        subject,
        bodyText,
        diagnostic:
          '当前没有已连接且配置了 SMTP 的邮箱账户，无法直接发送。你可以复制下面的内容用任意邮箱发给我们，或点「去添加可发送的邮箱」配置后回到这里直接发送。',
      }
      this.setNotice('已生成反馈内容，请复制后用可用邮箱发送')
      return
    }
    this.composeSaving = true
    try {
      const draft = await ipc.saveOutgoingDraft({
        id: null,
        mailboxId: account.id,
        sourceEventId: null,
        sourceRunId: context.threadLine?.sourceRunId ?? null,
        sourceAssignmentId: null,
        subject,
        bodyText,
        bodyHtml: null,
        recipientsTo: [FEEDBACK_EMAIL],
        recipientsCc: [],
        recipientsBcc: [],
        inReplyTo: null,
        references: [],
        language: (snapshot.settings?.languagePreference as string | null | undefined) || 'zh-CN',
        attachments: [],
      })
      this.editDraft(draft, 'zh-CN')
      this.feedbackFallback = null
      await this.hydrate()
      this.setNotice('反馈草稿已生成，请审阅后再发送')
    } catch (error) {
      const text = errorDisplayText(error)
      this.feedbackFallback = {
        email: FEEDBACK_EMAIL,
        subject,
        bodyText,
        diagnostic: `无法保存反馈草稿：${text}。你可以复制下面的内容，用任意邮箱发给我们。`,
      }
      this.setError(`生成反馈草稿失败：${text}`)
    } finally {
      this.composeSaving = false
    }
  },
  closeFeedbackFallback() {
    this.feedbackFallback = null
  },
})
