import { describe, expect, it } from 'vitest';
import { refreshedWakeWordField, wakeWordToSend } from './wakeWord.js';

describe('refreshedWakeWordField', () => {
  it.each([
    // While typing, the repeated states of a scrolling prompt keep what is typed.
    [{ field: 'ze', editing: true, previousWord: 'зевс', stateWord: 'зевс' }, 'ze'],
    // A wake word changed elsewhere replaces it even while typing.
    [{ field: 'ze', editing: true, previousWord: 'зевс', stateWord: 'hera' }, 'hera'],
    // A field nobody edits always shows the stored word.
    [{ field: 'typed', editing: false, previousWord: 'зевс', stateWord: 'зевс' }, 'зевс'],
    // The first state fills the field.
    [{ field: '', editing: false, previousWord: undefined, stateWord: 'зевс' }, 'зевс'],
  ])('%j shows %j', (input, expected) => {
    expect(refreshedWakeWordField(input)).toBe(expected);
  });
});

describe('wakeWordToSend', () => {
  it.each([
    ['  hera  ', 'зевс', 'hera'],
    ['зевс', 'зевс', null],
    [' зевс ', 'зевс', null],
    ['   ', 'зевс', null],
    ['', '', null],
    ['Зевс', 'зевс', 'Зевс'],
  ])('%j over stored %j sends %j', (field, stored, expected) => {
    expect(wakeWordToSend(field, stored)).toBe(expected);
  });
});
