import type { ScreenId, useAppStore } from '../stores/app'
import { memoryEntryCount, memoryLists } from '../utils/memory'

type Store = ReturnType<typeof useAppStore>

export interface NavItem {
  key: string
  id?: ScreenId
  icon: string
  label: string
  badge?: (store: Store) => number | string | null | undefined
  group: string
  action?: (store: Store) => void
}

/**
 * Every active thread line: the snapshot's own count (its `threadLines` holds the newest 300 only), or
 * the active ones among those when a snapshot has no count.
 */
export function activeThreadLines(s: Store): number | undefined {
  const counted = (s.snapshot?.dashboardOverview?.periodTotal as { aiSynthesis?: { activeThreadLines?: unknown } } | undefined)
    ?.aiSynthesis?.activeThreadLines
  if (typeof counted === 'number') return counted
  return s.snapshot?.threadLines.filter((t) => t.state === 'active').length
}

export const NAV_ITEMS: NavItem[] = [
  { key: 'pelchat', id: 'pelchat', icon: 'send', label: 'PelChat', group: '主控', badge: (s) => s.snapshot?.activeChatSession?.turnCount },
  {
    key: 'sentinel',
    id: 'sentinel',
    icon: 'sentinel',
    label: 'Pelcove哨兵',
    group: '主控',
    badge: (s) => activeThreadLines(s),
  },
  {
    key: 'dashboard',
    id: 'dashboard',
    icon: 'log',
    label: '价值看板',
    group: '主控',
    badge: (s) => s.snapshot?.dashboardOverview?.periodMonth?.privacy?.aiUntouched,
  },
  { key: 'log', id: 'log', icon: 'log', label: '待处理', group: '主控', badge: (s) => (s.snapshot ? s.pendingTotal : undefined) },
  { key: 'inbox', id: 'inbox', icon: 'inbox', label: '收件箱', group: '邮件', badge: (s) => s.snapshot?.stats.allowed },
  {
    key: 'outbox',
    id: 'outbox',
    icon: 'send',
    label: '草稿箱',
    group: '邮件',
    badge: (s) => (s.draftMessages.length === 0 ? null : s.draftMessages.length),
  },
  { key: 'accounts', id: 'accounts', icon: 'settings', label: '邮箱账户', group: '邮件', badge: (s) => s.snapshot?.mailboxAccounts.length },
  { key: 'rules', id: 'rules', icon: 'rules', label: '规则Pelcove', group: '配置' },
  {
    key: 'memory',
    id: 'memory',
    icon: 'memory',
    label: '记忆体',
    group: '智能',
    // what the memory screen lists, every panel together (not one kind of entry)
    badge: (s) => (s.snapshot ? memoryEntryCount(memoryLists(s.snapshot.memory)) : undefined),
  },
  { key: 'notify', id: 'notify', icon: 'notify', label: '通知通道', group: '通知' },
  { key: 'audit', id: 'audit', icon: 'audit', label: '审计日志', group: '审计' },
  { key: 'settings', id: 'settings', icon: 'settings', label: '系统设置', group: '系统' },
  {
    key: 'feedback',
    icon: 'send',
    label: '联系我们',
    group: '系统',
    action: (s) => void s.openFeedbackCompose({ source: 'sidebar' }),
  },
]

export function navGroups(items: NavItem[] = NAV_ITEMS): Array<{ group: string; items: NavItem[] }> {
  const groups: Array<{ group: string; items: NavItem[] }> = []
  for (const item of items) {
    const found = groups.find((g) => g.group === item.group)
    if (found) found.items.push(item)
    else groups.push({ group: item.group, items: [item] })
  }
  return groups
}
