// The screen on view and the first run, and the moves that open a screen for something (a mail, a chat
// text, an ask).
import { defineActions, storage } from './part'

export const SCREEN_IDS = [
  'pelchat',
  'sentinel',
  'dashboard',
  'log',
  'inbox',
  'outbox',
  'accounts',
  'rules',
  'memory',
  'notify',
  'audit',
  'settings',
] as const
export type ScreenId = (typeof SCREEN_IDS)[number]

export const FIRST_RUN_KEY = 'pellora:first-run-completed'

function readFirstRun(): boolean {
  try {
    return storage()?.getItem(FIRST_RUN_KEY) === '1'
  } catch {
    return false
  }
}

export const navigationState = () => ({
  screen: 'sentinel' as ScreenId,
  firstRunCompleted: readFirstRun(),
  pendingChatPrefill: null as string | null,
  pendingInboxScrollId: null as string | null,
})

export const navigationActions = defineActions({
  setScreen(screen: ScreenId) {
    // The selected mail belongs to the screen it was chosen on: another screen starts without a drawer.
    if (screen !== this.screen) this.setSelected(null)
    this.screen = screen
  },
  completeOnboarding(target: ScreenId = 'sentinel') {
    this.firstRunCompleted = true
    try {
      storage()?.setItem(FIRST_RUN_KEY, '1')
    } catch {
      // the flag still holds for this page
    }
    this.screen = target
  },
  navigateToPelChat(...args: [prefill?: string | null]) {
    if (args.length > 0) {
      const text = (args[0] ?? '').trim()
      this.pendingChatPrefill = text === '' ? null : text
    }
    this.setScreen('pelchat')
  },
  consumeChatPrefill(): string | null {
    const value = this.pendingChatPrefill
    this.pendingChatPrefill = null
    return value
  },
  consumeInboxScrollId(): string | null {
    const value = this.pendingInboxScrollId
    this.pendingInboxScrollId = null
    return value
  },
  focusAgentAsk(_askId: string) {
    this.setScreen('sentinel')
  },
  async focusMailEvent(id: string) {
    await this.rereadSnapshot('focus mail')
    // A mail past the snapshot's window is read alone.
    if (!this.decisions.some((d) => d.id === id)) await this.loadFullDecision(id)
    this.setScreen('inbox')
    // One view of the mail, as a double-click gives: the modal, with no drawer for it or another under it.
    this.setSelected(null)
    this.setPreview(id)
    this.pendingInboxScrollId = id
  },
})
