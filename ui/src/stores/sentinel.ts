// The sentinel's actions: the agent's asks, focus projects, assignments and their candidates, thread lines
// and the manual scan.
import { ipc } from '../api/ipc'
import type { CandidatePageDto, Json } from '../api/types'
import { defineActions } from './part'

export const sentinelActions = defineActions({
  async answerAgentAsk(id: string, optionKey: string, note: string | null = null) {
    await this.simple({ map: 'busyAgentAsks', key: id }, () => ipc.answerAgentAsk(id, optionKey, note), '已回应 Agent 询问')
  },
  async dismissAgentAsk(id: string) {
    await this.simple({ map: 'busyAgentAsks', key: id }, () => ipc.dismissAgentAsk(id), '已关闭 Agent 询问')
  },
  async saveFocusProject(input: Json & { id?: string | null }) {
    await this.simple({ map: 'busyFocusProjects', key: input.id || 'new' }, () => ipc.saveFocusProject(input), '焦点已保存')
  },
  async archiveFocusProject(id: string) {
    await this.simple({ map: 'busyFocusProjects', key: id }, () => ipc.archiveFocusProject(id), '焦点已归档')
  },
  async saveUserAssignment(input: Json & { id?: string | null }) {
    await this.simple({ map: 'busyAssignments', key: input.id || 'new' }, () => ipc.saveUserAssignment(input), '嘱托已保存')
  },
  async createAssignmentCandidate(input: Json, sourceUtterance: string) {
    await this.simple(
      { map: 'busyAssignments', key: 'candidate:new' },
      () => ipc.createAssignmentCandidate(input, sourceUtterance),
      '嘱托候选已提交',
    )
  },
  async parseAssignmentCandidate(utterance: string) {
    await this.simple({ map: 'busyAssignments', key: 'candidate:parse' }, () => ipc.parseAssignmentCandidate(utterance), '嘱托候选已解析')
  },
  async approveAssignmentCandidate(id: string) {
    await this.simple({ map: 'busyAssignments', key: `candidate:${id}` }, () => ipc.approveAssignmentCandidate(id), '嘱托已创建')
  },
  async rejectAssignmentCandidate(id: string) {
    await this.simple({ map: 'busyAssignments', key: `candidate:${id}` }, () => ipc.rejectAssignmentCandidate(id), '嘱托候选已忽略')
  },
  /** One store page of the pending assignment candidates, newest first; null as `readRuleCandidatePage`. */
  async readAssignmentCandidatePage(offset: number, limit: number, afterId: string | null = null): Promise<CandidatePageDto | null> {
    try {
      const page = await ipc.listCandidatePage({ kind: 'assignment', offset, limit, afterId })
      return page && Array.isArray(page.assignmentCandidates) && typeof page.total === 'number' ? page : null
    } catch (error) {
      this.failed(error)
      return null
    }
  },
  async reviewUserAssignment(id: string) {
    await this.simple({ map: 'busyAssignments', key: id }, () => ipc.reviewUserAssignment(id), '嘱托已检查')
  },
  async reportThreadLineFeedback(id: string, reason?: string) {
    await this.simple({ map: 'busyThreadLines', key: id }, () => ipc.reportThreadLineFeedback(id, reason), '已生成待审批的主线反馈候选')
  },
  async runManualScan() {
    await this.simple({ flag: 'scanBusy' }, () => ipc.runManualScan(), (text) => text)
  },
  async refreshThreadLines() {
    await this.guarded({ flag: 'threadRefreshBusy' }, () => ipc.refreshThreadLines(), async (s) => {
      await this.hydrate()
      if (s.failedCount > 0) {
        this.setNotice(`主线刷新：成功 ${s.succeededCount} / 暂无主线 ${s.noThreadLineCount} / ${s.clusterTotal} 簇，失败 ${s.failedCount}`)
      } else if (s.clusterTotal === 0) {
        this.setNotice('主线刷新：暂无 ≥2 封同主题候选簇')
      } else {
        this.setNotice(`主线刷新：${s.succeededCount} 条主线已更新，${s.noThreadLineCount} 组暂无主线`)
      }
    })
  },
  async retryThreadLine(id: string) {
    await this.guarded({ map: 'busyThreadLines', key: id }, () => ipc.retryThreadLine(id), async (s) => {
      await this.hydrate()
      if (s.succeededCount > 0) this.setNotice('主线重试成功')
      else if (s.noThreadLineCount > 0) this.setNotice('这组邮件暂无可整理主线')
      else this.setNotice(`主线重试失败：${s.lastError || '稍后再试'}`)
    })
  },
})
