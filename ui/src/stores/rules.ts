// The rules and their candidates.
import { ipc } from '../api/ipc'
import type { CandidatePageDto, Json } from '../api/types'
import { defineActions } from './part'

export const rulesActions = defineActions({
  async toggleRule(id: string) {
    await this.simple({ map: 'busyRules', key: id }, () => ipc.toggleRule(id), '规则状态已更新')
  },
  async addRule(draft: Json) {
    return (await this.simple(null, () => ipc.addRule(draft), '规则已创建')) !== null
  },
  async importRules(drafts: Json[]) {
    return (await this.simple(null, () => ipc.importRules(drafts), (n) => `已导入 ${n} 条规则`)) !== null
  },
  async approveRuleCandidate(id: string, edited: Json | null = null) {
    return (await this.simple(null, () => ipc.approveRuleCandidate(id, edited), '规则候选已批准')) !== null
  },
  async rejectRuleCandidate(id: string) {
    return (await this.simple(null, () => ipc.rejectRuleCandidate(id), '规则候选已驳回')) !== null
  },
  /**
   * One store page of the pending rule candidates of one origin, newest first; null when it cannot be
   * read (a failure shows as a notice) or the shell has no such read.
   */
  async readRuleCandidatePage(origin: 'user' | 'system', offset: number, limit: number, afterId: string | null = null): Promise<CandidatePageDto | null> {
    try {
      const page = await ipc.listCandidatePage({ kind: 'rule', origin, offset, limit, afterId })
      return page && Array.isArray(page.ruleCandidates) && typeof page.total === 'number' ? page : null
    } catch (error) {
      this.failed(error)
      return null
    }
  },
  async parseRuleUtterance(utterance: string) {
    const r = await this.simple(null, () => ipc.parseRuleUtterance(utterance), '规则候选已生成')
    return r ? r.value : null
  },
})
