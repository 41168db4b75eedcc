import { describe, it, expect } from 'vitest';
import {
  buildWordList,
  transcriptWords,
  transliterate,
  levenshtein,
  fuzzyEqual,
  extendSpan,
  VoiceFollower,
  highlightPieces,
  splitChunks,
  chunkPieces,
} from './voiceFollow.js';

describe('buildWordList', () => {
  it('splits at everything outside ASCII letters, digits and the Russian alphabet', () => {
    const text = "Don't e-mail Ёжик, café 42 їжак\nМир";
    expect(buildWordList(text).map((w) => w.word)).toEqual(['don', 't', 'e', 'mail', 'ёжик', 'caf', '42', 'жак', 'мир']);
  });

  it('gives offsets into the text, end exclusive', () => {
    const text = '  «Привет», world!';
    const words = buildWordList(text);
    expect(words).toEqual([
      { word: 'привет', start: 3, end: 9 },
      { word: 'world', start: 12, end: 17 },
    ]);
    for (const w of words) expect(text.slice(w.start, w.end).toLowerCase()).toBe(w.word);
  });

  it('gives no words for a text of punctuation and foreign letters only', () => {
    expect(buildWordList('... — ¿é? ї')).toEqual([]);
  });
});

describe('transcriptWords', () => {
  it('lower-cases, blanks punctuation and drops single letters', () => {
    expect(transcriptWords('Привет, «Мир»! (it\'s) a — e-mail: "OK"?')).toEqual(['привет', 'мир', 'it', 'mail', 'ok']);
  });

  it('gives nothing for single letters and blanks', () => {
    expect(transcriptWords('а и в   ')).toEqual([]);
    expect(transcriptWords('')).toEqual([]);
  });
});

describe('transliterate', () => {
  it.each([
    ['zhizn', 'жизн'],
    ['borsch', 'борщ'],
    ['shchi', 'шчи'],
    ['theatre', 'зеатре'],
    ['cyrus', 'кйрус'],
    ['yasha', 'яша'],
    ['jax', 'джакс'],
    ['tsar', 'цар'],
    ['kh2о', 'х2о'],
  ])('%s -> %s', (latin, cyrillic) => {
    expect(transliterate(latin)).toBe(cyrillic);
  });
});

describe('levenshtein', () => {
  it.each([
    ['', '', 0],
    ['abc', '', 3],
    ['kitten', 'sitting', 3],
    ['кошка', 'кошки', 1],
    ['flaw', 'lawn', 2],
  ])('%s / %s = %i', (a, b, d) => {
    expect(levenshtein(a, b)).toBe(d);
    expect(levenshtein(b, a)).toBe(d);
  });
});

describe('fuzzyEqual', () => {
  it.each([
    ['кот', 'кот', true],
    ['кот', 'кит', false], // short words must match exactly
    ['кошка', 'кошки', true], // five letters, one edit
    ['кошка', 'кашки', false], // two edits
    ['zhizn', 'жизнь', true], // transliterated жизн, one edit
    ['жизнь', 'zhizn', true], // the heard side is transliterated
    ['абвгдеж', 'абвгxyz', false],
    ['приветствие', 'привествие', true], // ten letters allow three edits
    ['1234', '1235', true],
    ['123', '124', false],
    ['mostly', 'mostly', true],
  ])('%s ~ %s is %s', (a, b, expected) => {
    expect(fuzzyEqual(a, b)).toBe(expected);
  });

  it('scales the allowed distance with the longer length', () => {
    const base = 'abcdefghijklmnopqrst';
    for (let n = 4; n <= 20; n++) {
      const word = base.slice(0, n);
      const allowed = Math.floor((3 * n) / 10);
      const changed = (k) => 'z'.repeat(k) + word.slice(k);
      expect(fuzzyEqual(word, changed(allowed)), `n=${n} k=${allowed}`).toBe(true);
      expect(fuzzyEqual(word, changed(allowed + 1)), `n=${n} k=${allowed + 1}`).toBe(false);
    }
  });
});

describe('extendSpan', () => {
  it('covers guillemets, brackets and dashes around the word', () => {
    const text = '«Привет», сказал (—мир).';
    const [first, , third] = buildWordList(text);
    expect(text.slice(...Object.values(extendSpan(text, first.start, first.end)))).toBe('«Привет»,');
    expect(text.slice(...Object.values(extendSpan(text, third.start, third.end)))).toBe('(—мир).');
  });
});

/** A follower loaded with a text. */
function followerOf(text) {
  const follower = new VoiceFollower();
  follower.ensureWords(1, text);
  return follower;
}

