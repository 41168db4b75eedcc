// Where a pointer lies within an element that may be drawn transformed, as fractions
// of the element's own width and height. The control panel is flipped left to right
// while mirroring is on, so the screen's left edge of a control can be its right edge.

const IDENTITY = [1, 0, 0, 1];

/**
 * The linear part [a, b, c, d] of a computed CSS transform ("none", "matrix(...)" or
 * "matrix3d(...)"); the translation does not matter for where a point lies in a box.
 * @param {string | null | undefined} transform
 * @returns {number[]}
 */
export function linearPart(transform) {
  const match = /^matrix(3d)?\(([^)]*)\)$/.exec((transform ?? '').trim());
  if (!match) return IDENTITY;
  const n = match[2].split(',').map(Number);
  const part = match[1] ? [n[0], n[1], n[4], n[5]] : n.slice(0, 4);
  return part.length === 4 && part.every(Number.isFinite) ? part : IDENTITY;
}

/**
 * The product outer x inner of two linear parts: inner applies first.
 * @param {number[]} outer
 * @param {number[]} inner
 */
export function compose(outer, inner) {
  const [oa, ob, oc, od] = outer;
  const [ia, ib, ic, id] = inner;
  return [oa * ia + oc * ib, ob * ia + od * ib, oa * ic + oc * id, ob * ic + od * id];
}

/**
 * The point's place in the element's own box as fractions of its width and height
 * (0 to 1 inside, beyond that outside). The box's centre is the centre of its
 * rectangle on screen under any such transform, and the inverse of the linear part
 * takes the pointer back into the box.
 * @param {number} clientX
 * @param {number} clientY
 * @param {{ left: number, top: number, width: number, height: number }} rect the element's rectangle on screen
 * @param {number} width the element's own width, before any transform
 * @param {number} height its own height
 * @param {number[]} linear the accumulated linear part of the transforms on and above it
 * @returns {{ x: number, y: number }}
 */
export function boxFraction(clientX, clientY, rect, width, height, linear) {
  const [a, b, c, d] = linear;
  const determinant = a * d - b * c;
  if (!(width > 0) || !(height > 0) || determinant === 0) {
    // Nothing to invert: the rectangle on screen is the best guess.
    return {
      x: rect.width > 0 ? (clientX - rect.left) / rect.width : 0,
      y: rect.height > 0 ? (clientY - rect.top) / rect.height : 0,
    };
  }
  const dx = clientX - (rect.left + rect.width / 2);
  const dy = clientY - (rect.top + rect.height / 2);
  const localX = (d * dx - c * dy) / determinant;
  const localY = (a * dy - b * dx) / determinant;
  return { x: localX / width + 0.5, y: localY / height + 0.5 };
}

/**
 * The accumulated linear part of the transforms of an element and all its ancestors.
 * @param {Element} element
 */
export function accumulatedLinear(element) {
  let linear = IDENTITY;
  for (let node = /** @type {Element | null} */ (element); node; node = node.parentElement) {
    linear = compose(linearPart(getComputedStyle(node).transform), linear);
  }
  return linear;
}

/**
 * Where a pointer event lies within an element, as fractions of its own width and
 * height, measured in the element's box however it is drawn.
 * @param {{ clientX: number, clientY: number }} event
 * @param {HTMLElement} element
 */
export function pointerFraction(event, element) {
  // The used size keeps its fraction of a pixel, which offsetWidth rounds away.
  const style = getComputedStyle(element);
  const width = parseFloat(style.width) || element.offsetWidth;
  const height = parseFloat(style.height) || element.offsetHeight;
  return boxFraction(event.clientX, event.clientY, element.getBoundingClientRect(), width, height, accumulatedLinear(element));
}
