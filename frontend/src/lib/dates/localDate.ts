// Local dates as "%Y-%m-%d" text, from the device's own clock.

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function localDateString(d: Date = new Date()): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function today(): string {
  return localDateString(new Date());
}

export function daysAgo(n: number, from: Date = new Date()): string {
  const d = new Date(from.getFullYear(), from.getMonth(), from.getDate() - n);
  return localDateString(d);
}
