// The audit log's export: every entry, not only the snapshot's newest.
import { ipc } from '../api/ipc'
import type { AuditEntryDto } from '../api/types'
import { downloadText, fileStamp } from '../utils/download'
import { defineActions } from './part'

export const auditActions = defineActions({
  async exportAuditJsonl() {
    // The snapshot holds only the newest entries; the export asks the back end for all of them.
    let entries: AuditEntryDto[]
    try {
      entries = await ipc.listAudit()
    } catch (error) {
      this.failed(error)
      return
    }
    const text = entries.map((e) => JSON.stringify(e)).join('\n') + '\n'
    downloadText(`pellora-audit-${fileStamp()}-${entries.length}-entries.jsonl`, 'application/jsonl;charset=utf-8', text)
    this.setNotice(`已导出 ${entries.length} 条审计日志`)
  },
})
