import { lookupLabel, type LabelTable } from 'pellora-ui'

export {
  dataClassLabel,
  dataClassSummary,
  cloudAuthLabel,
  cloudAuthDesc,
  actionTypeLabel,
  ruleKindLabel,
} from 'pellora-ui'

const RULE_RESULT: LabelTable = { allow: '允许', protect: '保护', block: '拦截' }
const DECISION_VERDICT: LabelTable = { important: '重要', reminder: '提醒', low: '次要', none: '无' }
const ACCOUNT_STATUS: LabelTable = { connected: '已连接', paused: '已暂停', error: '异常' }
const PROVIDER: LabelTable = {
  imap: 'IMAP',
  gmail: 'Gmail',
  outlook: 'Outlook',
  custom: '自定义',
  openai_compatible: 'OpenAI 兼容接口',
  local_heuristic: '本地规则引擎',
  local: '本地模式',
}
const AUTH_TYPE: LabelTable = { app_password: '应用专用密码', password: '密码', oauth: 'OAuth 授权' }

type Code = string | null | undefined

export const ruleResultLabel = (v: Code) => lookupLabel(RULE_RESULT, v)
export const decisionVerdictLabel = (v: Code) => lookupLabel(DECISION_VERDICT, v)
export const accountStatusLabel = (v: Code) => lookupLabel(ACCOUNT_STATUS, v)
export const providerLabel = (v: Code) => lookupLabel(PROVIDER, v)
export const authTypeLabel = (v: Code) => lookupLabel(AUTH_TYPE, v)

export type DeliveryTone = 'allow' | 'block' | 'honey' | 'default'

export function deliveryStatusTone(status: Code): DeliveryTone {
  if (status === '已送达') return 'allow'
  if (status === '投递失败') return 'block'
  if (status === '待投递') return 'honey'
  return 'default'
}
