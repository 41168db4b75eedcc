// The wake-word field of the voice card and when the live state may rewrite it.

/**
 * Decides what the wake-word field shows after a "state" message. While the
 * prompt scrolls, states arrive ten times a second; rewriting the field from each
 * of them would wipe out what is being typed. So the field follows the state only
 * when the stored wake word itself changed, or when nobody is editing the field.
 * @param {{ field: string, editing: boolean, previousWord: string | undefined, stateWord: string }} input
 * @returns {string} the field's new text
 */
export function refreshedWakeWordField({ field, editing, previousWord, stateWord }) {
  if (!editing || stateWord !== previousWord) return stateWord;
  return field;
}

/**
 * The wake word to send when the field is committed (Enter or leaving it), or null
 * when nothing is to be sent: an empty field, or the word already stored.
 * @param {string} field
 * @param {string} stateWord
 * @returns {string | null}
 */
export function wakeWordToSend(field, stateWord) {
  const word = field.trim();
  if (word === '' || word === stateWord) return null;
  return word;
}
