// The memory notes and the suggestions to remember.
import { ipc } from '../api/ipc'
import type { Json } from '../api/types'
import { defineActions } from './part'

export const memoryActions = defineActions({
  async addMemoryNote(draft: Json) {
    return (await this.simple(null, () => ipc.addMemoryNote(draft), '手动记忆已记录')) !== null
  },
  async approveMemoryCandidate(id: string) {
    return (await this.simple(null, () => ipc.approveMemoryCandidate(id), '已保存到记忆', { log: false })) !== null
  },
  async archiveMemoryItem(id: string) {
    return (await this.simple(null, () => ipc.archiveMemoryItem(id), '已归档该记忆', { log: false })) !== null
  },
  async rejectMemoryCandidate(id: string) {
    const r = await this.guarded(null, () => ipc.rejectMemoryCandidate(id), () => this.setNotice('已忽略这条建议'), { log: false })
    return r !== null
  },
})
