import { messageHandler, publicBridge } from './host'

function failureText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}

export async function invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    const bridge = publicBridge()
    if (bridge?.invoke) return (await bridge.invoke(cmd, args)) as T
    const handler = messageHandler('pellora')
    if (!handler) throw '桌面桥接不可用'
    const reply = await handler.postMessage({ cmd, args })
    return (reply === undefined ? null : reply) as T
  } catch (error) {
    throw failureText(error)
  }
}
