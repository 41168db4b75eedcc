import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSliderSender } from './sliders.js';

describe('createSliderSender', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends the last value of each type 60 ms after its last change, types apart', () => {
    const sent = [];
    const sliders = createSliderSender((type, data) => sent.push([type, data]));
    sliders.schedule('font.size', { size: 52 });
    vi.advanceTimersByTime(40);
    sliders.schedule('font.size', { size: 100 });
    sliders.schedule('font.paddingH', { value: 0 });
    vi.advanceTimersByTime(59);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([
      ['font.size', { size: 100 }],
      ['font.paddingH', { value: 0 }],
    ]);
    // A pause longer than the delay on the way sends what was reached by then.
    sliders.schedule('font.size', { size: 60 });
    vi.advanceTimersByTime(100);
    sliders.schedule('font.size', { size: 64 });
    vi.advanceTimersByTime(60);
    expect(sent.slice(2)).toEqual([
      ['font.size', { size: 60 }],
      ['font.size', { size: 64 }],
    ]);
  });
});
