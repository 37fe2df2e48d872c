import type { Component } from 'vue'
import type { ScreenId } from '../stores/app'
import ScreenPelChat from './ScreenPelChat.vue'
import ScreenSentinel from './ScreenSentinel.vue'
import ScreenDashboard from './ScreenDashboard.vue'
import ScreenLog from './ScreenLog.vue'
import ScreenInbox from './ScreenInbox.vue'
import ScreenOutbox from './ScreenOutbox.vue'
import ScreenAccounts from './ScreenAccounts.vue'
import ScreenRules from './ScreenRules.vue'
import ScreenMemory from './ScreenMemory.vue'
import ScreenNotify from './ScreenNotify.vue'
import ScreenAudit from './ScreenAudit.vue'
import ScreenSettings from './ScreenSettings.vue'

export const SCREEN_MAP: Record<ScreenId, Component> = {
  pelchat: ScreenPelChat,
  sentinel: ScreenSentinel,
  dashboard: ScreenDashboard,
  log: ScreenLog,
  inbox: ScreenInbox,
  outbox: ScreenOutbox,
  accounts: ScreenAccounts,
  rules: ScreenRules,
  memory: ScreenMemory,
  notify: ScreenNotify,
  audit: ScreenAudit,
  settings: ScreenSettings,
}
