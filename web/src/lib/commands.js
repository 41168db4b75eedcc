// The messages the client sends on the live channel, one function per message type.
// This module is the only sender: components call these functions, so the wire names
// and payload shapes the server matches live here and nowhere else. Each function drops
// its message silently while the connection is closed, as the connection's send does.
import { liveConnection } from './live.js';

const send = (type, data) => liveConnection.send(type, data);

// ---- scrolling ----
export const scrollStart = () => send('scroll.start');
export const scrollStop = () => send('scroll.stop');
export const scrollToggle = () => send('scroll.toggle');
/** @param {number} position a fraction of the text, 0 to 1 */
export const setScrollPosition = (position) => send('scroll.position', { position });
/** Back to the start of the text: every display page starts over from its first line. */
export const scrollReset = () => send('scroll.reset');
/** @param {number} speed */
export const setScrollSpeed = (speed) => send('scroll.speed', { speed });
export const scrollSpeedUp = () => send('scroll.speed.up');
export const scrollSpeedDown = () => send('scroll.speed.down');

// ---- texts ----
/** @param {any} id */
export const loadText = (id) => send('text.load', { id });
/** The current text was stored: its stored title and content go live, the place stays. @param {any} id */
export const textSaved = (id) => send('text.saved', { id });
export const clearText = () => send('text.clear');
/** @param {string} content */
export const setTextContent = (content) => send('text.content', { content });

// ---- voice ----
export const toggleVoiceFollow = () => send('voice.follow.toggle');
export const toggleVoiceHighlight = () => send('voice.highlight.toggle');
/** @param {string} wakeWord */
export const setWakeWord = (wakeWord) => send('voice.wakeword.set', { wakeWord });

// ---- font and layout ----
/** @param {string} family */
export const setFontFamily = (family) => send('font.family', { family });
export const toggleFontBold = () => send('font.bold.toggle');
/** @param {string} align */
export const setTextAlign = (align) => send('font.align', { align });
/** @param {number} size */
export const setFontSize = (size) => send('font.size', { size });
/** @param {number} lineHeight */
export const setLineHeight = (lineHeight) => send('font.lineHeight', { lineHeight });
/** @param {number} value */
export const setPaddingH = (value) => send('font.paddingH', { value });
export const toggleMirror = () => send('mirror.toggle');

// ---- colours ----
/** @param {number} value */
export const setBackgroundHue = (value) => send('display.bgHue', { value });
/** @param {number} value */
export const setBackgroundBrightness = (value) => send('display.bgBrightness', { value });
/** @param {number} value */
export const setTextHue = (value) => send('display.textHue', { value });
/** @param {number} value */
export const setTextBrightness = (value) => send('display.textBrightness', { value });
