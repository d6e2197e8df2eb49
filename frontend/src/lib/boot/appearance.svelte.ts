// The appearance the user chose (tone, writing font, writing size), one instance for the page.
// Every change is applied to the document root at once; the settings views read and change it
// here instead of having the values handed down to them.
import { applyFontFamily, applyFontSize, applyTone, applyUiScale, watchColorScheme } from './appearance';
import { ahead } from '../commands/ahead';

export const DEFAULT_TONE = 'cream';
export const DEFAULT_FONT_FAMILY = 'lora';
export const DEFAULT_FONT_SIZE = 16;

type ReadSetting = (key: string) => Promise<string | null>;

export class Appearance {
  tone = $state(DEFAULT_TONE);
  fontFamily = $state(DEFAULT_FONT_FAMILY);
  fontSize = $state(DEFAULT_FONT_SIZE);

  setTone(t: string): void {
    this.tone = t;
    applyTone(t);
  }

  setFontFamily(f: string): void {
    this.fontFamily = f;
    applyFontFamily(f);
  }

  /** Applies the size clamped to 10..22 (16 when not a number or 0) and keeps what was applied. */
  setFontSize(v: unknown): void {
    this.fontSize = applyFontSize(v);
  }

  /** Applies the current values as they are (the screenshot hook's start). */
  applyAll(): void {
    applyTone(this.tone, undefined, true);
    this.setFontFamily(this.fontFamily);
    this.setFontSize(this.fontSize);
  }

  /**
   * Reads the stored settings at start, each on its own: a non-empty value is adopted and
   * applied; a failed read keeps the default and skips the rest of its step. The reads are all
   * asked for at once (the host answers them in turn) and applied in this order.
   */
  async loadStored(read: ReadSetting): Promise<void> {
    const [tone, family, size, scale] = ['canvas_tone', 'canvas_font_family', 'canvas_font_size', 'ui_scale'].map((key) => ahead(() => read(key)));
    try {
      const v = await tone;
      if (v) this.tone = v;
      applyTone(this.tone, undefined, true);
    } catch {
      /* keeps the default */
    }
    try {
      const v = await family;
      if (v) this.fontFamily = v;
      applyFontFamily(this.fontFamily);
    } catch {
      /* keeps the default */
    }
    try {
      const v = await size;
      if (v) this.setFontSize(v);
    } catch {
      /* keeps the default */
    }
    try {
      applyUiScale(await scale);
    } catch {
      /* keeps the default */
    }
  }

  /** Another device may have changed the writing size: adopt a stored whole number that differs. */
  async reloadFontSize(read: ReadSetting): Promise<void> {
    try {
      const n = Number.parseInt((await read('canvas_font_size')) ?? '', 10);
      if (Number.isFinite(n) && n !== this.fontSize) this.setFontSize(n);
    } catch {
      /* best effort */
    }
  }

  /** While the tone is "system", follows the platform's colour scheme; answers the stop function. */
  followColorScheme(): () => void {
    return watchColorScheme(() => {
      if (this.tone === 'system') applyTone(this.tone);
    });
  }
}

export const appearance = new Appearance();
