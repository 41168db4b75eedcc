import { describe, it, expect } from 'vitest';
import {
  stateColour,
  fontStack,
  wantedMode,
  qrAddress,
  closesOverlay,
  reachedEnd,
  PositionFollow,
  layoutChanged,
  firstBelow,
  keptScrollTop,
  wantedTop,
} from './displayLogic.js';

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

describe('PositionFollow', () => {
  // Steps, in the order they happen to the page:
  //   ['state', position, offset, max, voiceFollow?, scrolling?]  a state arrives with the page at offset
  //   ['report', position]                            the page reports a position
  //   ['connect']                                     the live connection opens again
  // The outcome is that of the last state: the offset it moves the page to, or null.
  const LONG = 230000; // the scroll room of a 3,000-line text
  it.each([
    ['the first state applies however near', [['state', 0.005, 0, 1000]], 5],
    ['the first state waits for scroll room', [['state', 0.3, 0, 0], ['state', 0.3, 0, 1000]], 300],
    ['a text that fits the screen never moves', [['state', 0, 0, 1000], ['state', 0.5, 0, 0]], null],
    ['more than a hundredth from where the page is', [['state', 0.5, 0, 1000], ['state', 0.52, 500, 1000]], 520],
    ['a hundredth or less from where the page is', [['state', 0.5, 0, 1000], ['state', 0.505, 500, 1000]], null],
    [
      'compared with where the page has scrolled, not with what it last applied',
      [['state', 0, 0, 1000], ['report', 0.3], ['state', 0.3, 300, 1000], ['state', 0.005, 310, 1000]],
      5,
    ],
    [
      'the top from a few hundred pixels into a long text (Reset, a load, a restart)',
      [['state', 0, 0, LONG], ['report', 0.0013], ['state', 0.0013, 300, LONG], ['state', 0, 305, LONG]],
      0,
    ],
    [
      'the echo of its last report while the page has gone on (a short text)',
      [['state', 0, 0, 500], ['report', 0.1], ['state', 0.1, 60, 500]],
      null,
    ],
    [
      'an echo that comes after a later report went out',
      [['state', 0, 0, 500], ['report', 0.1], ['report', 0.12], ['state', 0.1, 65, 500], ['state', 0.12, 70, 500]],
      null,
    ],
    [
      'a report that reaches the hub after a Reset does not take the page back',
      [['state', 0, 0, 500], ['report', 0.3], ['state', 0, 152, 500], ['state', 0.3, 2, 500]],
      null,
    ],
    [
      'a state that repeats the position (a new font keeps the pixel offset)',
      [['state', 0.5, 0, 1000], ['state', 0.5, 500, 2000]],
      null,
    ],
    [
      'a repeated top while scrolling on from it',
      [['state', 0, 0, 500], ['report', 0.2], ['state', 0.2, 100, 500], ['state', 0, 102, 500], ['state', 0, 10, 500]],
      null,
    ],
    [
      'a reported position that came back is news when it comes again later',
      [['state', 0, 0, 1000], ['report', 0.3], ['state', 0.3, 300, 1000], ['state', 0, 300, 1000], ['state', 0.3, 20, 1000]],
      300,
    ],
    ['ignored while voice follow is on', [['state', 0.5, 0, 1000], ['state', 0, 500, 1000, true]], null],
    [
      'a position ignored under voice follow applies once it is off',
      [['state', 0.5, 0, 1000], ['state', 0, 500, 1000, true], ['state', 0, 500, 1000]],
      0,
    ],
    [
      'on a new connection the first state is news, even one the page reported',
      [['state', 0, 0, 500], ['report', 0.3], ['connect'], ['state', 0.3, 300, 500]],
      150,
    ],
    [
      'after voice follow went off the shared position is news, even the one from before',
      [['state', 0.5, 0, 1000], ['state', 0.5, 200, 1000, true], ['state', 0.5, 200, 1000]],
      500,
    ],
    ['the first state applies while the page scrolls', [['state', 0.3, 0, 1000, false, true]], 300],
    [
      'scrolling: the top from elsewhere takes it there (a Reset)',
      [['state', 0, 0, LONG, false, true], ['report', 0.5], ['state', 0.5, 115000, LONG, false, true], ['state', 0, 115010, LONG, false, true]],
      0,
    ],
    [
      "scrolling: another page's report that reaches the hub after a Reset does not take it back down",
      [
        ['state', 0, 0, LONG, false, true],
        ['report', 0.5],
        ['state', 0.5, 115000, LONG, false, true],
        ['state', 0, 115010, LONG, false, true],
        ['state', 0.48, 3, LONG, false, true],
      ],
      null,
    ],
    [
      "stopped: another page's position is followed",
      [['state', 0, 0, LONG, false, true], ['report', 0.5], ['state', 0.5, 115000, LONG, false, true], ['state', 0.48, 115000, LONG]],
      0.48 * LONG,
    ],
  ])('%s', (_name, steps, expected) => {
    const follow = new PositionFollow();
    let outcome;
    for (const [kind, position, offset, max, voiceFollow = false, scrolling = false] of steps) {
      if (kind === 'report') follow.reported(position);
      else if (kind === 'connect') follow.connected();
      else outcome = follow.target({ position, voiceFollow, scrolling }, offset, max);
    }
    expect(outcome).toBe(expected);
  });
});

