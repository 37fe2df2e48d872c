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

/** The two-digit hours and minutes a time field offers. */
export const HOURS = Array.from({ length: 24 }, (_, h) => pad(h))
export const MINUTES = Array.from({ length: 60 }, (_, m) => pad(m))

/** A date and time value as a datetime-local field holds it: "YYYY-MM-DDTHH:MM". */
export const dateTimeText = (date: string, time: string) => `${date}T${time}`

/** The date and the "HH:MM" time of a "YYYY-MM-DDTHH:MM" (or "YYYY-MM-DD") value; null parts when absent or not real. */
export function splitDateTime(value: string): { date: string | null; time: string | null } {
  const m = /^(\d{4}-\d{2}-\d{2})(?:T(\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?)?$/.exec(value)
  if (!m || !parseDateText(m[1])) return { date: null, time: null }
  if (m[2] === undefined) return { date: m[1], time: null }
  const [h, min] = [Number(m[2]), Number(m[3])]
  return { date: m[1], time: h < 24 && min < 60 ? `${m[2]}:${m[3]}` : null }
}

/** What the field shows: the date, with its time after a space; `placeholder` when there is none. */
export function dateFieldText(value: string, placeholder: string): string {
  const { date, time } = splitDateTime(value)
  if (!date) return placeholder
  return time ? `${date} ${time}` : date
}