describe('VoiceFollower', () => {
  const text = 'один два три четыре пять шесть семь восемь девять десять одиннадцать';

  it('moves the cursor over matched words and passes over the words between', () => {
    const f = followerOf(text);
    const outcome = f.handle(transcriptWords('один три'), true, text);
    expect(outcome.matched).toBe(true);
    expect(f.cursor).toBe(3);
    expect(outcome.offset).toBe(text.indexOf('три'));
    expect(f.readOffset).toBe(text.indexOf('три') + 3);
    expect(text.slice(f.spanStart, f.spanEnd)).toBe('три');
  });

  it('never matches a word eight or more places after the cursor', () => {
    const f = followerOf(text);
    // "девять" is index 8: outside the window 0..7.
    expect(f.handle(['девять'], true, text).matched).toBe(false);
    expect(f.cursor).toBe(0);
    // "восемь" is index 7: inside.
    expect(f.handle(['девять', 'восемь'], true, text).matched).toBe(true);
    expect(f.cursor).toBe(8);
  });

  it('matches only the words of a partial beyond the seen count', () => {
    const f = followerOf('раз два раз два раз');
    f.handle(['раз'], true, 'раз два раз два раз');
    expect(f.cursor).toBe(1);
    // The repeated "раз" is already seen; only "два" is matched.
    f.handle(['раз', 'два'], true, 'раз два раз два раз');
    expect(f.cursor).toBe(2);
    expect(f.seenCount).toBe(2);
    // Fewer words than seen: nothing matches, the seen count drops.
    expect(f.handle(['раз'], true, 'раз два раз два раз').matched).toBe(false);
    expect(f.cursor).toBe(2);
    expect(f.seenCount).toBe(1);
  });

  it('a final transcript matches, clears the span and the seen count but keeps the read part', () => {
    const f = followerOf(text);
    f.handle(['один', 'два'], true, text);
    const outcome = f.handle(['один', 'два', 'три'], false, text);
    expect(outcome.offset).toBe(-1);
    expect(f.cursor).toBe(3);
    expect(f.seenCount).toBe(0);
    expect(f.spanStart).toBe(-1);
    expect(f.readOffset).toBe(text.indexOf('три') + 3);
  });

  it('rebuilds the word list only when the id or the content changes', () => {
    const f = followerOf('alpha beta');
    const list = f.words;
    f.ensureWords(1, 'alpha beta');
    expect(f.words).toBe(list);
    f.ensureWords(1, 'alpha gamma');
    expect(f.words.map((w) => w.word)).toEqual(['alpha', 'gamma']);
    f.ensureWords(2, 'alpha gamma');
    expect(f.words).not.toBe(list);
  });

  it('starting over forgets the current word and takes the speaker from the first word again', () => {
    const f = followerOf(text);
    f.handle(['один', 'три', 'пять', 'семь'], true, text);
    expect(f.currentWordStart()).toBe(text.indexOf('семь'));
    // Back at the start, the window is the first eight words again.
    expect(f.handle(['один'], true, text).matched).toBe(false);
    f.resetText();
    expect(f.currentWordStart()).toBe(-1);
    expect(f.handle(['один'], true, text).matched).toBe(true);
    expect(f.currentWordStart()).toBe(0);
  });

  it('resets: another text clears the read offset, a follow switch keeps it', () => {
    const f = followerOf(text);
    f.handle(['один', 'два'], true, text);
    f.resetCursor();
    expect([f.cursor, f.seenCount, f.readOffset > 0]).toEqual([0, 0, true]);
    f.resetText();
    expect([f.cursor, f.seenCount, f.readOffset]).toEqual([0, 0, 0]);
  });
});

describe('highlightPieces', () => {
  it.each([
    ['span set', 'abcdefgh', 6, 2, 4, { read: 'ab', highlight: 'cd', rest: 'efgh' }],
    ['read offset only', 'abcdefgh', 3, -1, -1, { read: 'abc', highlight: '', rest: 'defgh' }],
    ['nothing read', 'abcdefgh', 0, -1, -1, { read: '', highlight: '', rest: 'abcdefgh' }],
    ['offsets past the end are cut', 'abc', 10, 2, 9, { read: 'ab', highlight: 'c', rest: '' }],
    ['an empty span falls back to the read offset', 'abcdef', 2, 3, 3, { read: 'ab', highlight: '', rest: 'cdef' }],
  ])('%s', (_name, text, read, start, end, expected) => {
    expect(highlightPieces(text, read, start, end)).toEqual(expected);
  });
});

describe('splitChunks and chunkPieces', () => {
  const texts = ['', 'one line', 'a\nb\n\nc', '\n\nstart', 'end\n', '«Привет», мир\nвторая (—строка)\n'];

  it('cut the text into lines that keep their breaks', () => {
    for (const text of texts) {
      const chunks = splitChunks(text);
      expect(chunks.map((c) => c.text).join('')).toBe(text);
      for (const c of chunks) expect(text.slice(c.start, c.start + c.text.length)).toBe(c.text);
      expect(chunks.slice(0, -1).every((c) => c.text.endsWith('\n'))).toBe(true);
    }
    expect(splitChunks('a\n\nb').map((c) => c.text)).toEqual(['a\n', '\n', 'b']);
  });

  it('give per line exactly the pieces of the whole text', () => {
    for (const text of texts) {
      const chunks = splitChunks(text);
      for (let read = 0; read <= text.length + 2; read++) {
        for (const [start, end] of [[-1, -1], [0, 0], [Math.max(read - 3, 0), read], [read, read + 2]]) {
          const whole = highlightPieces(text, read, start, end);
          const parts = chunks.map((c) => chunkPieces(c, read, start, end));
          expect(parts.map((p) => p.read).join('')).toBe(whole.read);
          expect(parts.map((p) => p.highlight).join('')).toBe(whole.highlight);
          expect(parts.map((p) => p.rest).join('')).toBe(whole.rest);
          // Each line is read, highlighted and plain in that order.
          for (let i = 0; i < parts.length; i++) {
            expect(parts[i].read + parts[i].highlight + parts[i].rest).toBe(chunks[i].text);
          }
        }
      }
    }
  });
});
