// Small rules of the texts tab.

/** Tells whether a text's content is empty or only white space (a blank text to reuse). */
export function isBlank(content) {
  return typeof content !== 'string' || content.trim() === '';
}
