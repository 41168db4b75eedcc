// Colour conversions of the control panel.
//
// The live state keeps a colour as a hue in whole degrees (0 to 360) and a
// brightness in whole percent (0 to 100, the lightness of the HSL model). Hue 0
// stands for grey (saturation 0 %); every other hue is drawn at saturation 85 %,
// exactly as the display page draws it. The colour picker works in hue,
// saturation and value instead; both pairs of conversions live here.

/** Rounds to the nearest whole number, halves going up. */
export function roundHalfUp(number) {
  return Math.floor(number + 0.5);
}

/** Tells whether a text is "#" followed by exactly six hexadecimal digits. */
export function isHexColour(text) {
  return typeof text === 'string' && /^#[0-9a-fA-F]{6}$/.test(text);
}

function byteToHex(byte) {
  return Math.min(255, Math.max(0, byte)).toString(16).padStart(2, '0');
}

function hexToChannels(hex) {
  return [1, 3, 5].map((start) => parseInt(hex.slice(start, start + 2), 16) / 255);
}

/**
 * The colour that the display page draws for a hue and a brightness, as "#rrggbb"
 * in lower case.
 * @param {number} hue whole degrees, 0 means grey
 * @param {number} brightness whole percent
 * @returns {string}
 */
export function hueBrightnessToHex(hue, brightness) {
  const saturation = hue === 0 ? 0 : 0.85;
  const lightness = brightness / 100;
  const amount = saturation * Math.min(lightness, 1 - lightness);
  let hex = '#';
  for (const n of [0, 8, 4]) {
    const k = (n + hue / 30) % 12;
    const channel = lightness - amount * Math.max(Math.min(k - 3, 9 - k, 1), -1);
    hex += byteToHex(roundHalfUp(255 * channel));
  }
  return hex;
}

/**
 * The hue and brightness of the live state closest to a hex colour. Colours
 * whose saturation rounds below 10 % become grey (hue 0) with their lightness
 * kept; any other colour gets a hue of at least 1, since 0 means grey.
 * @param {string} hex "#" and six hexadecimal digits, either case
 * @returns {{ hue: number, brightness: number }}
 */
export function hexToHueBrightness(hex) {
  const [r, g, b] = hexToChannels(hex);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const lightness = (max + min) / 2;
  let hue = 0;
  let saturation = 0;
  if (max !== min) {
    const d = max - min;
    saturation = lightness > 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max === r) hue = 60 * ((g - b) / d + (g < b ? 6 : 0));
    else if (max === g) hue = 60 * ((b - r) / d + 2);
    else hue = 60 * ((r - g) / d + 4);
  }
  const brightness = roundHalfUp(100 * lightness);
  if (roundHalfUp(100 * saturation) < 10) return { hue: 0, brightness };
  return { hue: Math.max(1, roundHalfUp(hue)), brightness };
}

/**
 * Hue, saturation and value of a hex colour, each a whole number (hue in
 * degrees, which can come out as 360; the other two in percent).
 * @param {string} hex
 * @returns {{ hue: number, saturation: number, value: number }}
 */
export function hexToHsv(hex) {
  const [r, g, b] = hexToChannels(hex);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  let hue = 0;
  if (d !== 0) {
    if (max === r) hue = ((g - b) / d + (g < b ? 6 : 0)) * 60;
    else if (max === g) hue = ((b - r) / d + 2) * 60;
    else hue = ((r - g) / d + 4) * 60;
  }
  return {
    hue: roundHalfUp(hue),
    saturation: max === 0 ? 0 : roundHalfUp((d / max) * 100),
    value: roundHalfUp(max * 100),
  };
}

/**
 * The hex colour ("#rrggbb", lower case) of a hue, saturation and value.
 * @param {number} hue degrees
 * @param {number} saturation percent
 * @param {number} value percent
 * @returns {string}
 */
export function hsvToHex(hue, saturation, value) {
  const s = saturation / 100;
  const v = value / 100;
  let hex = '#';
  for (const n of [5, 3, 1]) {
    const k = (((n + hue / 60) % 6) + 6) % 6;
    const channel = v - v * s * Math.max(0, Math.min(k, 4 - k, 1));
    hex += byteToHex(roundHalfUp(channel * 255));
  }
  return hex;
}
