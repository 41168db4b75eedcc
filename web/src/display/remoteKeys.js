// The keys of a presentation remote on the display page.

/**
 * A keydown listener for the remote's keys: Page Up and Page Down change the speed, B
 * starts and stops, Escape and Shift+F5 step back; Tab and Enter do nothing (they would
 * move the focus or press a button). Other keys keep their browser meaning.
 * @param {{ speedDown: () => void, speedUp: () => void, toggle: () => void, stepBack: () => void }} actions
 * @returns {(event: KeyboardEvent) => void}
 */
export function remoteKeyHandler(actions) {
  return (event) => {
    switch (event.code) {
      case 'Tab':
      case 'Enter':
        event.preventDefault();
        break;
      case 'PageUp':
        event.preventDefault();
        actions.speedDown();
        break;
      case 'PageDown':
        event.preventDefault();
        actions.speedUp();
        break;
      case 'F5':
        if (!event.shiftKey) return;
        event.preventDefault();
        actions.stepBack();
        break;
      case 'Escape':
        event.preventDefault();
        actions.stepBack();
        break;
      case 'KeyB':
        event.preventDefault();
        actions.toggle();
        break;
      default:
        break;
    }
  };
}
