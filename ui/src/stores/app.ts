// The main window's one store, `useAppStore`, put together from its parts: each file beside this one
// holds the state, getters and actions of one concern (part.ts says how they are written).
import { defineStore } from 'pinia'
import { navigationActions, navigationState } from './navigation'
import { noticesActions, noticesState } from './notices'
import { hydrationActions, hydrationState } from './hydration'
import { progressActions, progressGetters, progressState } from './progress'
import { busyActions, busyGetters, busyState } from './busy'
import { mailActions, mailGetters, mailState } from './mail'
import { pendingActions, pendingGetters, pendingState } from './pending'
import { accountsActions, accountsState } from './accounts'
import { sentinelActions } from './sentinel'
import { rulesActions } from './rules'
import { memoryActions } from './memory'
import { notifyActions } from './notify'
import { settingsActions, settingsState } from './settings'
import { auditActions } from './audit'
import { dashboardActions } from './dashboard'
import { chatActions, chatState } from './chat'
import { feedbackActions, feedbackState } from './feedback'
import { cloudActions, cloudGetters, cloudState } from './cloud'
import { composeActions, composeGetters, composeState } from './compose'

export { SCREEN_IDS, FIRST_RUN_KEY } from './navigation'
export type { ScreenId } from './navigation'
export { NOTICE_MS, ERROR_MS } from './notices'
export type { ChangedData } from '../utils/changes'
export { SYNC_STAGE_LINGER_MS, AI_PROGRESS_LINGER_MS } from './progress'
export type { SyncStage, AiBatchProgress, AiEventProgress } from './progress'
export { DECISION_PAGE_ROWS } from './mail'
export type { DecisionFilter, DecisionSearchState, DecisionSearchQuery } from './mail'
export { PENDING_PAGE_ITEMS } from './pending'
export type { PendingSearchState, PendingSearchQuery } from './pending'
export { FEEDBACK_EMAIL, feedbackSubject, feedbackBody } from './feedback'
export type { FeedbackFallbackState, FeedbackComposeContext } from './feedback'
export { CLOUD_SYNC_KINDS_KEY, DEFAULT_CLOUD_SYNC_KINDS, PKCE_DEADLINE_SECS, readCloudSyncKinds } from './cloud'
export type { CloudStep } from './cloud'
export type { ComposeEditorState } from './compose'

const state = () => ({
  ...navigationState(),
  ...noticesState(),
  ...hydrationState(),
  ...progressState(),
  ...busyState(),
  ...mailState(),
  ...pendingState(),
  ...accountsState(),
  ...settingsState(),
  ...chatState(),
  ...feedbackState(),
  ...cloudState(),
  ...composeState(),
})

const getters = {
  ...progressGetters,
  ...busyGetters,
  ...mailGetters,
  ...pendingGetters,
  ...cloudGetters,
  ...composeGetters,
}

const actions = {
  ...navigationActions,
  ...noticesActions,
  ...hydrationActions,
  ...progressActions,
  ...busyActions,
  ...mailActions,
  ...pendingActions,
  ...accountsActions,
  ...sentinelActions,
  ...rulesActions,
  ...memoryActions,
  ...notifyActions,
  ...settingsActions,
  ...auditActions,
  ...dashboardActions,
  ...chatActions,
  ...feedbackActions,
  ...cloudActions,
  ...composeActions,
}

export type AppState = ReturnType<typeof state>
export type AppGetters = typeof getters
export type AppActions = typeof actions

export const useAppStore = defineStore('app', { state, getters, actions })
