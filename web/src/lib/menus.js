// The convention that keeps at most one menu of the control panel open.

/** The document event every open menu closes on. */
export const DROPDOWN_CLOSE = 'dropdown:close';

/** Announces that a closed menu is about to open, which closes every other menu. */
export function announceMenuOpening() {
  document.dispatchEvent(new CustomEvent(DROPDOWN_CLOSE));
}

/**
 * Keeps one menu to the convention while it is shown: it closes on "dropdown:close"
 * and on a click anywhere in the document outside its element.
 * @param {() => HTMLElement | undefined} getElement the menu's own element
 * @param {() => boolean} isOpen
 * @param {(reason: 'event' | 'outside') => void} close
 * @returns {() => void} removes both listeners
 */
export function followMenuConvention(getElement, isOpen, close) {
  const onClose = () => close('event');
  /** @param {MouseEvent} event */
  const onClick = (event) => {
    const element = getElement();
    if (isOpen() && element && !element.contains(/** @type {Node} */ (event.target))) close('outside');
  };
  document.addEventListener(DROPDOWN_CLOSE, onClose);
  document.addEventListener('click', onClick);
  return () => {
    document.removeEventListener(DROPDOWN_CLOSE, onClose);
    document.removeEventListener('click', onClick);
  };
}