describe('layoutChanged', () => {
  const shown = { fontSize: 48, lineHeight: 1.6, paddingH: 8, fontFamily: 'sans', fontBold: false, textAlign: 'left', mirror: false, bgHue: 0, position: 0.5, speed: 3, textContent: 'a' };
  it.each([
    ['fontSize', 96, true],
    ['lineHeight', 2.4, true],
    ['paddingH', 20, true],
    ['fontFamily', 'serif', true],
    ['fontBold', true, true],
    ['textAlign', 'center', true],
    ['mirror', true, false],
    ['bgHue', 200, false],
    ['position', 0.7, false],
    ['speed', 5, false],
    ['textContent', 'b', false],
  ])('%s', (key, value, expected) => {
    expect(layoutChanged(shown, { ...shown, [key]: value })).toBe(expected);
  });
  it('is no change for the first state', () => {
    expect(layoutChanged(null, shown)).toBe(false);
  });
});

describe('firstBelow', () => {
  const bottoms = [10, 20, 20, 30];
  it.each([
    [0, 0],
    [9.5, 0],
    [10, 1], // a bottom on the line is not below it
    [15, 1],
    [20, 3],
    [30, 4], // none below
  ])('y %d', (y, expected) => {
    expect(firstBelow(bottoms.length, (i) => bottoms[i], y)).toBe(expected);
  });
  it('finds nothing in nothing', () => {
    expect(firstBelow(0, () => 0, 5)).toBe(0);
  });
});

describe('keptScrollTop and wantedTop', () => {
  it.each([
    ['a line now 300 px further down comes back up', 1000, 300, 0, 5000, 1300],
    ['a place above the top now', 1000, -250, -10, 5000, 760],
    ['never past the end', 4900, 300, 0, 5000, 5000],
    ['never above the start', 100, -300, 0, 5000, 0],
    ['a text that fits the screen stays at 0', 0, 20, 0, 0, 0],
  ])('%s', (_name, offset, top, wanted, max, expected) => {
    expect(keptScrollTop(offset, top, wanted, max)).toBe(expected);
  });
  it('the top line keeps its share of a line above the edge; a spoken word its distance', () => {
    expect(wantedTop({ top: -30, scales: true, line: 76.8 }, 153.6)).toBe(-60);
    // Over the blank line above the text: still over it, as much of it as before.
    expect(wantedTop({ top: 40, scales: true, line: 80 }, 120)).toBe(60);
    expect(wantedTop({ top: 270, scales: false, line: 76.8 }, 153.6)).toBe(270);
  });
});
