import { describe, expect, it } from 'vitest'
import { loadOnce } from '../../src/api/bridge/load'

// A module load that settles only when the test says so, as a chunk does while it is first fetched.
function slowLoader() {
  let loads = 0
  let settle: { resolve: (m: { id: number }) => void; reject: (e: Error) => void } | undefined
  const load = () =>
    new Promise<{ id: number }>((resolve, reject) => {
      loads += 1
      settle = { resolve, reject }
    })
  return { load, loads: () => loads, settle: () => settle! }
}

describe('bridge modules loaded once', () => {
  it('lets calls made during the first load go on in the order they were made', async () => {
    const slow = slowLoader()
    const get = loadOnce(slow.load)
    const order: string[] = []
    const op = async (name: string) => {
      await get()
      order.push(name)
    }
    const done = [op('hide'), op('close'), op('start_dragging')]
    slow.settle().resolve({ id: 1 })
    await Promise.all(done)
    await Promise.all([op('after-1'), op('after-2')])
    expect(order).toEqual(['hide', 'close', 'start_dragging', 'after-1', 'after-2'])
    expect(slow.loads()).toBe(1)
  })

  it('tries a failed load again on the next call instead of failing every call after it', async () => {
    const slow = slowLoader()
    const get = loadOnce(slow.load)
    const first = get()
    slow.settle().reject(new Error('chunk fetch failed'))
    await expect(first).rejects.toThrow('chunk fetch failed')
    const second = get()
    slow.settle().resolve({ id: 2 })
    await expect(second).resolves.toEqual({ id: 2 })
    expect(slow.loads()).toBe(2)
  })
})
