import { describe, expect, it } from 'vitest';
import { hexToHsv, hexToHueBrightness, hsvToHex, hueBrightnessToHex, isHexColour } from './colour.js';

describe('hueBrightnessToHex', () => {
  it.each([
    [0, 0, '#000000'],
    [0, 100, '#ffffff'],
    [0, 60, '#999999'],
    [1, 50, '#ec1713'],
    [360, 50, '#ec1313'],
    [120, 50, '#13ec13'],
    [240, 25, '#0a0a76'],
    [30, 100, '#ffffff'],
  ])('hue %i brightness %i gives %s', (hue, brightness, hex) => {
    expect(hueBrightnessToHex(hue, brightness)).toBe(hex);
  });
});

describe('hexToHueBrightness', () => {
  it.each([
    ['#FF0000', 1, 50],
    ['#ff0002', 360, 50],
    ['#999999', 0, 60],
    ['#000000', 0, 0],
    ['#ffffff', 0, 100],
    // Saturation just under 10 % turns grey; just over it keeps its hue.
    ['#86797a', 0, 50],
    ['#8c7374', 358, 50],
    ['#00ff00', 120, 50],
    ['#0000ff', 240, 50],
    ['#ec1713', 1, 50],
  ])('%s gives hue %i brightness %i', (hex, hue, brightness) => {
    expect(hexToHueBrightness(hex)).toEqual({ hue, brightness });
  });

  it('reads back every colour the display draws, hue within a degree', () => {
    for (let hue = 1; hue <= 360; hue += 7) {
      for (let brightness = 10; brightness <= 90; brightness += 5) {
        const back = hexToHueBrightness(hueBrightnessToHex(hue, brightness));
        expect(back.brightness, `${hue}/${brightness}`).toBe(brightness);
        const distance = Math.min(Math.abs(back.hue - hue), 360 - Math.abs(back.hue - hue));
        expect(distance, `${hue}/${brightness} gave ${back.hue}`).toBeLessThanOrEqual(1);
      }
    }
  });
});

describe('picker conversions', () => {
  it.each([
    ['#ff0000', { hue: 0, saturation: 100, value: 100 }],
    ['#ff0001', { hue: 360, saturation: 100, value: 100 }],
    ['#ffffff', { hue: 0, saturation: 0, value: 100 }],
    ['#000000', { hue: 0, saturation: 0, value: 0 }],
    ['#3B82F6', { hue: 217, saturation: 76, value: 96 }],
  ])('%s in hue, saturation and value', (hex, hsv) => {
    expect(hexToHsv(hex)).toEqual(hsv);
  });

  it.each([
    [0, 0, 100, '#ffffff'],
    [200, 100, 0, '#000000'],
    [0, 100, 100, '#ff0000'],
    [359, 100, 100, '#ff0004'],
    [120, 50, 50, '#408040'],
  ])('hue %i saturation %i value %i gives %s', (hue, saturation, value, hex) => {
    expect(hsvToHex(hue, saturation, value)).toBe(hex);
  });
});

describe('isHexColour', () => {
  it.each([
    ['#a1B2c3', true],
    ['a1b2c3', false],
    ['#abc', false],
    ['#abcdeg', false],
    ['#abcdef0', false],
    [' #abcdef', false],
  ])('%j is %s', (text, valid) => {
    expect(isHexColour(text)).toBe(valid);
  });
});
