// Draws the page icon and writes it as one .ico file with 32-bit images of 128, 64, 48,
// 32 and 16 pixels. Used by the Vite build (see vite.config.js).

const SIZES = [128, 64, 48, 32, 16];

// RGBA of the pixel at (x, y) in an icon of `size` pixels: a rounded dark tile with
// three light lines of text, the middle one brighter, as on a prompter.
function pixel(x, y, size) {
  const u = (x + 0.5) / size;
  const v = (y + 0.5) / size;
  const radius = 0.2;
  const dx = Math.max(radius - u, u - (1 - radius), 0);
  const dy = Math.max(radius - v, v - (1 - radius), 0);
  if (dx * dx + dy * dy > radius * radius) return [0, 0, 0, 0];
  const lines = [
    { top: 0.28, width: 0.56, colour: [148, 163, 184] },
    { top: 0.45, width: 0.68, colour: [248, 250, 252] },
    { top: 0.62, width: 0.44, colour: [148, 163, 184] },
  ];
  for (const line of lines) {
    const left = (1 - line.width) / 2;
    if (v >= line.top && v < line.top + 0.1 && u >= left && u < left + line.width) {
      return [...line.colour, 255];
    }
  }
  return [30, 41, 59, 255];
}

function image(size) {
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour rows plus mask rows
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  const colours = Buffer.alloc(size * size * 4);
  for (let row = 0; row < size; row++) {
    const y = size - 1 - row; // bottom-up
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y, size);
      colours.set([b, g, r, a], (row * size + x) * 4);
    }
  }
  const maskRow = Math.ceil(size / 32) * 4;
  const mask = Buffer.alloc(maskRow * size); // all zero: alpha decides
  return Buffer.concat([header, colours, mask]);
}

export function makeIcon() {
  const images = SIZES.map(image);
  const directory = Buffer.alloc(6 + 16 * SIZES.length);
  directory.writeUInt16LE(0, 0);
  directory.writeUInt16LE(1, 2);
  directory.writeUInt16LE(SIZES.length, 4);
  let offset = directory.length;
  SIZES.forEach((size, index) => {
    const entry = 6 + 16 * index;
    directory.writeUInt8(size % 256, entry);
    directory.writeUInt8(size % 256, entry + 1);
    directory.writeUInt16LE(1, entry + 4);
    directory.writeUInt16LE(32, entry + 6);
    directory.writeUInt32LE(images[index].length, entry + 8);
    directory.writeUInt32LE(offset, entry + 12);
    offset += images[index].length;
  });
  return Buffer.concat([directory, ...images]);
}

// Vite plugin: adds favicon.ico to the build output.
export function favicon() {
  return {
    name: 'tavrin-favicon',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'favicon.ico', source: makeIcon() });
    },
  };
}
