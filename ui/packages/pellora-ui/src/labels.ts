// Label tables of internal codes. An unknown code shows as itself so newer values still read.

export type LabelTable = Readonly<Record<string, string>>

export function lookupLabel(table: LabelTable, value: string | null | undefined): string {
  if (value === null || value === undefined) return ''
  return Object.prototype.hasOwnProperty.call(table, value) ? table[value] : value
}

const DATA_CLASS: LabelTable = {
  S0: '设置',
  S1: '规则',
  S2: '记忆',
  S3: '邮件元数据',
  S4: '邮件正文',
  S5: '附件',
}

export function dataClassLabel(code: string | null | undefined): string {
  return lookupLabel(DATA_CLASS, code)
}

export function dataClassSummary(codes: ReadonlyArray<string> | null | undefined): string {
  return (codes ?? []).map((c) => dataClassLabel(c)).join('、')
}

const CLOUD_AUTH: Readonly<Record<string, { label: string; desc: string }>> = {
  C0: { label: '基础登录与同步', desc: '登录Tovarine账号，同步规则 / 提醒 / 设置等不含正文的数据；不可关闭' },
  C1: { label: '邮件元数据跨设备', desc: '把"哪封邮件何时收到 / 被哪条规则命中"同步到其他设备；不上传正文' },
  C2: { label: '哨兵临时读取正文', desc: '电脑离线时，云哨兵临时读取正文做判定；即用即弃，不落库、不进同步表' },
  C3: { label: '云端 AI 推断', desc: '把正文交给云端 AI 做提级 / 待办抽取；即用即弃，不落库、不训练' },
}

export function cloudAuthLabel(code: string | null | undefined): string {
  if (code === null || code === undefined) return ''
  return CLOUD_AUTH[code]?.label ?? code
}

export function cloudAuthDesc(code: string | null | undefined): string {
  if (code === null || code === undefined) return ''
  return CLOUD_AUTH[code]?.desc ?? ''
}

const ACTION_TYPE: LabelTable = {
  classify_importance: '邮件分类',
  retrieve_memory: '记忆检索',
  extract_action: '动作抽取',
  create_reminder: '提醒创建',
  propose_memory: '记忆候选',
  parse_rule: '规则解析',
  send_notification: '通知投递',
  extract_decision_item: '决断事项抽取',
  synthesize_thread_line: '主线整理',
  compose_reply: '起草回复',
  review_active_items: '主动复核',
  review_sender_pattern: '发件人模式复核',
  review_focus_project: '焦点复核',
  parse_assignment: '嘱托解析',
  review_assignment: '嘱托复核',
  chat_plan_turn: 'PelChat规划',
  chat_tool_call: 'PelChat工具',
  sent_smtp_from_cloud: '云端代发邮件',
}

export function actionTypeLabel(code: string | null | undefined): string {
  return lookupLabel(ACTION_TYPE, code)
}

const RULE_KIND: LabelTable = {
  whitelist: '信任发件人',
  blacklist: '忽略发件人',
  privacy: '隐私保护',
  harness: 'AI 处理',
}

export function ruleKindLabel(code: string | null | undefined): string {
  return lookupLabel(RULE_KIND, code)
}
