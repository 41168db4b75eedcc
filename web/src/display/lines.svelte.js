// The shown text as lines with their read, highlighted and plain pieces, kept in step
// with the voice follower's read offset and current word, and with the edits of the text.
import { cutPieces, pieceCuts, pieceEnds, splitChunks } from './voiceFollow.js';

/** Lines per section: two levels of blocks keep the layout of one changed line short. */
export const SECTION_LINES = 40;

let lastId = 0;

/**
 * Where the read and the highlighted pieces of a line end, as offsets into the line.
 * @param {number} start the line's offset in the text
 * @param {number} length the line's length
 * @param {number[]} bounds as currentBounds gives them
 * @returns {[number, number]}
 */
function cutsOf(start, length, bounds) {
  return pieceCuts(start, length, bounds[0], bounds[1]);
}

/**
 * A copy of a piece of a text that does not hold on to the whole text: a line kept over
 * many edits must not keep every version of the text it was cut from alive.
 * @param {string} piece
 */
function ownCopy(piece) {
  return (piece + '\u0000').slice(0, -1);
}

/**
 * One line of the shown text with its read, highlighted and plain pieces. Each line has
 * its own reactive pieces, so that moving the read offset or the current word updates
 * only the lines between the old and the new place. A line lives, with its element, as
 * long as its text is unchanged; only its offset follows the edits before it.
 */
export class LineView {
  read = $state('');
  highlight = $state('');
  rest = $state('');
  /**
   * @param {number} start
   * @param {string} text
   * @param {number[]} bounds
   */
  constructor(start, text, bounds) {
    this.id = ++lastId;
    this.start = start;
    this.text = text;
    this.apply(bounds);
  }
  /** @param {number[]} bounds as currentBounds gives them */
  apply(bounds) {
    const pieces = cutPieces(this.text, cutsOf(this.start, this.text.length, bounds));
    this.read = pieces.read;
    this.highlight = pieces.highlight;
    this.rest = pieces.rest;
  }
}

/**
 * @typedef {{id: number, lines: LineView[]}} Section
 *   a run of lines shown in one block; its id stays while lines inside it change
 */

/**
 * The read end and the highlight end of the whole text.
 * @param {import('./voiceFollow.js').VoiceFollower} follower
 */
function currentBounds(follower) {
  return pieceEnds(follower.readOffset, follower.spanStart, follower.spanEnd);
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

/**
 * Cuts a run of lines into sections of SECTION_LINES, the first keeping a given id.
 * @param {LineView[]} lines
 * @param {number|undefined} id
 * @returns {Section[]}
 */
function sectionsOf(lines, id) {
  if (lines.length === 0) return [];
  if (lines.length <= 2 * SECTION_LINES) return [{ id: id ?? ++lastId, lines }];
  const out = [];
  for (let i = 0; i < lines.length; i += SECTION_LINES) {
    out.push({ id: out.length === 0 && id !== undefined ? id : ++lastId, lines: lines.slice(i, i + SECTION_LINES) });
  }
  return out;
}

export class HighlightedLines {
  /** The bounds the lines show now. */
  shownBounds = [0, 0];
  /** The text the lines show. */
  text = '';
  /** @type {LineView[]} every line in order */
  lines = [];
  /** @type {Section[]} */
  sections = [];

  /** @param {import('./voiceFollow.js').VoiceFollower} follower */
  constructor(follower) {
    this.follower = follower;
  }

  /**
   * Brings the lines to a text. The lines before and after the edited part keep their
   * objects (and so their elements); only the lines of the edited part are made anew.
   * A section whose lines all stay is the same object as before; a section with
   * changed lines is a new object under the same id. The follower's place is shown.
   * Never changes the pieces of a line that already exists, so that it can run while
   * a derived value is computed.
   * @param {string} text
   * @returns {Section[]}
   */
  update(text) {
    if (text === this.text) return this.sections;
    const bounds = currentBounds(this.follower);
    const shown = this.shownBounds;
    const chunks = splitChunks(text);
    const old = this.lines;
    const limit = Math.min(old.length, chunks.length);
    let head = 0;
    while (head < limit && old[head].text === chunks[head].text) head++;
    let tail = 0;
    while (tail < limit - head && old[old.length - 1 - tail].text === chunks[chunks.length - 1 - tail].text) tail++;
    const oldEnd = old.length - tail;
    const shift = chunks.length - old.length;

    /**
     * A kept line at its new offset: the same object while its pieces stay, a new line
     * where the read or highlighted part now cuts it elsewhere.
     * @param {LineView} line
     * @param {number} start
     */
    const keep = (line, start) => {
      const before = cutsOf(line.start, line.text.length, shown);
      const after = cutsOf(start, line.text.length, bounds);
      if (before[0] !== after[0] || before[1] !== after[1]) return new LineView(start, line.text, bounds);
      line.start = start;
      return line;
    };
    /** @param {LineView[]} lines @param {number} first index of lines[0] among the old lines */
    const kept = (lines, first) => {
      let changed = false;
      const out = lines.map((line, i) => {
        const index = first + i;
        const next = keep(line, chunks[index < head ? index : index + shift].start);
        if (next !== line) changed = true;
        return next;
      });
      return changed ? out : lines;
    };

    const fresh = [];
    for (let i = head; i < chunks.length - tail; i++) fresh.push(new LineView(chunks[i].start, ownCopy(chunks[i].text), bounds));

    /** @type {Section[]} */
    const sections = [];
    if (this.sections.length === 0) {
      sections.push(...sectionsOf(fresh, undefined));
    } else {
      // The sections that hold the edited lines, or the line before which lines come in
      // (the last section when they come at the end).
      let first = -1;
      let last = -1;
      let firstIndex = 0;
      let index = 0;
      const lastLine = Math.max(head, oldEnd - 1);
      for (let s = 0; s < this.sections.length; s++) {
        const count = this.sections[s].lines.length;
        if (first < 0 && (head < index + count || s === this.sections.length - 1)) {
          first = s;
          firstIndex = index;
        }
        if (first >= 0 && (lastLine < index + count || s === this.sections.length - 1)) {
          last = s;
          break;
        }
        index += count;
      }
      index = 0;
      for (let s = 0; s < first; s++) {
        const section = this.sections[s];
        const lines = kept(section.lines, index);
        sections.push(lines === section.lines ? section : { id: section.id, lines });
        index += section.lines.length;
      }
      const windowLines = [];
      for (let s = first; s <= last; s++) windowLines.push(...this.sections[s].lines);
      const windowEnd = firstIndex + windowLines.length;
      const edited = [
        ...kept(windowLines.slice(0, head - firstIndex), firstIndex),
        ...fresh,
        ...kept(windowLines.slice(oldEnd - firstIndex), oldEnd),
      ];
      sections.push(...sectionsOf(edited, this.sections[first].id));
      index = windowEnd;
      for (let s = last + 1; s < this.sections.length; s++) {
        const section = this.sections[s];
        const lines = kept(section.lines, index);
        sections.push(lines === section.lines ? section : { id: section.id, lines });
        index += section.lines.length;
      }
    }

    this.text = text;
    this.sections = sections;
    this.lines = sections.length === 1 ? sections[0].lines : sections.flatMap((section) => section.lines);
    this.shownBounds = bounds;
    return sections;
  }

  /**
   * Shows the follower's read offset and current word, updating only the lines that change.
   */
  sync() {
    const list = this.lines;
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
