// A stand-in for the desktop shell's script bridge inside jsdom: records every command and
// answers from a table; a handler that throws a string makes the command fail with that text.
import { vi } from 'vitest'

export type Answer = (args: Record<string, unknown>) => unknown

export interface FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>
  answers: Record<string, Answer>
  emit(event: string, payload: unknown): void
  commands(): string[]
  remove(): void
}

export function installBridge(answers: Record<string, Answer> = {}): FakeBridge {
  const calls: FakeBridge['calls'] = []
  const bridge: FakeBridge = {
    calls,
    answers,
    emit(event, payload) {
      window.dispatchEvent(new CustomEvent('pellora:event', { detail: { event, payload } }))
    },
    commands: () => calls.map((c) => c.cmd),
    remove() {
      delete (window as unknown as { webkit?: unknown }).webkit
    },
  }
  const postMessage = vi.fn(async (message: { cmd: string; args: Record<string, unknown> }) => {
    calls.push(message)
    const answer = bridge.answers[message.cmd]
    if (!answer) return null
    // a real webview hands the page a copy, never the shell's object
    return structuredClone(await answer(message.args))
  })
  ;(window as unknown as { webkit: unknown }).webkit = { messageHandlers: { pellora: { postMessage } } }
  return bridge
}
