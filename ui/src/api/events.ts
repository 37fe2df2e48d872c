// Direct event subscription for the frame and the bubble window.
import { hasBridge } from './bridge/host'
import { loadEvent } from './bridge/load'
import { mergeChanges, type ChangedData } from '../utils/changes'

export type Unlisten = () => void

export async function listenEvent<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!hasBridge()) throw new Error('桌面桥接不可用，事件未订阅')
  const { listen } = await loadEvent()
  return listen<T>(name, handler)
}

/**
 * Pushed by the shell after a background pass (the tick thread's) that changed stored records: mail
 * imported, AI results, asks or reminders. At most one per pass. Its payload names what changed
 * ({ eventIds, askIds, reminderIds }: the pages read those rows and the bounded snapshot again) or is
 * null (they read everything again); see `changeFromPayload`.
 */
export const CHANGED_EVENT = 'changed'

/** Pause after the last keystroke in a field before a pushed change re-reads the state. */
export const TYPING_QUIET_MS = 1500

export interface BackgroundRefresher {
  /** A "changed" event arrived, naming what changed (nothing named: anything may have). */
  notify(change?: ChangedData): void
  /** The user typed in a field just now. */
  noteTyping(): void
  dispose(): void
}

/**
 * Runs `refresh` once for any number of "changed" events that arrive close together, with what they
 * name together, never while a refresh is still running (one more follows it when events came
 * meanwhile), and not until the user has stopped typing for `quietMs`.
 */
export function backgroundRefresher(
  refresh: (change: ChangedData) => Promise<void>,
  { quietMs = TYPING_QUIET_MS, now = () => Date.now() }: { quietMs?: number; now?: () => number } = {},
): BackgroundRefresher {
  let lastTyping = -Infinity
  let timer: ReturnType<typeof setTimeout> | null = null
  let pending = false
  let change: ChangedData = {}
  let running = false
  let disposed = false

  const arm = (delay: number) => {
    if (timer !== null || disposed) return
    timer = setTimeout(fire, Math.max(0, delay))
  }
  function fire() {
    timer = null
    if (!pending || running || disposed) return
    const wait = lastTyping + quietMs - now()
    if (wait > 0) {
      arm(wait)
      return
    }
    pending = false
    running = true
    const named = change
    change = {}
    refresh(named)
      .catch((error) => console.error('refresh after a background change failed', error))
      .finally(() => {
        running = false
        if (pending) arm(0)
      })
  }
  return {
    notify(next: ChangedData = {}) {
      change = pending ? mergeChanges(change, next) : next
      pending = true
      arm(0)
    },
    noteTyping() {
      lastTyping = now()
    },
    dispose() {
      disposed = true
      if (timer !== null) clearTimeout(timer)
      timer = null
    },
  }
}

/** True for a key or input event inside something the user types into. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.isContentEditable) return true
  const tag = target.tagName
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT'
}
