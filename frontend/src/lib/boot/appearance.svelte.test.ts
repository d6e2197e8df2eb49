import { describe, expect, it } from 'vitest';
import { Appearance } from './appearance.svelte';

const root = () => document.documentElement;

describe('appearance state', () => {
  it('adopts and applies what was stored; a failed read keeps that default and the others still apply', async () => {
    const a = new Appearance();
    const stored: Record<string, string | null> = { canvas_tone: 'dark', canvas_font_size: '30', ui_scale: '1.25' };
    await a.loadStored(async (key) => {
      if (key === 'canvas_font_family') throw 'poisoned lock: another task failed inside';
      return stored[key] ?? null;
    });
    expect([a.tone, a.fontFamily, a.fontSize]).toEqual(['dark', 'lora', 22]);
    expect(root().dataset.tone).toBe('dark');
    expect(root().style.getPropertyValue('--editor-font-size')).toBe('22px');
    expect(root().style.getPropertyValue('--ui-scale')).toBe('1.25');

    await a.reloadFontSize(async () => '12');
    await a.reloadFontSize(async () => 'abc');
    expect(a.fontSize).toBe(12);
  });

  it('asks for every stored setting before the first answer comes in', async () => {
    const asked: string[] = [];
    let answer!: () => void;
    const answered = new Promise<void>((r) => (answer = r));
    const loading = new Appearance().loadStored(async (key) => {
      asked.push(key);
      await answered;
      return null;
    });
    expect(asked).toEqual(['canvas_tone', 'canvas_font_family', 'canvas_font_size', 'ui_scale']);
    answer();
    await loading;
  });
});
