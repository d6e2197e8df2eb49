// Calls asked for ahead of their turn. The host answers commands one at a time in the order they
// arrive, so reads that a start-up awaits one after another can all be sent at once: the answers
// come in the same order, without a round trip between them.

/**
 * Makes the call now; its promise is awaited later, in its turn. A failure that comes in before
 * then counts as heard (no unhandled rejection); it still rejects where it is awaited. A call
 * that throws instead of rejecting rejects the same way.
 */
export function ahead<T>(f: () => Promise<T>): Promise<T> {
  let p: Promise<T>;
  try {
    p = f();
  } catch (e) {
    p = Promise.reject(e);
  }
  p.catch(() => {});
  return p;
}
