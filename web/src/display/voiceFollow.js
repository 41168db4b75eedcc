// Voice follow: the words of the loaded text, the cleaning of heard words, fuzzy word
// equality with Latin-to-Cyrillic transliteration, and the word cursor that moves
// through the text as the speaker goes on. Pure logic, no DOM; runs on the page thread.

/**
 * @typedef {{word: string, start: number, end: number}} TextWord
 *   a word of the text, lower-cased, with its offsets (end exclusive) in UTF-16 units
 */

/** Whether a UTF-16 code unit belongs to a text word. */
function isWordUnit(code) {
  return (
    (code >= 0x61 && code <= 0x7a) || // a-z
    (code >= 0x41 && code <= 0x5a) || // A-Z
    (code >= 0x30 && code <= 0x39) || // 0-9
    (code >= 0x410 && code <= 0x44f) || // А-Я, а-я
    code === 0x451 || // ё
    code === 0x401 // Ё
  );
}

/**
 * Splits a text into its words: maximal runs of ASCII letters, digits and the Russian
 * alphabet. Everything else, accented letters included, separates words.
 * @param {string} text
 * @returns {TextWord[]}
 */
export function buildWordList(text) {
  /** @type {TextWord[]} */
  const words = [];
  const length = text.length;
  let i = 0;
  while (i < length) {
    if (!isWordUnit(text.charCodeAt(i))) {
      i++;
      continue;
    }
    const start = i;
    while (i < length && isWordUnit(text.charCodeAt(i))) i++;
    words.push({ word: text.slice(start, i).toLowerCase(), start, end: i });
  }
  return words;
}

