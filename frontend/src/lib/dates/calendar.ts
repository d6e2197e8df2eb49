// The one calendar rule of the front end: weeks start on Sunday, and a short date reads the day
// of the month, then the three-letter lower-case month ("3 feb"; with the year "3 feb 2025").
// Every view that draws a month grid or a short date takes it from here.
import { localDateString, daysAgo } from './localDate';

export const MONTHS_SHORT = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
export const MONTHS_LONG = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december'];
/** Weekday heads in grid order: the week starts on Sunday. */
export const WEEKDAY_HEADS = ['su', 'mo', 'tu', 'we', 'th', 'fr', 'sa'];

/** A "%Y-%m-%d" text read at local noon (so a clock change never moves it a day), or null. */
export function parseLocalDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  if (Number.isNaN(d.getTime()) || d.getMonth() !== Number(m[2]) - 1) return null;
  return d;
}

/** "3 feb", or "3 feb 2025" with the year; an unreadable date comes back unchanged. */
export function shortDate(text: string, withYear = false): string {
  const d = parseLocalDate(text);
  if (!d) return text;
  const base = `${d.getDate()} ${MONTHS_SHORT[d.getMonth()]}`;
  return withYear ? `${base} ${d.getFullYear()}` : base;
}

/** "today", "yesterday", else the short date. */
export function dayLabel(text: string, now: Date = new Date()): string {
  if (text === daysAgo(0, now)) return 'today';
  if (text === daysAgo(1, now)) return 'yesterday';
  return shortDate(text);
}

export interface MonthGrid {
  /** Empty cells before the first day, so that it falls under its weekday head. */
  blanks: number;
  /** Every day of the month as "%Y-%m-%d". */
  days: string[];
  title: string;
}

/** The grid of one month (month 0-based). */
export function monthGrid(year: number, month: number): MonthGrid {
  const first = new Date(year, month, 1, 12);
  const count = new Date(year, month + 1, 0, 12).getDate();
  const days = Array.from({ length: count }, (_, i) => localDateString(new Date(year, month, i + 1, 12)));
  return { blanks: first.getDay(), days, title: `${MONTHS_LONG[first.getMonth()]} ${first.getFullYear()}` };
}

/** The month after (step 1) or before (step -1), as [year, month]. */
export function stepMonth(year: number, month: number, step: 1 | -1): [number, number] {
  const d = new Date(year, month + step, 1, 12);
  return [d.getFullYear(), d.getMonth()];
}

/** Whether the next month may be shown: its first day must not lie after the present moment. */
export function canShowNextMonth(year: number, month: number, now: Date = new Date()): boolean {
  return new Date(year, month + 1, 1).getTime() <= now.getTime();
}

/** A day may be chosen unless it lies after today or before the earliest day (today without one). */
export function isChoosable(day: string, earliest: string | null, now: Date = new Date()): boolean {
  const today = localDateString(now);
  return day <= today && day >= (earliest ?? today);
}
