// The shown text as lines with their read, highlighted and plain pieces, kept in step
// with the voice follower's read offset and current word.
import { chunkPieces, splitChunks } from './voiceFollow.js';

/**
 * One line of the shown text with its read, highlighted and plain pieces. Each line has
 * its own reactive pieces, so that moving the read offset or the current word updates
 * only the lines between the old and the new place.
 */
class LineView {
  read = $state('');
  highlight = $state('');
  rest = $state('');
  /** @param {{start: number, text: string}} chunk */
  constructor(chunk) {
    this.start = chunk.start;
    this.text = chunk.text;
  }
  /** @param {number[]} bounds as currentBounds gives them */
  apply(bounds) {
    const piece = chunkPieces(this, bounds[2], bounds[3], bounds[4]);
    this.read = piece.read;
    this.highlight = piece.highlight;
    this.rest = piece.rest;
  }
}

/**
 * The read end and the highlight end of the whole text, then the follower offsets they come from.
 * @param {import('./voiceFollow.js').VoiceFollower} follower
 */
function currentBounds(follower) {
  const spanSet = follower.spanStart >= 0 && follower.spanEnd > follower.spanStart;
  const readEnd = spanSet ? follower.spanStart : Math.max(follower.readOffset, 0);
  const highlightEnd = spanSet ? follower.spanEnd : readEnd;
  return [readEnd, highlightEnd, follower.readOffset, follower.spanStart, follower.spanEnd];
}

/** Index of the last line that starts at or before an offset (0 for none). */
function lineIndexAt(list, offset) {
  let low = 0;
  let high = list.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (list[middle].start <= offset) low = middle;
    else high = middle - 1;
  }
  return low;
}

export class HighlightedLines {
  /** The bounds the lines show now. */
  shownBounds = [0, 0, 0, -1, -1];

  /** @param {import('./voiceFollow.js').VoiceFollower} follower */
  constructor(follower) {
    this.follower = follower;
  }

  /**
   * The lines of a text, showing the follower's place.
   * @param {string} text
   * @returns {LineView[]}
   */
  build(text) {
    const bounds = currentBounds(this.follower);
    const built = splitChunks(text).map((chunk) => new LineView(chunk));
    for (const line of built) line.apply(bounds);
    this.shownBounds = bounds;
    return built;
  }

  /**
   * Shows the follower's read offset and current word, updating only the lines that change.
   * @param {LineView[]} list the lines build gave
   */
  sync(list) {
    const bounds = currentBounds(this.follower);
    const shown = this.shownBounds;
    if (bounds[0] === shown[0] && bounds[1] === shown[1]) {
      this.shownBounds = bounds;
      return;
    }
    if (list.length > 0) {
      const low = Math.min(bounds[0], shown[0]);
      const high = Math.max(bounds[1], shown[1]);
      for (let i = lineIndexAt(list, low); i < list.length && list[i].start <= high; i++) list[i].apply(bounds);
    }
    this.shownBounds = bounds;
  }
}
