// Operations on the page's own window. Without the desktop bridge they do nothing.
import { hasBridge } from './bridge/host'
import { loadWindow } from './bridge/load'
import type { WindowOp } from './bridge/window'

async function run(op: WindowOp): Promise<void> {
  if (!hasBridge()) return
  const { windowOp } = await loadWindow()
  await windowOp(op)
}

export const hideWindow = () => run('hide')
export const closeWindow = () => run('close')
export const startDragging = () => run('start_dragging')
