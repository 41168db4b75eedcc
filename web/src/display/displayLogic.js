// Small rules of the display page, free of the page's elements: colours, font stacks,
// scroll modes, the address in the QR code, when the network overlay closes by itself
// and when the page follows the shared position.

/**
 * The CSS colour of a hue in whole degrees and a brightness in whole percent.
 * Hue 0 means no colour: a grey of that lightness.
 * @param {number} hue
 * @param {number} brightness
 */
export function stateColour(hue, brightness) {
  return hue === 0 ? `hsl(0, 0%, ${brightness}%)` : `hsl(${hue}, 85%, ${brightness}%)`;
}

const FONT_STACKS = {
  sans: "system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif",
  serif: "Georgia, 'Times New Roman', serif",
  mono: "'Courier New', Consolas, monospace",
};

/** The CSS font-family of a family key; unknown keys give the sans stack. */
export function fontStack(family) {
  return Object.hasOwn(FONT_STACKS, family) ? FONT_STACKS[family] : FONT_STACKS.sans;
}

/**
 * Which mover should run for a state: the voice glide while following and scrolling,
 * auto-scroll while only scrolling, none otherwise.
 * @returns {'idle'|'auto'|'voice'}
 */
export function wantedMode(state) {
  if (state.scrolling && state.voiceFollow) return 'voice';
  if (state.scrolling) return 'auto';
  return 'idle';
}

/** Whether a state carries a loaded text. */
export function hasText(state) {
  return Boolean(state && state.textId && state.textContent);
}

/**
 * The address the QR code encodes: http:// and the host name, with the page's port when
 * the page was not loaded on its scheme's default port (a server that fell back to 8080
 * is otherwise unreachable through the code).
 * @param {string} hostname
 * @param {{port?: string}} [location] the page's location
 */
export function qrAddress(hostname, location) {
  const port = location && location.port ? location.port : '';
  return port ? `http://${hostname}:${port}` : `http://${hostname}`;
}

/** Options of the QR image on the display page's dark overlay. */
export const QR_OPTIONS = Object.freeze({
  width: 256,
  margin: 1,
  color: { dark: '#e2e8f0', light: '#00000000' },
});

/**
 * Whether an arriving state closes the network overlay: the first state when it carries
 * a text, and later only a state that brings a text where the previous one had none
 * (closing on every state with a text would shut an overlay opened by hand at once while
 * position reports stream in).
 * @param {any} previous the state before, or null for the first state of the page
 * @param {any} state
 */
export function closesOverlay(previous, state) {
  if (!hasText(state)) return false;
  return previous === null || !hasText(previous);
}

/**
 * Whether auto-scroll has reached the end. Browsers that keep fractional scroll offsets
 * may stop just below the largest offset, so one CSS pixel short counts as the end.
 * @param {number} offset the scroll box's offset
 * @param {number} max its largest offset
 */
export function reachedEnd(offset, max) {
  return offset >= max - 1;
}

/** A shared position within this fraction of the text from where the page is does not move it. */
export const POSITION_DEAD_BAND = 0.01;

/** Reports kept to know their echoes by: some seconds of them at the report rate. */
const PENDING_REPORTS = 100;

/**
 * When the display page follows the position that the states carry, outside voice follow
 * (which follows the speaker and ignores the state's position).
 *
 * The rule: a state moves the page when its position is news and lies more than a
 * hundredth of the text from where the page is (offset over its maximum), or is the top.
 * While the page scrolls by itself only the top moves it.
 * - News is any position but that of the state before and the page's own reports that
 *   have not come back yet. While the page scrolls the states bring back what it
 *   reported (ten times a second, each a little behind the page by then); those never
 *   move it, so it never steps back, however short the text. A state that changes
 *   something else (the speed, an edit of the text) repeats the position and leaves the
 *   page where it is; a new font or margin is the page's own business (keptScrollTop).
 *   The first state after voice follow went off is news: the page takes up the shared
 *   position again.
 * - The top is followed from any distance: a Reset, a text loaded or reloaded and a
 *   restarted server all bring position 0, and a few hundred pixels into a long text are
 *   far less than a hundredth of it.
 * - While the page scrolls by itself, what other pages report does not move it: with
 *   several pages scrolling, the reports they sent before a Reset reached them come to
 *   the hub after it, and would take this page back down from the top. Nothing else
 *   sends a position but the top while the prompt runs.
 * - The first state applies wherever the page is, once the text has room to scroll.
 *   A text that fits the screen never moves.
 * - The hub sends every report back, in the order sent, on the connection that carried
 *   it; on a new connection nothing earlier comes back, and its first state is news.
 */
