import { BRIDGE_EVENT } from './host'

export type Unlisten = () => void

interface BridgeEventDetail {
  event?: unknown
  payload?: unknown
}

export async function listen<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const onEvent = (raw: Event) => {
    const detail = (raw as CustomEvent<BridgeEventDetail>).detail
    if (detail && detail.event === name) handler(detail.payload as T)
  }
  window.addEventListener(BRIDGE_EVENT, onEvent)
  return () => window.removeEventListener(BRIDGE_EVENT, onEvent)
}
