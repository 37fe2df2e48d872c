// What a host puts into the page. Kept tiny: detection must not pull in the bridge modules.
//
// The desktop shell provides the public global window.__PELLORA__ = { invoke(cmd, args), window(op) },
//   which the page prefers: invoke resolves with the command's JSON result (which the shell delivers by
//   request id once the command is done, however long it runs) and rejects with its error text. Its
//   message handlers live in a script world of the shell's own, so the page's world has none of them.
// Events: the shell runs
//   window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event, payload } }))
// Another host may instead provide message handlers in the page's world:
//   window.webkit.messageHandlers.pellora.postMessage({ cmd, args }) returning a Promise of the result,
//   and window.webkit.messageHandlers.pellora_window.postMessage({ op }) with op one of
//   "hide", "close", "start_dragging", "toggle_maximize".

export const BRIDGE_EVENT = 'pellora:event'

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown
}

export interface PublicBridge {
  invoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
  window?: (op: string) => Promise<unknown> | unknown
}

type HostWindow = typeof globalThis & {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
  __PELLORA__?: PublicBridge
}

export function hostWindow(): HostWindow | null {
  return typeof window === 'undefined' ? null : (window as HostWindow)
}

export function messageHandler(name: string): MessageHandler | undefined {
  return hostWindow()?.webkit?.messageHandlers?.[name]
}

export function publicBridge(): PublicBridge | undefined {
  return hostWindow()?.__PELLORA__
}

/** Checked anew on every call: the shell's handler or its public global, either suffices. */
export function hasBridge(): boolean {
  return Boolean(messageHandler('pellora') || publicBridge())
}
