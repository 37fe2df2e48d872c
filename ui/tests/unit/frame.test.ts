import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextFrame } from '../../src/utils/frame'

describe('nextFrame', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.useRealTimers()
  })

  it('ends with the frame when one is painted', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
      cb(0)
      return 1
    })
    let ended = false
    const wait = nextFrame(100).then(() => (ended = true))
    await Promise.resolve()
    await wait
    expect(ended).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('ends after the time-out in a window that paints nothing', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', () => 1)
    let ended = false
    void nextFrame(100).then(() => (ended = true))
    await vi.advanceTimersByTimeAsync(99)
    expect(ended).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(ended).toBe(true)
  })
})
