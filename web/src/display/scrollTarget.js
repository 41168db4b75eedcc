// Where the display page scrolls to put a place of the text in view.
import { pointAt } from './readingPlace.js';

/**
 * The scroll offset that puts a text offset a quarter of the way down the box, or null
 * when there is nothing to scroll or the offset lies beyond the text.
 * @param {HTMLElement|undefined} holder the element holding the text's nodes
 * @param {HTMLElement|undefined} box the scroll box
 * @param {number} max the box's largest scroll offset
 * @param {number} offset a character offset into the text
 * @returns {number|null}
 */
export function scrollTargetOf(holder, box, max, offset) {
  if (!holder || !box) return null;
  if (max <= 0) return null;
  try {
    const point = pointAt(holder, offset);
    if (!point) return null;
    const { node, index: at } = point;
    // A range over the character itself: a collapsed one at the start of a wrapped line
    // reports the end of the line before it.
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    const rect = range.getBoundingClientRect();
    const boxRect = box.getBoundingClientRect();
    const target = rect.top - boxRect.top + box.scrollTop - 0.25 * box.clientHeight;
    return Math.min(Math.max(target, 0), max);
  } catch {
    return null;
  }
}
