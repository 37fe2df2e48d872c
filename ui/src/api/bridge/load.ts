// The bridge modules, loaded on first use and kept out of the first chunk.
//
// Every caller awaits the one promise of its module, so calls made one after another reach the shell
// in that order. Two separate import() calls do not keep it: while the chunk is first fetched, the
// bundler's preload step lets a later call go ahead of the first (a click on 最小化到托盘 and then on
// 关闭 reached the window as "close", "hide").

/** `load` run once; a failed load is tried again on the next call. */
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | undefined
  return () =>
    (pending ??= load().catch((error: unknown) => {
      pending = undefined
      throw error
    }))
}

export const loadCore = loadOnce(() => import('./core'))
export const loadEvent = loadOnce(() => import('./event'))
export const loadWindow = loadOnce(() => import('./window'))
