// Texts of the detail drawer's AI processing section: tier, reason and error labels.
import type { DecisionRowDto, RecentHarnessRunDto } from '../api/types'

export function tierText(tier: string | null | undefined): string {
  if (tier === 'capable') return '高级模型'
  if (tier === 'fast') return '快速模型'
  if (tier === 'local_heuristic') return '本机规则'
  return '未记录'
}

export const isLocalMarker = (v: string | null | undefined) => !!v && (v === 'local_heuristic' || v.startsWith('heuristic'))

/** A model in words: the built-in rule engines (a local marker, or the rule parser's "rule-parser-heuristic-…") read "本机规则". */
export const modelText = (v: string): string => (isLocalMarker(v) || /^[a-z-]*heuristic/.test(v) ? '本机规则' : v)

export function degradeReasonText(reason: string | null | undefined): string {
  if (!reason) return '未记录'
  if (['remote_model_unavailable', 'capable_unavailable', 'fast_unavailable'].includes(reason)) return '云端服务暂不可用'
  if (reason === 'capable_circuit_open') return '高级模型暂时停用'
  if (reason === 'primary_unconfigured') return '首选模型未配置'
  if (reason.startsWith('endpoint_error_')) return `云端服务返回 ${reason.slice('endpoint_error_'.length)}`
  if (reason === 'validation_error') return '配置校验失败'
  if (reason === 'adapter_error') return '连接失败'
  return '模型档位已切换'
}

export function runErrorText(code: string | null | undefined): string {
  if (!code) return '处理未完成'
  if (code.startsWith('endpoint_error_')) return `服务暂时不可用（${code.slice('endpoint_error_'.length)}）`
  if (code === 'validation_error') return '配置校验失败'
  if (code === 'adapter_error') return '连接失败'
  return '处理未完成'
}

export function durationText(ms: number): string {
  return ms < 1000 ? `${ms} 毫秒` : `${(ms / 1000).toFixed(2)} 秒`
}

export function classificationRun(runs: RecentHarnessRunDto[]): RecentHarnessRunDto | null {
  return runs.find((r) => r.taskType === 'classify_importance') ?? runs[0] ?? null
}

export function localFallback(row: DecisionRowDto, run: RecentHarnessRunDto | null): boolean {
  if (row.aiTierUsed === 'local_heuristic') return true
  if (row.aiTierUsed) return false
  return isLocalMarker(row.aiModelUsed) || isLocalMarker(run?.modelUsed)
}

/**
 * Whether an endpoint runs on the user's own machine or network, not in a cloud: a loopback name or
 * address (localhost, 127.0.0.0/8, ::1) or a private one (10/8, 172.16/12, 192.168/16, fc00::/7).
 */
export function isLocalEndpoint(url: unknown): boolean {
  if (typeof url !== 'string' || url.trim() === '') return false
  let host: string
  try {
    host = new URL(url.trim()).hostname.toLowerCase()
  } catch {
    return false
  }
  host = host.replace(/^\[|\]$/g, '')
  if (host === 'localhost' || host.endsWith('.localhost') || host === '::1' || host === '0.0.0.0') return true
  if (/^f[cd][0-9a-f]{2}:/.test(host)) return true
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(host)
  if (!v4) return false
  const [a, b] = [Number(v4[1]), Number(v4[2])]
  return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)
}

/** The settings' tiers whose endpoint is local, for the labels that tell a local model from a cloud one. */
export function localTiers(settings: Record<string, unknown> | null | undefined): Set<string> {
  const out = new Set<string>()
  for (const [tier, key] of [['capable', 'aiCapableBaseUrl'], ['fast', 'aiFastBaseUrl']] as const)
    if (isLocalEndpoint(settings?.[key])) out.add(tier)
  return out
}

export function processingTag(
  row: DecisionRowDto,
  run: RecentHarnessRunDto | null,
  local: ReadonlySet<string> = new Set(),
): { tone: 'block' | 'info' | 'honey' | 'allow'; text: string } {
  if (run?.status === 'failed') return { tone: 'block', text: '未完成' }
  if (localFallback(row, run)) return { tone: 'info', text: '本机处理' }
  if (row.aiDegradedFromTier) return { tone: 'honey', text: '已切换档位' }
  const tier = row.aiTierUsed ?? run?.tierUsed ?? ''
  if (local.has(tier)) return { tone: 'allow', text: '本地模型处理' }
  return { tone: 'allow', text: '云端处理' }
}
