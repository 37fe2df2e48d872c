// The cloud client: one function per cloud and browser command. It has no demo mode.
import { hasBridge } from './bridge/host'
import { loadCore } from './bridge/load'

export interface CloudStatusDto {
  featureCompiled: boolean
  enabled: boolean
  baseUrl: string
  accountUrl: string
  deviceId: string
}
export interface CloudDeviceCodeDto {
  deviceCode: string
  userCode: string
  verificationUri: string
  verificationUriComplete: string
  intervalSecs: number
  expiresInSecs: number
}
export interface CloudMeDto {
  id: string
  nickname: string
  avatarUrl: string
  role: string
  adminLevel: string
}
export interface CloudDeviceDto {
  userId: string
  deviceId: string
  name: string
  platform: string
  appVersion: string
}
export interface CloudPkceStartDto {
  sessionId: string
  authorizeUrl: string
  redirectUri: string
}
export interface CloudSyncKindDto {
  kind: string
  skipped: boolean
  pushed: number
  pulled: number
}
export type CloudSyncState = 'synced' | 'stale' | 'disconnected' | 'idle'
export interface CloudSyncReportDto {
  state: CloudSyncState | string
  kinds: CloudSyncKindDto[]
  lastSyncedMs: number | null
  error: string | null
}
export type CloudSyncKind = 'rule' | 'reminder' | 'settings' | 'memory' | 'mail_event'
export const CLOUD_SYNC_KINDS: readonly CloudSyncKind[] = ['rule', 'reminder', 'settings', 'memory', 'mail_event']

export const NO_CLOUD_ERROR = 'Tovarine云服务仅在 Pellora 桌面客户端内可用。'

async function cloudCall<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!hasBridge()) throw new Error(NO_CLOUD_ERROR)
  const { invoke } = await loadCore()
  return invoke<T>(cmd, args)
}

export const cloudApi = {
  status: () => cloudCall<CloudStatusDto>('cmd_cloud_status'),
  syncNow: (enabledKinds: CloudSyncKind[]) => cloudCall<CloudSyncReportDto>('cmd_cloud_sync_now', { enabledKinds }),
  syncStatus: () => cloudCall<CloudSyncReportDto>('cmd_cloud_sync_status'),
  startDeviceCode: () => cloudCall<CloudDeviceCodeDto>('cmd_cloud_start_device_code'),
  waitAuthorized: (deviceCode: string, intervalSecs: number, deadlineSecs: number) =>
    cloudCall<null>('cmd_cloud_wait_authorized', { deviceCode, intervalSecs, deadlineSecs }),
  me: () => cloudCall<CloudMeDto>('cmd_cloud_me'),
  refresh: () => cloudCall<null>('cmd_cloud_refresh'),
  registerDevice: (name: string, platform: string, appVersion: string) =>
    cloudCall<CloudDeviceDto>('cmd_cloud_register_device', { name, platform, appVersion }),
  openExternalUrl: (url: string) => cloudCall<null>('cmd_open_external_url', { url }),
  startPkce: () => cloudCall<CloudPkceStartDto>('cmd_cloud_start_pkce'),
  waitPkce: (sessionId: string, deadlineSecs: number) =>
    cloudCall<null>('cmd_cloud_wait_pkce', { sessionId, deadlineSecs }),
  signOut: () => cloudCall<null>('cmd_cloud_sign_out'),
}
