// What the desktop shell puts into the page. Kept tiny: detection must not pull in the bridge modules.
//
// Commands: window.webkit.messageHandlers.pellora.postMessage({ cmd, args }) returns a Promise that
//   resolves with the command's JSON result and rejects with its error text. The desktop shell runs
//   only messages carrying a key its own top-frame script holds, and that script provides
//   window.__PELLORA__ (below), which the page prefers.
// Events: the shell runs
//   window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event, payload } }))
// Window: window.webkit.messageHandlers.pellora_window.postMessage({ op }) with op one of
//   "hide", "close", "start_dragging", "toggle_maximize".
// A host may instead provide the public global window.__PELLORA__ = { invoke(cmd, args), window(op) }.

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
