import { messageHandler, publicBridge } from './host'

export type WindowOp = 'hide' | 'close' | 'start_dragging' | 'toggle_maximize'

export async function windowOp(op: WindowOp): Promise<void> {
  const bridge = publicBridge()
  if (bridge?.window) {
    await bridge.window(op)
    return
  }
  const handler = messageHandler('pellora_window')
  if (!handler) throw new Error('桌面窗口接口不可用')
  await handler.postMessage({ op })
}
