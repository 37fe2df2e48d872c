// The toast: one notice or error at a time, each dismissed after its own time.
import { errorDisplayText } from '../utils/cloudErrorText'
import { defineActions } from './part'

export const NOTICE_MS = 3500
export const ERROR_MS = 5000

let noticeTimer: ReturnType<typeof setTimeout> | null = null

export const noticesState = () => ({
  error: null as string | null,
  notice: null as string | null,
  noticeTimer: null as number | null,
})

export const noticesActions = defineActions({
  setNotice(text: string) {
    this.notice = text
    this.error = null
    this.scheduleNoticeDismiss(NOTICE_MS)
  },
  setError(text: string) {
    this.error = text
    this.notice = null
    this.scheduleNoticeDismiss(ERROR_MS)
  },
  dismissNotice() {
    this.notice = null
    this.error = null
    this.cancelNoticeTimer()
  },
  cancelNoticeTimer() {
    if (noticeTimer !== null) clearTimeout(noticeTimer)
    noticeTimer = null
    this.noticeTimer = null
  },
  scheduleNoticeDismiss(delayMs: number) {
    this.cancelNoticeTimer()
    const handle = setTimeout(() => {
      if (noticeTimer !== handle) return
      noticeTimer = null
      this.noticeTimer = null
      this.notice = null
      this.error = null
    }, delayMs)
    noticeTimer = handle
    this.noticeTimer = Number(handle)
  },
  failed(error: unknown, log = true) {
    if (log) console.error(error)
    this.setError(errorDisplayText(error))
  },
})
