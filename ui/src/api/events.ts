// Direct event subscription for the frame and the bubble window.
import { hasBridge } from './bridge/host'

export type Unlisten = () => void

export async function listenEvent<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!hasBridge()) throw new Error('桌面桥接不可用，事件未订阅')
  const { listen } = await import('./bridge/event')
  return listen<T>(name, handler)
}
