// Small pure rules of the display page: colours, font stacks, scroll modes, the
// address in the QR code and when the network overlay closes by itself.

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
