// Places of the shown text measured on the screen: the character at the top of the scroll
// box, and where a character stands now, so that a new layout of the text (another font,
// size, line height or margin) can bring the reader's place back to where it stood.
import { firstBelow } from './displayLogic.js';

/**
 * @typedef {{node: Text, index: number, offset: number}} TextPoint
 *   a character of the shown text: its text node, its index there and its offset in the text
 */

/** The text nodes inside an element, in document order. */
function textNodes(element) {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  /** @type {Text[]} */
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(/** @type {Text} */ (node));
  return nodes;
}

/**
 * The top and bottom of a character on the screen. A character the browser gives no box
 * for (a line break on a line of its own) counts as the top of the element it is in.
 * @param {Text} node
 * @param {number} index
 */
function charBox(node, index) {
  const range = document.createRange();
  range.setStart(node, index);
  range.setEnd(node, Math.min(index + 1, node.data.length));
  const rect = range.getBoundingClientRect();
  if (rect.height > 0) return { top: rect.top, bottom: rect.bottom };
  const parent = /** @type {Element} */ (node.parentNode).getBoundingClientRect();
  return { top: parent.top, bottom: parent.top + 1 };
}

/**
 * The character at the top of the box: the first one whose line reaches below the box's
 * top edge, with how far its top lies below that edge (negative above it). Over the blank
 * line above the text this is the text's first character. Null without a text.
 * @param {HTMLElement} holder the element holding the text: sections of line blocks
 * @param {HTMLElement} box the scroll box
 * @returns {{point: TextPoint, top: number}|null}
 */
export function pointAtTop(holder, box) {
  const edge = box.getBoundingClientRect().top;
  // Down the blocks first (sections, then their lines), each a binary search.
  let line = holder;
  for (let level = 0; level < 2; level++) {
    const blocks = line.children;
    if (blocks.length === 0) return null;
    const found = firstBelow(blocks.length, (i) => blocks[i].getBoundingClientRect().bottom, edge);
    line = /** @type {HTMLElement} */ (blocks[Math.min(found, blocks.length - 1)]);
  }
  const nodes = textNodes(line);
  /** @type {{node: Text, index: number}[]} */
  const chars = [];
  for (const node of nodes) for (let index = 0; index < node.data.length; index++) chars.push({ node, index });
  if (chars.length === 0) return null;
  // A line's closing line break has no place of its own on the screen.
  const last = chars.length > 1 && chars.at(-1).node.data[chars.at(-1).index] === '\n' ? chars.length - 1 : chars.length;
  const found = Math.min(firstBelow(last, (i) => charBox(chars[i].node, chars[i].index).bottom, edge), last - 1);
  const { node, index } = chars[found];
  const before = document.createRange();
  before.setStart(holder, 0);
  before.setEnd(node, index);
  const offset = before.toString().length;
  return { point: { node, index, offset }, top: charBox(node, index).top - edge };
}

/**
 * The character at a text offset, or null past the end of the text.
 * @param {HTMLElement} holder
 * @param {number} offset
 * @returns {TextPoint|null}
 */
export function pointAt(holder, offset) {
  let before = 0;
  for (const node of textNodes(holder)) {
    if (before + node.data.length > offset) return { node, index: offset - before, offset };
    before += node.data.length;
  }
  return null;
}

/**
 * How far a character's top lies below the box's top edge now (negative above it), or
 * null when it is no longer shown. A character whose node the text holder has since
 * replaced is looked up again by its offset.
 * @param {TextPoint} point
 * @param {HTMLElement} holder
 * @param {HTMLElement} box
 */
export function topOf(point, holder, box) {
  let { node, index } = point;
  if (!node.isConnected) {
    const again = pointAt(holder, point.offset);
    if (!again) return null;
    ({ node, index } = again);
  }
  return charBox(node, index).top - box.getBoundingClientRect().top;
}

/**
 * @typedef {{point: TextPoint, top: number, scales: boolean, line: number}} KeptPlace
 *   a place to keep across a new layout: the character, how far below the box's top it
 *   stands, whether that distance grows with the lines (see wantedTop) and the height of
 *   a line when it was measured
 */

/**
 * The reader's place before a new layout: the given word, where it stands, when there is
 * one on the page; otherwise the character at the top of the box.
 * @param {HTMLElement} holder
 * @param {HTMLElement} box
 * @param {number} word the text offset of the word to keep, or -1
 * @param {number} line the height of a line now
 * @returns {KeptPlace|null}
 */
export function measurePlace(holder, box, word, line) {
  const point = word >= 0 ? pointAt(holder, word) : null;
  if (point) {
    const top = topOf(point, holder, box);
    if (top !== null) return { point, top, scales: false, line };
  }
  const atTop = pointAtTop(holder, box);
  return atTop ? { ...atTop, scales: true, line } : null;
}
