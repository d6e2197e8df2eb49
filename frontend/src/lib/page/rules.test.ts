import { describe, it, expect } from 'vitest';
import { isReadOnly, isWritable, pageNotice, dateLabel, captureParagraphs, pinsDock, type RuleContext } from './rules';

const now = new Date(2025, 1, 10, 9);
const ctx = (o: Partial<RuleContext> = {}): RuleContext => ({ today: '2025-02-10', todayPageId: 't', trailMode: 'discrete', earlierPages: false, ...o });
const page = (o: Partial<{ id: string; date: string | null; is_open: boolean }> = {}) => ({ id: 'x', date: '2025-02-09', is_open: true, ...o });

describe('writing rules', () => {
  it.each([
    ['yesterday, flag off', page(), ctx(), false, 'an earlier day — read only.'],
    ['yesterday, flag on', page(), ctx({ earlierPages: true }), true, 'editing yesterday'],
    ['a closed page of today', page({ id: 't', date: '2025-02-10', is_open: false }), ctx(), false, "this page is done. write on today's page."],
    ['today', page({ id: 't', date: '2025-02-10' }), ctx(), true, null],
    ['another page dated today', page({ date: '2025-02-10' }), ctx(), true, null],
    ['a continuous document of an old date', page({ date: '2024-01-01' }), ctx({ trailMode: 'continuous' }), true, null],
  ])('%s', (_n, p, c, writable, notice) => {
    expect(isWritable(p, c)).toBe(writable);
    expect(isReadOnly(p, c)).toBe(!writable);
    expect(pageNotice(p, c, now)?.text ?? null).toBe(notice);
  });

  it('labels dates', () => {
    expect(dateLabel('2025-02-10', now)).toBe('today');
    expect(dateLabel('2025-02-09', now)).toBe('yesterday');
    expect(dateLabel('2025-02-03', now)).toBe('3 feb');
    expect(dateLabel('someday', now)).toBe('someday');
  });

  it('splits a capture into paragraphs', () => {
    expect(captureParagraphs('a  \r\n\n  \nb').map((n) => n.content[0].text)).toEqual(['a', 'b']);
  });

  it('docks the pins panel only when the window leaves room beside the column', () => {
    expect(pinsDock(8.5, 1500, false)).toEqual({ docked: true, column: 684 });
    expect(pinsDock(8.5, 1000, false).docked).toBe(false);
    expect(pinsDock(null, 3000, false).docked).toBe(false);
  });
});
