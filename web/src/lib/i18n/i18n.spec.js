import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { chooseInitialLocale, locale, _ } from './index.js';
import en from './en.js';
import ru from './ru.js';

/** Keys of a dictionary as "group.name". */
function keysOf(dictionary) {
  return Object.entries(dictionary).flatMap(([group, entries]) => Object.keys(entries).map((name) => `${group}.${name}`));
}

describe('dictionaries', () => {
  it('have the same 83 keys in nine groups, all texts non-empty', () => {
    const counts = Object.fromEntries(Object.entries(en).map(([group, entries]) => [group, Object.keys(entries).length]));
    expect(counts).toEqual({ app: 1, controls: 24, texts: 11, wifi: 9, display: 6, voice: 20, settings: 6, network: 3, tabs: 3 });
    expect(keysOf(ru)).toEqual(keysOf(en));
    for (const dictionary of [en, ru]) {
      for (const entries of Object.values(dictionary)) {
        for (const text of Object.values(entries)) {
          expect(typeof text === 'string' && text.length > 0).toBe(true);
          expect(text).not.toContain("'"); // an apostrophe would be an ICU quote
        }
      }
    }
  });

  it('format the wake-word hint in both languages', () => {
    locale.set('en');
    expect(get(_)('voice.wakeWordHint', { values: { word: 'зевс' } })).toBe('Say "зевс, start" or "зевс, stop"');
    expect(get(_)('display.error', { values: { error: 'busy' } })).toBe('Failed to apply: busy');
    locale.set('ru');
    expect(get(_)('voice.wakeWordHint', { values: { word: 'зевс' } })).toBe('Скажите «зевс, старт» или «зевс, стоп»');
    expect(get(_)('controls.reset')).toBe('В начало');
    expect(document.documentElement.getAttribute('lang')).toBe('ru');
    locale.set('en');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
  });

  it('fall back to English for another language and to the key for an unknown key', () => {
    locale.set('de');
    expect(get(_)('controls.start')).toBe('Start');
    locale.set('ru-RU');
    expect(get(_)('controls.start')).toBe(ru.controls.start);
    expect(get(_)('controls.nothing')).toBe('controls.nothing');
    locale.set('en');
  });
});

describe('chooseInitialLocale', () => {
  it.each([
    ['stored code wins over the browser', 'en', 'ru-RU', [], 'en'],
    ['stored ru wins over English', 'ru', 'en-US', [], 'ru'],
    ['any stored code is used unchanged', 'fr', 'en', [], 'fr'],
    ['English browser', null, 'en-AU', [], 'en'],
    ['German browser', '', 'de-DE', ['en'], 'ru'],
    ['French browser', null, 'fr', [], 'ru'],
    ['primary empty: first preferred language', null, '', ['en-GB', 'ru'], 'en'],
    ['no language at all', null, '', [], 'ru'],
    ['no navigator', null, undefined, undefined, 'ru'],
  ])('%s', (_name, stored, language, languages, expected) => {
    expect(chooseInitialLocale(stored, language, languages)).toBe(expected);
  });
});
