// The notification channels and deliveries.
import { ipc } from '../api/ipc'
import { errorDisplayText } from '../utils/cloudErrorText'
import { defineActions } from './part'

export const notifyActions = defineActions({
  async sendTestDelivery() {
    await this.simple({ flag: 'notifyBusy' }, () => ipc.sendTestDelivery(), (text) => text)
  },
  async retryNotification(id: string) {
    await this.simple({ map: 'busyNotifications', key: id }, () => ipc.retryNotification(id), (text) => text)
  },
  async toggleChannel(id: string) {
    const guard = { map: 'busyChannels' as const, key: id }
    if (this.isGuarded(guard)) return
    this.mark(guard, true)
    this.error = null
    try {
      await ipc.toggleChannel(id)
      await this.hydrate()
      this.setNotice('通知通道已更新')
    } catch (error) {
      this.error = errorDisplayText(error)
      console.error(error)
    } finally {
      this.mark(guard, false)
    }
  },
})
