// The value dashboard's export.
import { hasBridge } from '../api/bridge/host'
import { ipc } from '../api/ipc'
import { downloadText, fileStamp } from '../utils/download'
import { defineActions } from './part'

export const dashboardActions = defineActions({
  async exportDashboardCsv(range: string) {
    this.error = null
    const name = `pellora-dashboard-${fileStamp()}.csv`
    try {
      if (hasBridge()) {
        // The shell asks where, writes the file, and only then answers: a cancelled dialog says nothing.
        const path = await ipc.saveDashboardCsv(range, name)
        if (path) this.setNotice(`价值看板已导出：${path}`)
        return
      }
      // demo mode answers with no text at all: the file is then empty rather than "undefined"
      const text = (await ipc.exportDashboardCsv(range)) ?? ''
      downloadText(name, 'text/csv;charset=utf-8', `\uFEFF${text}`)
      this.setNotice('价值看板已导出')
    } catch (error) {
      this.failed(error)
    }
  },
})
