// The phone's pin screen: what an edit of a pin's title or text writes when the screen is left.
import type { SharedObject } from '../commands/types';
import { editorTypeOf, pinText } from '../pins/pinKinds';
import { blockWithText, writePinEdit, type PinWriteSteps } from '../pins/writeBack';

export const PIN_NOT_SAVED = 'that edit did not save. the pin still holds what it held before.';

/** A text pin is edited as plain text; any other pin shows its content and edits its title only. */
export const isTextPin = (pin: SharedObject) => editorTypeOf(pin) === 'note';

export type PinEditPlan = { kind: 'none' } | { kind: 'title'; title: string | null } | { kind: 'text'; title: string | null; text: string };

/** What leaving the screen writes, given the typed title and (for a text pin) the typed text. */
export function pinEditPlan(pin: SharedObject, title: string, text: string | null): PinEditPlan {
  const next = title.trim() === '' ? null : title.trim();
  const titleChanged = next !== ((pin.title ?? '').trim() || null);
  const textChanged = text !== null && isTextPin(pin) && text !== pinText(pin);
  if (textChanged) return { kind: 'text', title: titleChanged ? next : pin.title, text: text! };
  if (titleChanged) return { kind: 'title', title: next };
  return { kind: 'none' };
}

/** Writes the plan where the pin lives; answers false when nothing landed. */
export async function savePinEdit(pin: SharedObject, plan: PinEditPlan, steps: PinWriteSteps): Promise<boolean> {
  if (plan.kind === 'none') return true;
  if (plan.kind === 'title') {
    try {
      await steps.updateRow(pin.id, pin.content, plan.title);
      return true;
    } catch (e) {
      console.error('shell: could not save the pin title', e);
      return false;
    }
  }
  const where = await writePinEdit(
    { pin, nodeFn: (n) => blockWithText(n, plan.text), rowContent: plan.text, rowTitle: plan.title },
    steps,
  );
  return where !== null;
}
