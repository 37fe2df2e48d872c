// Rewrites the cloud client's failure forms into Chinese; every other text passes unchanged.

function envelopeMessage(rest: string): string | null {
  let from = 0
  while (true) {
    const start = rest.indexOf('{', from)
    if (start < 0) return null
    const end = rest.indexOf('}', start)
    if (end < 0) return null
    const piece = rest.slice(start, end + 1)
    const key = piece.search(/"(code|msg)"/)
    const innerBrace = piece.indexOf('{', 1)
    if (key > 0 && (innerBrace < 0 || innerBrace > key)) {
      try {
        const parsed = JSON.parse(piece)
        const msg = parsed && typeof parsed === 'object' ? (parsed as { msg?: unknown }).msg : undefined
        return typeof msg === 'string' && msg.trim() !== '' ? msg : null
      } catch {
        return null
      }
    }
    from = start + 1
  }
}

export function cloudErrorText(raw: string): string {
  const text = (raw ?? '').trim()
  if (text.includes('missing access token')) return '尚未登录Tovarine云账号，请先登录后再试。'
  const match = /server (\d{3}):\s*/.exec(text)
  if (match) {
    const status = Number(match[1])
    if (status === 401) return '登录状态已过期，请重新登录Tovarine云账号。'
    if (status === 429) return '请求过于频繁，请稍后再试。'
    if (status >= 500) return 'Tovarine云服务暂时不可用，请稍后再试。'
    return envelopeMessage(text.slice(match.index + match[0].length)) ?? '操作未成功，请稍后再试。'
  }
  return text
}

/** The text of a caught failure: an error's message, else its plain text. */
export function rawErrorText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message
  }
  return String(error)
}

export function errorDisplayText(error: unknown): string {
  return cloudErrorText(rawErrorText(error))
}
