// How the memory view writes a "%Y-%m-%d" day, on the shared calendar rule (day then month:
// "3 feb").
import { MONTHS_SHORT as MONTHS, shortDate } from '../dates/calendar';

const WEEKDAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

/** The local day of a "%Y-%m-%d" text, or null when it is not one. */
export function parseDay(text: string | null | undefined): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text ?? '');
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "3 feb". */
export function shortDay(text: string): string {
  return parseDay(text) ? shortDate(text.slice(0, 10)) : text;
}

/** The pages tab's group label: "sun · 3 feb", with the year when it is not this year's. */
export function dayGroupLabel(text: string, today: string): string {
  const d = parseDay(text);
  if (!d) return text;
  const year = text.slice(0, 4) === today.slice(0, 4) ? '' : ` ${d.getFullYear()}`;
  return `${WEEKDAYS[d.getDay()]} · ${shortDay(text)}${year}`;
}

/** The trail map's day row parts: day of the month, "feb, sun". */
export function dayRowParts(text: string): { day: number; rest: string } | null {
  const d = parseDay(text);
  return d ? { day: d.getDate(), rest: `${MONTHS[d.getMonth()]}, ${WEEKDAYS[d.getDay()]}` } : null;
}

/** The preview's header date: "3 feb 2026". */
export function longDay(text: string): string {
  const d = parseDay(text);
  return d ? shortDate(text.slice(0, 10), true) : text;
}
