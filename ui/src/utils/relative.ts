/** Age of a time stamp for the status strips: counts seconds below a minute, unlike the kit's rule. */
export function relativeAge(ms: number | null | undefined, nowMs: number = Date.now()): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return ''
  const delta = nowMs - ms
  if (delta < 0) return '刚刚'
  if (delta < 60_000) return `${Math.max(1, Math.floor(delta / 1000))} 秒前`
  if (delta < 3_600_000) return `${Math.floor(delta / 60_000)} 分钟前`
  if (delta < 86_400_000) return `${Math.floor(delta / 3_600_000)} 小时前`
  return `${Math.floor(delta / 86_400_000)} 天前`
}
