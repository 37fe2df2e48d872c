// Waiting for the next painted frame. A hidden window paints no frames (WebKitGTK runs no animation
// frame callbacks for a window that is not shown), so the wait also ends after a short time-out: a page
// that waits for a frame before asking to be shown would otherwise never be shown.
export function nextFrame(timeoutMs = 100): Promise<void> {
  return new Promise<void>((resolve) => {
    let done = false
    const finish = () => {
      if (done) return
      done = true
      clearTimeout(timer)
      resolve()
    }
    const timer = setTimeout(finish, timeoutMs)
    requestAnimationFrame(() => finish())
  })
}
