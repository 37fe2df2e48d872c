// The settings screen's form: filled from the stored settings, sent whole on save. Secrets arrive
// only masked; a secret goes out only when the user typed one (none keeps the stored value).
import type { AiRuntimeStatusDto, AiTierStatusDto } from '../api/types'
import { smartMailTime } from './datetime'

export const PUBLIC_ENDPOINT = 'https://api.openai.com/v1'

export interface AiTaskOverride {
  taskType: string
  tier: string
  allowDegrade: boolean
  allowEscalate: boolean
}

export type SettingsForm = Record<string, unknown> & {
  aiCapableApiKey: string
  aiFastApiKey: string
  aiVisionApiKey: string
  aiApiKey: string
  webhookUrl: string | null
  webhookSecret: string | null
  aiTaskOverrides: AiTaskOverride[]
  webhookMentionMobiles: string[]
}

export function initialForm(): SettingsForm {
  return {
    email: '',
    imapHost: '',
    imapPort: 993,
    pollSeconds: 60,
    aiProvider: 'openai_compatible',
    aiBaseUrl: PUBLIC_ENDPOINT,
    aiModel: 'gpt-4o-mini',
    aiCapableProvider: 'openai_compatible',
    aiCapableBaseUrl: PUBLIC_ENDPOINT,
    aiCapableModel: '',
    aiCapableApiKey: '',
    aiFastProvider: 'openai_compatible',
    aiFastBaseUrl: PUBLIC_ENDPOINT,
    aiFastModel: 'gpt-4o-mini',
    aiFastApiKey: '',
    aiVisionProvider: 'openai_compatible',
    aiVisionBaseUrl: PUBLIC_ENDPOINT,
    aiVisionModel: 'gpt-4o-mini',
    aiApiKey: '',
    aiVisionApiKey: '',
    aiEnabled: false,
    imageRecognitionEnabled: false,
    cloudOn: false,
    scanWindowDays: 30,
    privacyLevel: 'standard',
    bodyCachePolicy: 'store_full',
    aiTaskOverrides: [],
    webhookKind: 'dingtalk',
    webhookUrl: null,
    webhookSecret: null,
    webhookMentionMobiles: [],
    webhookEnabled: false,
    languagePreference: 'zh-CN',
    selfIntroduction: '',
    autoGenerateOnReply: false,
    bubbleForNudges: true,
    nudgeLeadTimeNowThresholdMinutes: 60,
    nudgeLeadTimeTodayThresholdMinutes: 1440,
    bubbleTtlSecondsNow: 120,
    bubbleTtlSecondsToday: 600,
    autoArchiveAnsweredAfterDays: 30,
  }
}

export const FORM_KEYS = Object.keys(initialForm())
const SECRET_TEXT_KEYS = ['aiCapableApiKey', 'aiFastApiKey', 'aiVisionApiKey', 'aiApiKey']

export function formFromSettings(settings: Record<string, unknown> | null | undefined): { form: SettingsForm; mentions: string } {
  const form = initialForm()
  if (settings) {
    for (const key of FORM_KEYS) {
      if (SECRET_TEXT_KEYS.includes(key) || key === 'webhookUrl' || key === 'webhookSecret') continue
      if (key in settings && settings[key] !== undefined) form[key] = settings[key]
    }
    const overrides = Array.isArray(settings.aiTaskOverrides) ? (settings.aiTaskOverrides as AiTaskOverride[]) : []
    form.aiTaskOverrides = overrides.map((o) => ({ ...o }))
    form.webhookMentionMobiles = Array.isArray(settings.webhookMentionMobiles) ? [...(settings.webhookMentionMobiles as string[])] : []
  }
  return { form, mentions: form.webhookMentionMobiles.join(', ') }
}

// What the built-in local engine fills a tier with: a base URL "local" and a model named after a rule
// engine ("heuristic-keywords-v1", "rule-parser-heuristic-v1").
const isLocalEndpoint = (v: unknown) => typeof v === 'string' && v.trim().toLowerCase() === 'local'
const isLocalModel = (v: unknown) => typeof v === 'string' && /^[a-z-]*heuristic/.test(v.trim())

/**
 * A tier's fields after its provider was chosen: the local engine's address and model give way to the
 * remote defaults (the public endpoint, the tier's usual model) when a remote provider is chosen, and a
 * remote address gives way to "local" when the local engine is; whatever the user typed stays.
 */
export function fieldsForProvider(
  provider: string,
  fields: { baseUrl: unknown; model: unknown },
  remoteModel: string,
): { baseUrl: string; model: string } {
  const baseUrl = typeof fields.baseUrl === 'string' ? fields.baseUrl : ''
  const model = typeof fields.model === 'string' ? fields.model : ''
  if (provider === 'local_heuristic') {
    return { baseUrl: baseUrl.trim() === '' || baseUrl === PUBLIC_ENDPOINT ? 'local' : baseUrl, model }
  }
  return {
    baseUrl: isLocalEndpoint(baseUrl) ? PUBLIC_ENDPOINT : baseUrl,
    model: isLocalModel(model) ? remoteModel : model,
  }
}

