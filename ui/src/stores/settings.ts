// The settings: saving them, the AI probe and the configuration file.
import { ipc } from '../api/ipc'
import type { Json } from '../api/types'
import { downloadText, fileStamp } from '../utils/download'
import { defineActions } from './part'

function tierLabel(tier: string | null | undefined): string {
  if (tier === 'capable') return '高级模型'
  if (tier === 'fast') return '快速模型'
  return tier ?? ''
}

export const settingsState = () => ({
  /** The last AI probe's outcome, shown on the settings screen until the next probe. */
  aiProbeResult: null as { ok: boolean; text: string; at: string } | null,
})

export const settingsActions = defineActions({
  async saveSettings(input: Json) {
    // Until the cloud status is known, a save must not switch a running cloud channel off.
    const sent = this.cloudStep === 'unknown' && input.cloudOn === false && this.snapshot?.cloudOn === true
      ? { ...input, cloudOn: true }
      : input
    return (await this.simple({ flag: 'savingSettings' }, () => ipc.updateSettings(sent), '设置已保存')) !== null
  },
  async runAiDiagnosticProbe() {
    let outcome = false
    await this.guarded({ flag: 'aiDiagnosticBusy' }, () => ipc.aiDiagnosticProbe(), async (r) => {
      await this.hydrate()
      const at = new Date().toISOString()
      if (r.ok) {
        this.aiProbeResult = { ok: true, text: `AI 链路可用：${tierLabel(r.tierUsed)} · ${r.modelUsed ?? ''}`, at }
        this.setNotice(this.aiProbeResult.text)
        outcome = true
      } else {
        this.aiProbeResult = { ok: false, text: `AI 链路不可用：${r.reason ?? ''}`, at }
        this.setError(this.aiProbeResult.text)
      }
    })
    return outcome
  },
  exportConfig() {
    const s = this.snapshot
    if (!s) return
    const body = {
      exportedAt: new Date().toISOString(),
      version: s.version,
      settings: s.settings,
      cloudOn: s.cloudOn,
      channels: s.channels,
      ruleGroups: s.ruleGroups,
    }
    downloadText(`pellora-config-${fileStamp()}.json`, 'application/json;charset=utf-8', JSON.stringify(body, null, 2))
    this.setNotice('配置已导出，API 密钥仅包含掩码')
  },
})
