import { describe, expect, it } from 'vitest';
import { boxFraction, compose, linearPart } from './pointer.js';

describe('linearPart', () => {
  it.each([
    ['none', [1, 0, 0, 1]],
    ['', [1, 0, 0, 1]],
    ['matrix(-1, 0, 0, 1, 0, 0)', [-1, 0, 0, 1]],
    ['matrix(0.5, 0, 0, 2, 30, 40)', [0.5, 0, 0, 2]],
    ['matrix3d(-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1)', [-1, 0, 0, 1]],
    ['scaleX(-1)', [1, 0, 0, 1]],
  ])('%s', (transform, expected) => {
    expect(linearPart(transform)).toEqual(expected);
  });
});

describe('boxFraction', () => {
  // An element of its own 200 x 100 pixels.
  const W = 200;
  const H = 100;
  const flat = { left: 50, top: 20, width: 200, height: 100 };
  const mirror = linearPart('matrix(-1, 0, 0, 1, 0, 0)');

  it.each([
    ['plain, top left corner', 50, 20, flat, [1, 0, 0, 1], { x: 0, y: 0 }],
    ['plain, inside', 100, 45, flat, [1, 0, 0, 1], { x: 0.25, y: 0.25 }],
    // Flipped left to right, the screen's left edge is the box's right edge.
    ['mirrored, screen top left', 50, 20, flat, mirror, { x: 1, y: 0 }],
    ['mirrored, inside', 100, 45, flat, mirror, { x: 0.75, y: 0.25 }],
    ['mirrored, beyond the screen right edge', 270, 120, flat, mirror, { x: -0.1, y: 1 }],
    ['mirrored twice is plain', 100, 45, flat, compose(mirror, mirror), { x: 0.25, y: 0.25 }],
    // Drawn at half size and flipped: the rectangle on screen is 100 x 50.
    ['mirrored at half size', 125, 57.5, { left: 100, top: 45, width: 100, height: 50 }, compose(mirror, [0.5, 0, 0, 0.5]), { x: 0.75, y: 0.25 }],
    // Turned a quarter clockwise: the box's top left corner is on the screen's top right.
    ['turned a quarter', 200, 120, { left: 100, top: 120, width: 100, height: 200 }, [0, 1, -1, 0], { x: 0, y: 0 }],
  ])('%s', (_name, x, y, rect, linear, expected) => {
    const at = boxFraction(x, y, rect, W, H, linear);
    expect(at.x).toBeCloseTo(expected.x, 9);
    expect(at.y).toBeCloseTo(expected.y, 9);
  });

  it('falls back to the rectangle on screen when the box has no size', () => {
    expect(boxFraction(100, 45, flat, 0, 0, mirror)).toEqual({ x: 0.25, y: 0.25 });
    expect(boxFraction(100, 45, { left: 0, top: 0, width: 0, height: 0 }, 0, 0, [1, 0, 0, 1])).toEqual({ x: 0, y: 0 });
  });
});