export function parseMentions(text: string): string[] {
  return text.split(/[,，\s]+/u).map((p) => p.trim()).filter((p) => p !== '')
}

const typedOrNone = (v: unknown) => {
  const t = typeof v === 'string' ? v.trim() : ''
  return t === '' ? null : t
}

/** The update sent on save, keys in the order the command reads them. */
export function updateFromForm(form: SettingsForm, mentions: string, cloudAllowed: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const key of FORM_KEYS) out[key] = form[key]
  out.aiProvider = form.aiFastProvider
  out.aiBaseUrl = form.aiFastBaseUrl
  out.aiModel = form.aiFastModel
  out.aiApiKey = null
  out.aiCapableApiKey = typedOrNone(form.aiCapableApiKey)
  out.aiFastApiKey = typedOrNone(form.aiFastApiKey)
  out.aiVisionApiKey = typedOrNone(form.aiVisionApiKey)
  out.aiTaskOverrides = form.aiTaskOverrides.map((o) => ({ ...o }))
  out.webhookUrl = typedOrNone(form.webhookUrl)
  out.webhookSecret = typedOrNone(form.webhookSecret)
  out.webhookMentionMobiles = parseMentions(mentions)
  out.cloudOn = cloudAllowed ? Boolean(form.cloudOn) : false
  return out
}

/** A comparable text of what the user can change, to tell an edited form from a filled one. */
export function formFingerprint(form: SettingsForm, mentions: string): string {
  return JSON.stringify([FORM_KEYS.map((k) => form[k]), mentions])
}

export interface TaskDefault {
  taskType: string
  label: string
  tier: 'capable' | 'fast'
  degrade: boolean
  escalate: boolean
}

export const TASKS: TaskDefault[] = [
  { taskType: 'classify_importance', label: '判断邮件重要程度', tier: 'fast', degrade: false, escalate: false },
  { taskType: 'retrieve_memory', label: '回忆你的偏好', tier: 'fast', degrade: false, escalate: false },
  { taskType: 'extract_action', label: '整理待办', tier: 'capable', degrade: true, escalate: false },
  { taskType: 'create_reminder', label: '生成提醒', tier: 'capable', degrade: true, escalate: false },
  { taskType: 'propose_memory', label: '沉淀长期记忆', tier: 'capable', degrade: true, escalate: false },
  { taskType: 'parse_rule', label: '理解规则描述', tier: 'capable', degrade: false, escalate: false },
  { taskType: 'send_notification', label: '通知投递', tier: 'fast', degrade: false, escalate: false },
]

export function applyOverride(
  list: AiTaskOverride[],
  task: TaskDefault,
  change: { tier?: string; allowDegrade?: boolean; allowEscalate?: boolean },
): AiTaskOverride[] {
  const rest = list.filter((o) => o.taskType !== task.taskType)
  if (change.tier === 'default') return rest
  const current = list.find((o) => o.taskType === task.taskType)
  const base: AiTaskOverride = current
    ? { ...current }
    : { taskType: task.taskType, tier: task.tier, allowDegrade: task.degrade, allowEscalate: task.escalate }
  return [...rest, { ...base, ...change }]
}

const halfUp = (x: number) => Math.floor(x + 0.5)

export function fallbackRatioText(status: AiRuntimeStatusDto | null | undefined): string {
  const total = status?.recentRunsTotal ?? 0
  const fallback = status?.recentRunsFallback ?? 0
  if (!status || total === 0) return '0%'
  return `${halfUp((fallback / total) * 100)}%`
}

export function meterPercent(total: number, limit: number): number {
  if (!limit) return 0
  return Math.min(100, halfUp((total / limit) * 100))
}

export function tierStatusTag(t: AiTierStatusDto | null | undefined): { text: string; tone: 'info' | 'block' | 'honey' | 'allow' } {
  if (!t) return { text: '读取中', tone: 'info' }
  if (t.circuitOpen) return { text: '暂时停用', tone: 'block' }
  if (!t.hasKey && t.provider !== 'local_heuristic') return { text: '未配置密钥', tone: t.configured ? 'allow' : 'honey' }
  if (!t.configured) return { text: '未就绪', tone: 'honey' }
  return { text: '已就绪', tone: 'allow' }
}

export function tierMetaLine(t: AiTierStatusDto | null | undefined): string {
  if (!t) return ''
  if (t.circuitOpen && t.circuitOpensUntil) return `暂时停用 · ${smartMailTime(t.circuitOpensUntil)} 后再试`
  if (t.lastFailureReason) {
    return t.lastFailureAt ? `上次失败 ${smartMailTime(t.lastFailureAt)} · ${t.lastFailureReason}` : `上次失败：${t.lastFailureReason}`
  }
  return '最近无失败'
}
