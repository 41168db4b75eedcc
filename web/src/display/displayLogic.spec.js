import { describe, it, expect } from 'vitest';
import { stateColour, fontStack, wantedMode, qrAddress, closesOverlay, reachedEnd } from './displayLogic.js';

describe('stateColour', () => {
  it.each([
    [0, 50, 'hsl(0, 0%, 50%)'], // hue 0 is grey, never red
    [0, 100, 'hsl(0, 0%, 100%)'],
    [1, 50, 'hsl(1, 85%, 50%)'],
    [200, 0, 'hsl(200, 85%, 0%)'],
    [360, 30, 'hsl(360, 85%, 30%)'],
  ])('hue %i brightness %i', (hue, brightness, expected) => {
    expect(stateColour(hue, brightness)).toBe(expected);
  });
});

describe('fontStack', () => {
  it('maps the three keys and falls back to sans', () => {
    expect(fontStack('serif')).toBe("Georgia, 'Times New Roman', serif");
    expect(fontStack('mono')).toBe("'Courier New', Consolas, monospace");
    for (const other of ['sans', 'fantasy', '', undefined, 'toString']) {
      expect(fontStack(other)).toBe("system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif");
    }
  });
});

describe('wantedMode', () => {
  it.each([
    [false, false, 'idle'],
    [false, true, 'idle'],
    [true, false, 'auto'],
    [true, true, 'voice'],
  ])('scrolling %s follow %s', (scrolling, voiceFollow, mode) => {
    expect(wantedMode({ scrolling, voiceFollow })).toBe(mode);
  });
});

describe('qrAddress', () => {
  it('adds the page port only when it is not the default', () => {
    expect(qrAddress('tavrin.local', { port: '' })).toBe('http://tavrin.local');
    expect(qrAddress('tavrin.local', { port: '8080' })).toBe('http://tavrin.local:8080');
    expect(qrAddress('tavrin.local')).toBe('http://tavrin.local');
  });
});

describe('closesOverlay', () => {
  const none = { textId: 0, textContent: '' };
  const text = { textId: 4, textContent: 'Hello' };
  it.each([
    ['first state with a text', null, text, true],
    ['first state without a text', null, none, false],
    ['a text becomes loaded', none, text, true],
    ['a further state of the same text (position report)', text, { ...text, position: 0.3 }, false],
    ['id without content is no text', none, { textId: 4, textContent: '' }, false],
    ['the text is cleared', text, none, false],
  ])('%s', (_name, previous, state, expected) => {
    expect(closesOverlay(previous, state)).toBe(expected);
  });
});

describe('reachedEnd', () => {
  it.each([
    [1000, 1000, true],
    [1003, 1000, true],
    [999.4, 1000, true], // a fractional offset that the box cannot move past
    [999, 1000, true],
    [998.9, 1000, false],
    [0, 1000, false],
  ])('offset %d of %d', (offset, max, expected) => {
    expect(reachedEnd(offset, max)).toBe(expected);
  });
});
