// Slider helpers shared by the control card and the appearance cards.

/** How long a slider must rest before its value is sent, in milliseconds. */
export const SLIDER_SEND_DELAY = 60;

/**
 * A trailing debounce with one timer per key (a command or a message type): each call
 * for a key cancels that key's pending send and starts it again. Pending sends are not
 * cancelled when the owner goes away, so a change made just before a tab switch still
 * goes out.
 * @template Key
 * @param {(key: Key, data: any) => void} send
 * @param {number} [delay]
 */
export function createSliderSender(send, delay = SLIDER_SEND_DELAY) {
  /** @type {Map<Key, ReturnType<typeof setTimeout>>} */
  const timers = new Map();
  return {
    /**
     * @param {Key} key
     * @param {any} data
     */
    schedule(key, data) {
      clearTimeout(timers.get(key));
      timers.set(
        key,
        setTimeout(() => {
          timers.delete(key);
          send(key, data);
        }, delay),
      );
    },
  };
}

/**
 * Keeps a touch that begins on a slider group from scrolling the page: a move that
 * goes more vertically than horizontally from the first touch point is cancelled.
 * Use as a Svelte attachment or call it with the element; it returns the cleanup.
 * @param {HTMLElement} element
 * @returns {() => void}
 */
export function touchGuard(element) {
  let startX = 0;
  let startY = 0;
  /** @param {TouchEvent} event */
  const onStart = (event) => {
    const touch = event.touches[0];
    if (!touch) return;
    startX = touch.clientX;
    startY = touch.clientY;
  };
  /** @param {TouchEvent} event */
  const onMove = (event) => {
    const touch = event.touches[0];
    if (!touch) return;
    if (Math.abs(touch.clientY - startY) > Math.abs(touch.clientX - startX)) event.preventDefault();
  };
  element.addEventListener('touchstart', onStart, { passive: true });
  element.addEventListener('touchmove', onMove, { passive: false });
  return () => {
    element.removeEventListener('touchstart', onStart);
    element.removeEventListener('touchmove', onMove);
  };
}
