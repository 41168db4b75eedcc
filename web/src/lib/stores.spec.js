import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { tavrinState, connected, textsVersion, bumpTextsVersion, defaultState } from './stores.js';
import { liveConnection } from './live.js';

describe('stores', () => {
  it('start with the 22 default keys in order', () => {
    const keys = Object.keys(get(tavrinState));
    expect(keys).toHaveLength(22);
    expect(keys.slice(0, 3)).toEqual(['scrolling', 'speed', 'fontSize']);
    expect(keys.at(-1)).toBe('textBrightness');
    expect(get(tavrinState)).toEqual(defaultState());
    expect(get(connected)).toBe(false);
  });

  it('a "state" payload replaces the store whole; "_connected" sets the flag', () => {
    liveConnection.emit('state', { speed: 9 });
    expect(get(tavrinState)).toEqual({ speed: 9 });
    liveConnection.emit('_connected', true);
    expect(get(connected)).toBe(true);
    liveConnection.emit('_connected', false);
    expect(get(connected)).toBe(false);
  });

  it('bumpTextsVersion adds one', () => {
    const before = get(textsVersion);
    bumpTextsVersion();
    bumpTextsVersion();
    expect(get(textsVersion)).toBe(before + 2);
  });
});