// Punctuation that heard text may carry; each becomes a blank before splitting.
const HEARD_PUNCTUATION = /[.,!?;:'"()\-\u2013\u2014\u00ab\u00bb]/g;

/**
 * Cleans a transcript into its words: lower-cased, punctuation blanked, split at white
 * space, pieces of one character dropped.
 * @param {string} text
 * @returns {string[]}
 */
export function transcriptWords(text) {
  return String(text ?? '')
    .toLowerCase()
    .replace(HEARD_PUNCTUATION, ' ')
    .split(/\s+/)
    .filter((piece) => piece.length >= 2);
}

const TRANSLITERATION = new Map([
  ['sch', 'щ'],
  ['sh', 'ш'], ['ch', 'ч'], ['zh', 'ж'], ['ts', 'ц'], ['th', 'з'], ['ph', 'ф'],
  ['kh', 'х'], ['ya', 'я'], ['yu', 'ю'], ['yo', 'ё'], ['ye', 'е'],
  ['a', 'а'], ['b', 'б'], ['c', 'к'], ['d', 'д'], ['e', 'е'], ['f', 'ф'], ['g', 'г'],
  ['h', 'х'], ['i', 'и'], ['j', 'дж'], ['k', 'к'], ['l', 'л'], ['m', 'м'], ['n', 'н'],
  ['o', 'о'], ['p', 'п'], ['q', 'к'], ['r', 'р'], ['s', 'с'], ['t', 'т'], ['u', 'у'],
  ['v', 'в'], ['w', 'в'], ['x', 'кс'], ['y', 'й'], ['z', 'з'],
]);

/**
 * Transliterates Latin letters to Cyrillic, left to right, longest key first; other
 * characters are copied unchanged.
 * @param {string} word lower-case
 */
export function transliterate(word) {
  let out = '';
  let i = 0;
  while (i < word.length) {
    let matched = false;
    for (let size = 3; size >= 1; size--) {
      if (i + size > word.length) continue;
      const value = TRANSLITERATION.get(word.slice(i, i + size));
      if (value !== undefined) {
        out += value;
        i += size;
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += word[i];
      i++;
    }
  }
  return out;
}

const HAS_LATIN = /[a-z]/;
const HAS_CYRILLIC = /[а-яё]/;

/**
 * Levenshtein distance with two rows of the table.
 * @param {string} a
 * @param {string} b
 */
export function levenshtein(a, b) {
  if (a === b) return 0;
  if (a.length === 0) return b.length;
  if (b.length === 0) return a.length;
  let previous = new Array(b.length + 1);
  let current = new Array(b.length + 1);
  for (let j = 0; j <= b.length; j++) previous[j] = j;
  for (let i = 1; i <= a.length; i++) {
    current[0] = i;
    const ca = a.charCodeAt(i - 1);
    for (let j = 1; j <= b.length; j++) {
      const cost = ca === b.charCodeAt(j - 1) ? 0 : 1;
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost);
    }
    [previous, current] = [current, previous];
  }
  return previous[b.length];
}

/**
 * Fuzzy equality of a text word and a heard word. Words of up to three characters must
 * be equal; longer ones may differ by floor(0.3 x the longer length) edits. A Latin text
 * word heard in Cyrillic (or the reverse) is compared after transliteration.
 * @param {string} textWord lower-case
 * @param {string} heardWord lower-case
 */
export function fuzzyEqual(textWord, heardWord) {
  let a = textWord;
  let b = heardWord;
  if (a === b) return true;
  if (HAS_LATIN.test(a) && HAS_CYRILLIC.test(b)) a = transliterate(a);
  else if (HAS_CYRILLIC.test(a) && HAS_LATIN.test(b)) b = transliterate(b);
  if (a === b) return true;
  const n = Math.max(a.length, b.length);
  if (n <= 3) return false;
  return levenshtein(a, b) <= Math.floor((3 * n) / 10);
}

/** How many text words after the cursor a heard word may match. */
export const WINDOW_SIZE = 8;

const OPENING_MARKS = new Set(['\u00ab', '"', "'", '(', '[', '{', '\u2014', '\u2013', '-']);
const CLOSING_MARKS = new Set([
  '.', ',', '!', '?', ';', ':', "'", '"', '\u00bb', ')', ']', '}', '-', '\u2013', '\u2014', '\u2026',
]);

/**
 * Widens a word's span over the opening marks right before it and the closing marks
 * right after it.
 * @param {string} text
 * @param {number} start
 * @param {number} end
 * @returns {{start: number, end: number}}
 */
export function extendSpan(text, start, end) {
  while (start > 0 && OPENING_MARKS.has(text[start - 1])) start--;
  while (end < text.length && CLOSING_MARKS.has(text[end])) end++;
  return { start, end };
}

/**
 * The follower's word cursor over one text: which word comes next, how far the text has
 * been read, and the span of the word matched last.
 */
export class VoiceFollower {
  constructor() {
    /** @type {TextWord[]} */
    this.words = [];
    /** @type {{id: any, content: string}|null} */
    this.source = null;
    this.cursor = 0;
    this.seenCount = 0;
    this.readOffset = 0;
    this.spanStart = -1;
    this.spanEnd = -1;
  }

  /** Rebuilds the word list when the text's id or content changed since the last build. */
  ensureWords(id, content) {
    if (this.source && this.source.id === id && this.source.content === content) return;
    this.words = buildWordList(content);
    this.source = { id, content };
  }

  /** Cursor and seen count back to the start (voice follow switched). */
  resetCursor() {
    this.cursor = 0;
    this.seenCount = 0;
  }

  /** Cursor, seen count and read offset back to the start (another text). */
  resetText() {
    this.resetCursor();
    this.readOffset = 0;
  }

  clearSpan() {
    this.spanStart = -1;
    this.spanEnd = -1;
  }

  /** Where the word matched last begins in the text, or -1 before the first match. */
  currentWordStart() {
    return this.cursor > 0 && this.cursor <= this.words.length ? this.words[this.cursor - 1].start : -1;
  }

  /**
   * Matches heard words from an index on against the window after the cursor.
   * @param {string[]} heard
   * @param {number} from
   * @param {string} content the text the word list was built from
   * @returns {boolean} whether at least one word matched
   */
  match(heard, from, content) {
    let any = false;
    const words = this.words;
    for (let i = from; i < heard.length; i++) {
      const word = heard[i];
      if (word.length <= 1) continue;
      const end = Math.min(this.cursor + WINDOW_SIZE, words.length);
      for (let j = this.cursor; j < end; j++) {
        if (!fuzzyEqual(words[j].word, word)) continue;
        this.cursor = j + 1;
        const span = extendSpan(content, words[j].start, words[j].end);
        this.spanStart = span.start;
        this.spanEnd = span.end;
        if (span.end > this.readOffset) this.readOffset = span.end;
        any = true;
        break;
      }
    }
    return any;
  }

  /**
   * Handles the words of one transcript. For a partial one, gives the start offset of the
   * last matched word when a word matched (the caller turns it into a scroll target).
   * @param {string[]} heard cleaned transcript words, at least one
   * @param {boolean} partial
   * @param {string} content
   * @returns {{matched: boolean, offset: number}}
   */
  handle(heard, partial, content) {
    const from = Math.min(this.seenCount, heard.length);
    const matched = this.match(heard, from, content);
    if (partial) {
      this.seenCount = heard.length;
      const offset = matched ? this.words[this.cursor - 1].start : -1;
      return { matched, offset };
    }
    this.seenCount = 0;
    this.clearSpan();
    return { matched, offset: -1 };
  }
}

/**
 * The pieces the text holder shows: read (dimmed), highlight (the word being spoken)
 * and plain. Offsets past the end are cut at the end.
 * @param {string} text
 * @param {number} readOffset
 * @param {number} spanStart
 * @param {number} spanEnd
 * @returns {{read: string, highlight: string, rest: string}}
 */
export function highlightPieces(text, readOffset, spanStart, spanEnd) {
  const length = text.length;
  if (spanStart >= 0 && spanEnd > spanStart) {
    const start = Math.min(spanStart, length);
    const end = Math.min(spanEnd, length);
    return { read: text.slice(0, start), highlight: text.slice(start, end), rest: text.slice(end) };
  }
  if (readOffset > 0) {
    const read = Math.min(readOffset, length);
    return { read: text.slice(0, read), highlight: '', rest: text.slice(read) };
  }
  return { read: '', highlight: '', rest: text };
}

/**
 * @typedef {{start: number, text: string}} TextChunk a line of the text with its offset
 */

/**
 * Cuts a text into its lines, each keeping its line break, so that the page can lay
 * each out as its own block: a change of the pieces then lays out only the lines it
 * touches, not the whole text. Shown with white-space pre-wrap, the blocks look exactly
 * like the text in one block.
 * @param {string} text
 * @returns {TextChunk[]}
 */
export function splitChunks(text) {
  /** @type {TextChunk[]} */
  const chunks = [];
  let start = 0;
  while (start < text.length) {
    const newline = text.indexOf('\n', start);
    const end = newline === -1 ? text.length : newline + 1;
    chunks.push({ start, text: text.slice(start, end) });
    start = end;
  }
  return chunks;
}

/**
 * Where the read part and the highlighted part of the whole text end, for the same
 * offsets that highlightPieces takes.
 * @param {number} readOffset
 * @param {number} spanStart
 * @param {number} spanEnd
 * @returns {[number, number]}
 */
export function pieceEnds(readOffset, spanStart, spanEnd) {
  const spanSet = spanStart >= 0 && spanEnd > spanStart;
  const readEnd = spanSet ? spanStart : Math.max(readOffset, 0);
  return [readEnd, spanSet ? spanEnd : readEnd];
}

/**
 * Where the read and the highlighted pieces of a chunk end, as offsets into the chunk.
 * @param {number} start the chunk's offset in the text
 * @param {number} length the chunk's length
 * @param {number} readEnd where the read part of the whole text ends
 * @param {number} highlightEnd where its highlighted part ends
 * @returns {[number, number]}
 */
export function pieceCuts(start, length, readEnd, highlightEnd) {
  const a = Math.min(Math.max(readEnd - start, 0), length);
  const b = Math.min(Math.max(highlightEnd - start, 0), length);
  return [a, b];
}

/**
 * A chunk's text in its read, highlighted and plain pieces, cut where pieceCuts says.
 * @param {string} text
 * @param {[number, number]} cuts
 */
export function cutPieces(text, [a, b]) {
  if (a === 0 && b === 0) return { read: '', highlight: '', rest: text };
  return { read: text.slice(0, a), highlight: text.slice(a, b), rest: text.slice(b) };
}

/**
 * The read, highlight and plain pieces of one chunk, for the same offsets that
 * highlightPieces takes for the whole text.
 * @param {TextChunk} chunk
 * @param {number} readOffset
 * @param {number} spanStart
 * @param {number} spanEnd
 */
export function chunkPieces(chunk, readOffset, spanStart, spanEnd) {
  const [readEnd, highlightEnd] = pieceEnds(readOffset, spanStart, spanEnd);
  return cutPieces(chunk.text, pieceCuts(chunk.start, chunk.text.length, readEnd, highlightEnd));
}
