// The shared pattern of a data action: a busy mark refuses a second run while one is on its way, a
// failure becomes the error toast, a success reads the data again.
import { defineActions, defineGetters } from './part'

type BusyMap = Record<string, true>
type BusyMapName =
  | 'busyEvents'
  | 'busyChannels'
  | 'busyNotifications'
  | 'busyMailboxes'
  | 'busyRules'
  | 'busyThreadLines'
  | 'busyAgentAsks'
  | 'busyFocusProjects'
  | 'busyAssignments'
type BusyFlag =
  | 'scanBusy'
  | 'threadRefreshBusy'
  | 'notifyBusy'
  | 'mailboxBusy'
  | 'syncBusy'
  | 'aiProcessing'
  | 'savingSettings'
  | 'aiDiagnosticBusy'

type Guard = { flag: BusyFlag } | { map: BusyMapName; key: string } | null

export const busyState = () => ({
  scanBusy: false,
  threadRefreshBusy: false,
  notifyBusy: false,
  mailboxBusy: false,
  syncBusy: false,
  aiProcessing: false,
  savingSettings: false,
  aiDiagnosticBusy: false,
  busyEvents: {} as BusyMap,
  busyChannels: {} as BusyMap,
  busyNotifications: {} as BusyMap,
  busyMailboxes: {} as BusyMap,
  busyRules: {} as BusyMap,
  busyThreadLines: {} as BusyMap,
  busyAgentAsks: {} as BusyMap,
  busyFocusProjects: {} as BusyMap,
  busyAssignments: {} as BusyMap,
})

export const busyGetters = defineGetters({
  isEventBusy: (s) => (id: string) => Boolean(s.busyEvents[id]),
  isChannelBusy: (s) => (id: string) => Boolean(s.busyChannels[id]),
  isNotificationBusy: (s) => (id: string) => Boolean(s.busyNotifications[id]),
  isMailboxBusy: (s) => (id: string) => Boolean(s.busyMailboxes[id]),
  isRuleBusy: (s) => (id: string) => Boolean(s.busyRules[id]),
  isThreadLineBusy: (s) => (id: string) => Boolean(s.busyThreadLines[id]),
  isAgentAskBusy: (s) => (id: string) => Boolean(s.busyAgentAsks[id]),
  isFocusProjectBusy: (s) => (id: string) => Boolean(s.busyFocusProjects[id]),
  isAssignmentBusy: (s) => (id: string) => Boolean(s.busyAssignments[id]),
})

export const busyActions = defineActions({
  isGuarded(guard: Guard): boolean {
    if (!guard) return false
    if ('flag' in guard) return this[guard.flag]
    return Boolean(this[guard.map][guard.key])
  },
  mark(guard: Guard, on: boolean) {
    if (!guard) return
    if ('flag' in guard) this[guard.flag] = on
    else if (on) this[guard.map][guard.key] = true
    else delete this[guard.map][guard.key]
  },
  /** Runs one guarded command; null when refused by the guard or failed, else the result in a box. */
  async guarded<T>(
    guard: Guard,
    command: () => Promise<T>,
    after: (result: T) => Promise<void> | void,
    options: { log?: boolean } = {},
  ): Promise<{ value: T } | null> {
    if (this.isGuarded(guard)) return null
    this.mark(guard, true)
    this.error = null
    try {
      const value = await command()
      // Demo mode answers some commands with no value at all: the action goes on as if it had
      // succeeded. A follow-up that reads the result (it takes a parameter) cannot describe one,
      // so only the data is read again; a follow-up that takes none still runs.
      if (value === undefined && after.length > 0) await this.hydrate()
      else await after(value)
      return { value }
    } catch (error) {
      this.failed(error, options.log ?? true)
      return null
    } finally {
      this.mark(guard, false)
    }
  },
  async simple<T>(guard: Guard, command: () => Promise<T>, notice: string | ((r: T) => string), options: { log?: boolean } = {}) {
    const text = notice
    const after =
      typeof text === 'function'
        ? async (r: T) => {
            await this.hydrate()
            this.setNotice(text(r))
          }
        : async () => {
            await this.hydrate()
            this.setNotice(text)
          }
    return this.guarded(guard, command, after, options)
  },
})
