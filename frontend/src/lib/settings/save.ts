// A setting changes on screen at once and is saved after; a save that fails puts the old value
// back and answers the text the row shows beside its control.
export function failureText(e: unknown): string {
  const t = e instanceof Error ? e.message : String(e ?? '');
  return t === '' ? 'not saved' : `not saved: ${t}`;
}

export async function applyAndSave<T>(o: {
  next: T;
  old: T;
  apply: (v: T) => void;
  save: () => Promise<unknown>;
  log: string;
}): Promise<string | null> {
  o.apply(o.next);
  try {
    await o.save();
    return null;
  } catch (e) {
    console.error(o.log, e);
    o.apply(o.old);
    return failureText(e);
  }
}
