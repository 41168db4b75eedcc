// The client-side stores every component reads. Only the live connection's "state"
// and "_connected" listeners and bumpTextsVersion write them.
import { writable } from 'svelte/store';
import { liveConnection } from './live.js';

/** The appliance's built-in default host name, shown until the server's state arrives. */
export const DEFAULT_HOSTNAME = 'tavrin.local';

/** The prompting state shown before the first "state" message, in the state's key order. */
export function defaultState() {
  return {
    scrolling: false,
    speed: 3,
    fontSize: 48,
    fontFamily: 'sans',
    fontBold: false,
    lineHeight: 1.6,
    textAlign: 'left',
    paddingH: 8,
    paddingV: 15,
    mirror: false,
    position: 0,
    textId: null,
    textContent: '',
    textTitle: '',
    voiceFollow: false,
    voiceHighlight: false,
    wakeWord: 'зевс',
    hostname: DEFAULT_HOSTNAME,
    bgHue: 0,
    bgBrightness: 0,
    textHue: 0,
    textBrightness: 100,
  };
}

/** The live prompting state; each "state" payload replaces it whole. */
export const tavrinState = writable(defaultState());

/** Whether the live connection is open. */
export const connected = writable(false);

/** A counter that tells the texts list to reload. */
export const textsVersion = writable(0);

/** Tells the texts list to reload (after a text is saved or deleted). */
export function bumpTextsVersion() {
  textsVersion.update((n) => n + 1);
}

/** The text of the state before, so that a state whose text is the same keeps that string. */
let lastText = '';

liveConnection.on('state', (data) => {
  // Every state carries the whole text, mostly unchanged. Holding on to the string we have
  // leaves the new copy to die young instead of piling up large garbage for the collector.
  if (data && typeof data.textContent === 'string') {
    if (data.textContent === lastText) data.textContent = lastText;
    else lastText = data.textContent;
  }
  tavrinState.set(data);
});
liveConnection.on('_connected', (value) => connected.set(value));