export class PositionFollow {
  constructor() {
    /** @type {number[]} positions reported on this connection and not yet back, oldest first */
    this.pending = [];
    /** @type {number|undefined} the position of the last state looked at outside voice follow */
    this.previous = undefined;
    this.first = true;
  }

  /** The page reported this position to the hub. */
  reported(position) {
    this.pending.push(position);
    // Reports come back within moments; those sent while the connection was down never do.
    if (this.pending.length > PENDING_REPORTS) this.pending.shift();
  }

  /** The live connection has opened (again). */
  connected() {
    this.pending = [];
    this.previous = undefined;
  }

  /**
   * The scroll offset a state takes the page to, or null to stay.
   * @param {{position: number, voiceFollow: boolean, scrolling?: boolean}} state
   * @param {number} offset the scroll box's offset
   * @param {number} max its largest offset, 0 or less when the text fits
   * @returns {number|null}
   */
  target(state, offset, max) {
    const position = state.position;
    // Reports come back in the order they went, so one back means the older ones are too.
    const echo = this.pending.indexOf(position);
    if (echo >= 0) this.pending.splice(0, echo + 1);
    if (state.voiceFollow) {
      this.previous = undefined;
      return null;
    }
    const news = echo < 0 && position !== this.previous;
    this.previous = position;
    if (max <= 0) return null;
    if (this.first) {
      this.first = false;
      return position * max;
    }
    if (!news) return null;
    if (position === 0) return 0;
    if (state.scrolling) return null;
    if (Math.abs(position - offset / max) > POSITION_DEAD_BAND) return position * max;
    return null;
  }
}

/** The state's fields that move the lines of the text on the page. */
const LAYOUT_FIELDS = ['fontSize', 'lineHeight', 'paddingH', 'fontFamily', 'fontBold', 'textAlign'];

/**
 * Whether a state lays the text out anew: another font, size, line height, margin or
 * alignment. The same scroll offset then shows another part of the text.
 * @param {any} previous the state shown so far, or null
 * @param {any} state
 */
export function layoutChanged(previous, state) {
  if (!previous) return false;
  return LAYOUT_FIELDS.some((key) => previous[key] !== state[key]);
}

/** The height of one line of a state's text, in CSS pixels. */
export function lineHeightOf(state) {
  return state.fontSize * state.lineHeight;
}

/**
 * The first of `count` things laid out from top to bottom whose bottom lies below y, or
 * count when none does (a binary search: the bottoms never decrease).
 * @param {number} count
 * @param {(index: number) => number} bottomOf
 * @param {number} y
 */
export function firstBelow(count, bottomOf, y) {
  let low = 0;
  let high = count;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (bottomOf(middle) > y) high = middle;
    else low = middle + 1;
  }
  return low;
}

/**
 * The scroll offset that brings a place of the text back to where it stood on the screen
 * after the text was laid out anew.
 * @param {number} offset the box's scroll offset now
 * @param {number} top where the place's top is now, from the box's top
 * @param {number} wanted where it is to stand, from the box's top
 * @param {number} max the box's largest offset now
 */
export function keptScrollTop(offset, top, wanted, max) {
  return Math.min(Math.max(offset + top - wanted, 0), Math.max(max, 0));
}

/**
 * Where a kept place is to stand after a new layout, from the box's top. The character at
 * the top keeps the same share of its line above the edge (so that the same line stays
 * at the top whatever the new line height); a word being spoken keeps its distance.
 * @param {{top: number, scales: boolean, line: number}} place
 * @param {number} line the height of a line in the new layout
 */
export function wantedTop(place, line) {
  return place.scales && place.line > 0 ? (place.top * line) / place.line : place.top;
}
