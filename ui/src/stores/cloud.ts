// The cloud account and channel: the sign-in in the browser, the channel switch and the sync of the
// chosen kinds.
import { ipc } from '../api/ipc'
import { cloudApi, CLOUD_SYNC_KINDS, NO_CLOUD_ERROR } from '../api/cloud'
import type { CloudDeviceCodeDto, CloudMeDto, CloudStatusDto, CloudSyncKind, CloudSyncReportDto } from '../api/cloud'
import { errorDisplayText } from '../utils/cloudErrorText'
import { defineActions, defineGetters, storage } from './part'

export const CLOUD_SYNC_KINDS_KEY = 'pellora.cloudSyncKinds'
export const DEFAULT_CLOUD_SYNC_KINDS: CloudSyncKind[] = ['settings', 'rule', 'reminder', 'memory']

export const PKCE_DEADLINE_SECS = 300

export type CloudStep = 'unknown' | 'unavailable' | 'idle' | 'authorizing' | 'connected' | 'error'

export function readCloudSyncKinds(): CloudSyncKind[] {
  let raw: string | null = null
  try {
    raw = storage()?.getItem(CLOUD_SYNC_KINDS_KEY) ?? null
  } catch {
    raw = null
  }
  if (!raw) return [...DEFAULT_CLOUD_SYNC_KINDS]
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!Array.isArray(parsed)) return [...DEFAULT_CLOUD_SYNC_KINDS]
    return parsed.filter((k): k is CloudSyncKind => CLOUD_SYNC_KINDS.includes(k as CloudSyncKind))
  } catch {
    return [...DEFAULT_CLOUD_SYNC_KINDS]
  }
}

export const cloudState = () => ({
  cloudBusy: false,
  cloudStep: 'unknown' as CloudStep,
  cloudStatus: null as CloudStatusDto | null,
  cloudMe: null as CloudMeDto | null,
  cloudPending: null as CloudDeviceCodeDto | null,
  cloudError: '',
  cloudLoading: false,
  // True from the start of a browser sign-in until its wait has ended: only one runs at a time.
  cloudSigningIn: false,
  cloudSyncReport: null as CloudSyncReportDto | null,
  cloudSyncing: false,
  cloudSyncKinds: readCloudSyncKinds(),
})

export const cloudGetters = defineGetters({
  cloudOn: (s): boolean => s.snapshot?.cloudOn ?? false,
  cloudAuthed: (s): boolean => s.cloudStep === 'connected' && s.cloudMe !== null,
  cloudCanToggle(): boolean {
    return this.cloudAuthed
  },
})

