// Each file beside this one holds one part of the main window's store: its state, getters and actions.
// They run as the one Pinia store `useAppStore` (app.ts), so an action reaches every part through `this`
// as the store shows itself to the screens.
import type { _StoreWithGetters } from 'pinia'
import type { AppActions, AppGetters, AppState } from './app'

type WholeStore = AppState & _StoreWithGetters<AppGetters> & AppActions
/** The store as a part's actions and getters see it. An interface, so that the parts' types can name it. */
export interface AppStoreThis extends WholeStore {}

/** A part's actions, with the whole store as `this`. */
export function defineActions<A>(actions: A & ThisType<AppStoreThis>): A {
  return actions
}

/** A part's getters: of the state (its first argument) or, as methods, of the whole store (`this`). */
export function defineGetters<G extends Record<string, ((state: AppState) => unknown) | ((this: AppStoreThis) => unknown)>>(
  getters: G & ThisType<AppStoreThis>,
): G {
  return getters
}

/** The page's local storage, or null where it cannot be reached. */
export function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}
