// The value dashboard's export.
import { ipc } from '../api/ipc'
import { downloadText, fileStamp } from '../utils/download'
import { defineActions } from './part'

export const dashboardActions = defineActions({
  async exportDashboardCsv(range: string) {
    this.error = null
    try {
      // demo mode answers with no text at all: the file is then empty rather than "undefined"
      const text = (await ipc.exportDashboardCsv(range)) ?? ''
      downloadText(`pellora-dashboard-${fileStamp()}.csv`, 'text/csv;charset=utf-8', `\uFEFF${text}`)
      this.setNotice('价值看板已导出')
    } catch (error) {
      this.failed(error)
    }
  },
})