export const cloudActions = defineActions({
  async loadCloudStatus() {
    if (this.cloudLoading) return
    this.cloudLoading = true
    if (!this.cloudSigningIn) this.cloudError = ''
    try {
      const status = await cloudApi.status()
      this.cloudStatus = status
      // A browser sign-in still waiting owns the step, the pending link and the error line.
      if (this.cloudSigningIn) return
      if (!status?.featureCompiled || !status.enabled) {
        this.cloudStep = 'unavailable'
        this.cloudMe = null
        return
      }
      try {
        await cloudApi.refresh()
      } catch {
        // no stored refresh token simply means nobody is signed in
      }
      try {
        this.cloudMe = await cloudApi.me()
        this.cloudStep = 'connected'
      } catch {
        this.cloudMe = null
        this.cloudStep = 'idle'
        return
      }
      await this.hydrate()
    } catch (error) {
      if (this.cloudSigningIn) return
      this.cloudError = errorDisplayText(error)
      this.cloudStep = 'error'
    } finally {
      this.cloudLoading = false
    }
  },
  async startCloudChannel() {
    if (!this.cloudStatus?.enabled || this.cloudSigningIn || this.cloudStep === 'authorizing') return
    this.cloudSigningIn = true
    try {
      await this.runCloudSignIn()
    } finally {
      this.cloudSigningIn = false
    }
  },
  async runCloudSignIn() {
    this.cloudError = ''
    this.cloudStep = 'authorizing'
    let session
    try {
      session = await cloudApi.startPkce()
    } catch (error) {
      this.cloudError = `获取授权码失败：${errorDisplayText(error)}`
      this.cloudStep = 'error'
      return
    }
    this.cloudPending = {
      deviceCode: '',
      userCode: '',
      verificationUri: session.authorizeUrl,
      verificationUriComplete: session.authorizeUrl,
      intervalSecs: 0,
      expiresInSecs: PKCE_DEADLINE_SECS,
    }
    try {
      await cloudApi.openExternalUrl(session.authorizeUrl)
    } catch (error) {
      this.cloudError = `自动打开浏览器失败，请手动复制链接：${errorDisplayText(error)}`
    }
    try {
      await cloudApi.waitPkce(session.sessionId, PKCE_DEADLINE_SECS)
    } catch (error) {
      this.cloudError = `等待浏览器授权超时或失败：${errorDisplayText(error)}`
      this.cloudStep = 'error'
      this.cloudPending = null
      return
    }
    this.cloudPending = null
    try {
      this.cloudMe = await cloudApi.me()
    } catch (error) {
      this.cloudError = `读取Tovarine账号资料失败：${errorDisplayText(error)}`
      this.cloudStep = 'error'
      return
    }
    try {
      await cloudApi.registerDevice('Pellora桌面端', webviewPlatform(), this.snapshot?.version || '0.0.0')
    } catch (error) {
      this.cloudError = `设备登记失败（已登录但暂时无法同步）：${errorDisplayText(error)}`
    }
    this.cloudStep = 'connected'
    try {
      await this.hydrate()
    } catch (error) {
      console.error('hydrate after sign-in failed', error)
    }
    void this.runCloudSync()
    this.setNotice('Tovarine云账号已登录')
  },
  async manualReopenCloudVerification() {
    const pending = this.cloudPending
    if (!pending) return
    try {
      await cloudApi.openExternalUrl(pending.verificationUriComplete || pending.verificationUri)
    } catch (error) {
      this.cloudError = `打开浏览器失败，请手动复制下面的链接：${errorDisplayText(error)}`
    }
  },
  async disconnectCloud() {
    this.cloudError = ''
    if (this.snapshot?.cloudOn) {
      try {
        await ipc.setCloudOn(false)
        await this.hydrate()
      } catch (error) {
        this.cloudError = errorDisplayText(error)
      }
    }
    // Disconnecting signs out: the stored tokens are forgotten, so the next status read does not sign
    // the user in again without being asked. Outside the desktop program there is nothing to forget.
    try {
      await cloudApi.signOut()
    } catch (error) {
      const text = errorDisplayText(error)
      if (text !== NO_CLOUD_ERROR) this.cloudError = this.cloudError || text
    }
    this.cloudMe = null
    this.cloudPending = null
    this.cloudStep = 'idle'
    this.setNotice('已断开本地云通道')
  },
  async toggleCloud() {
    if (!this.snapshot || this.cloudBusy) return
    if (!this.cloudCanToggle) {
      this.setError('请先登录Tovarine云账号后再开启云通道')
      return
    }
    const next = !this.snapshot.cloudOn
    this.cloudBusy = true
    this.error = null
    try {
      await ipc.setCloudOn(next)
      await this.hydrate()
      this.setNotice(next ? 'Pelcove云通道已开启' : 'Pelcove云通道已关闭')
    } catch (error) {
      this.error = errorDisplayText(error)
    } finally {
      this.cloudBusy = false
    }
  },
  async runCloudSync() {
    if (this.cloudSyncing || this.cloudStep !== 'connected') return
    this.cloudSyncing = true
    try {
      this.cloudSyncReport = await cloudApi.syncNow([...this.cloudSyncKinds])
    } catch (error) {
      this.cloudSyncReport = {
        state: 'disconnected',
        kinds: [],
        lastSyncedMs: this.cloudSyncReport?.lastSyncedMs ?? null,
        error: errorDisplayText(error),
      }
    } finally {
      this.cloudSyncing = false
    }
  },
  async loadCloudSyncStatus() {
    if (this.cloudStep !== 'connected') return
    try {
      this.cloudSyncReport = await cloudApi.syncStatus()
    } catch {
      // the previous report stays
    }
  },
  setCloudSyncKind(kind: CloudSyncKind, on: boolean) {
    const kinds = this.cloudSyncKinds.filter((k) => k !== kind)
    if (on) {
      const index = this.cloudSyncKinds.indexOf(kind)
      if (index >= 0) kinds.splice(index, 0, kind)
      else kinds.push(kind)
    }
    this.cloudSyncKinds = kinds
    try {
      storage()?.setItem(CLOUD_SYNC_KINDS_KEY, JSON.stringify(kinds))
    } catch {
      // the choice still holds until the page ends
    }
  },
})

function webviewPlatform(): string {
  const nav = typeof navigator === 'undefined' ? null : (navigator as Navigator & { userAgentData?: { platform?: string } })
  return nav?.userAgentData?.platform || nav?.platform || 'desktop'
}
