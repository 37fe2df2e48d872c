// The page's own date calendar: its month grid and its words. The webview's native date popup speaks the
// system locale's language (English where no Chinese locale is installed); this one is always Chinese.

export const WEEKDAY_NAMES = ['日', '一', '二', '三', '四', '五', '六'] as const

export interface CalendarDay {
  /** "YYYY-MM-DD" */
  date: string
  day: number
  inMonth: boolean
}

const pad = (n: number) => String(n).padStart(2, '0')
export const dateText = (year: number, month: number, day: number) => `${year}-${pad(month)}-${pad(day)}`

/** Year and month (1-12) of a "YYYY-MM-DD" text; null when it is not a real calendar date. */
export function parseDateText(text: string): { year: number; month: number; day: number } | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text)
  if (!m) return null
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])]
  const d = new Date(year, month - 1, day)
  if (d.getFullYear() !== year || d.getMonth() !== month - 1 || d.getDate() !== day) return null
  return { year, month, day }
}

/** The six weeks (Sunday first) that show the month, with the days of the months around it. */
export function monthGrid(year: number, month: number): CalendarDay[] {
  const first = new Date(year, month - 1, 1)
  const start = new Date(year, month - 1, 1 - first.getDay())
  const out: CalendarDay[] = []
  for (let i = 0; i < 42; i++) {
    const d = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i)
    out.push({ date: dateText(d.getFullYear(), d.getMonth() + 1, d.getDate()), day: d.getDate(), inMonth: d.getMonth() === month - 1 })
  }
  return out
}

/** The month before or after (`step` months on). */
export function shiftMonth(year: number, month: number, step: number): { year: number; month: number } {
  const d = new Date(year, month - 1 + step, 1)
  return { year: d.getFullYear(), month: d.getMonth() + 1 }
}

export const monthTitle = (year: number, month: number) => `${year}年${month}月`
