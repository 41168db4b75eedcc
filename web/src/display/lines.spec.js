import { describe, it, expect } from 'vitest';
import { HighlightedLines, SECTION_LINES } from './lines.svelte.js';
import { VoiceFollower, highlightPieces } from './voiceFollow.js';

/** A text of numbered lines, each ending with a line break. */
const numbered = (count) => Array.from({ length: count }, (_, i) => `line ${i} of the speech\n`).join('');

/** Every line with its section, in order. */
function shownLines(sections) {
  return sections.flatMap((section) => section.lines.map((line) => ({ section, line })));
}

/**
 * What the lines must show for a text: the text itself, each line at its offset, the read
 * and highlighted pieces of the whole text, and sections of sensible size.
 */
function expectShows(highlighted, sections, text, follower) {
  const lines = shownLines(sections).map((entry) => entry.line);
  expect(lines.map((line) => line.text).join('')).toBe(text);
  let offset = 0;
  for (const line of lines) {
    expect(line.start).toBe(offset);
    expect(line.read + line.highlight + line.rest).toBe(line.text);
    offset += line.text.length;
  }
  const whole = highlightPieces(text, follower.readOffset, follower.spanStart, follower.spanEnd);
  expect(lines.map((line) => line.read).join('')).toBe(whole.read);
  expect(lines.map((line) => line.highlight).join('')).toBe(whole.highlight);
  for (const section of sections) {
    expect(section.lines.length).toBeGreaterThan(0);
    expect(section.lines.length).toBeLessThanOrEqual(2 * SECTION_LINES);
  }
  expect(highlighted.lines).toEqual(lines);
}

/** Lines whose text the edit left alone, by the common lines at both ends. */
function untouchedCounts(before, after) {
  const linesOf = (text) => text.match(/[^\n]*\n|[^\n]+$/g) ?? [];
  const a = linesOf(before);
  const b = linesOf(after);
  const limit = Math.min(a.length, b.length);
  let head = 0;
  while (head < limit && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < limit - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  return { head, tail };
}

describe('HighlightedLines.update', () => {
  const base = numbered(200);
  const lineStart = (n) => base.indexOf(`line ${n} `);

  // Each edit, and how many lines it must make anew (the rest keep their objects).
  const edits = [
    { name: 'a key typed in the first line', edit: (t) => `x${t}`, fresh: 1 },
    { name: 'a key typed in the third line', edit: (t) => t.slice(0, lineStart(2) + 4) + 'x' + t.slice(lineStart(2) + 4), fresh: 1 },
    { name: 'a key typed in the last line', edit: (t) => t.slice(0, -1) + 'x\n', fresh: 1 },
    { name: 'a line broken in two near the top', edit: (t) => t.slice(0, lineStart(1) + 4) + '\n' + t.slice(lineStart(1) + 4), fresh: 2 },
    { name: 'two lines joined near the top', edit: (t) => t.slice(0, lineStart(4) - 1) + t.slice(lineStart(4)), fresh: 1 },
    { name: 'a line added at the end', edit: (t) => `${t}the end\n`, fresh: 1 },
    { name: 'a key typed after the last line break', edit: (t) => `${t}x`, fresh: 1 },
    { name: 'a line deleted at a section boundary', edit: (t) => t.slice(0, lineStart(SECTION_LINES)) + t.slice(lineStart(SECTION_LINES + 1)), fresh: 0 },
    { name: 'a line inserted before a section boundary', edit: (t) => t.slice(0, lineStart(SECTION_LINES)) + 'new\n' + t.slice(lineStart(SECTION_LINES)), fresh: 1 },
    { name: 'lines across three sections deleted', edit: (t) => t.slice(0, lineStart(30) + 2) + t.slice(lineStart(130) + 9), fresh: 1 },
    { name: 'a long paste in the middle', edit: (t) => t.slice(0, lineStart(100)) + numbered(150).replaceAll('line', 'pasted') + t.slice(lineStart(100)), fresh: 150 },
    { name: 'the whole text replaced', edit: () => numbered(50).replaceAll('line', 'other'), fresh: 50 },
  ];

  it.each(edits)('$name: makes only the edited lines anew', ({ edit, fresh }) => {
    const follower = new VoiceFollower();
    const highlighted = new HighlightedLines(follower);
    const before = highlighted.update(base);
    expectShows(highlighted, before, base, follower);
    const beforeLines = shownLines(before);

    const text = edit(base);
    const after = highlighted.update(text);
    expectShows(highlighted, after, text, follower);
    const afterLines = shownLines(after);

    const { head, tail } = untouchedCounts(base, text);
    // The lines at both ends are the same objects; everything between is new.
    for (let i = 0; i < head; i++) expect(afterLines[i].line).toBe(beforeLines[i].line);
    for (let i = 1; i <= tail; i++) expect(afterLines.at(-i).line).toBe(beforeLines.at(-i).line);
    const old = new Set(beforeLines.map((entry) => entry.line));
    const made = afterLines.filter((entry) => !old.has(entry.line));
    expect(made.length).toBe(fresh);
    expect(afterLines.length - head - tail).toBe(fresh);

    // A section without a changed line is the very same object; the ids of the others
    // come from the sections they replace, or are new.
    const changed = new Set(made.map((entry) => entry.section));
    const beforeIds = new Set(before.map((section) => section.id));
    for (const section of after) {
      const same = before.find((s) => s.id === section.id);
      const lost = same ? same.lines.some((line) => !section.lines.includes(line)) : true;
      if (!changed.has(section) && !lost) expect(section).toBe(same);
    }
    expect(after.filter((section) => beforeIds.has(section.id)).length).toBeGreaterThan(0);
  });

  it('an edit near the top or the end leaves every other section as it was', () => {
    const follower = new VoiceFollower();
    const highlighted = new HighlightedLines(follower);
    const before = highlighted.update(base);
    expect(before.length).toBe(Math.ceil(200 / SECTION_LINES));
    const top = highlighted.update(`x${base}`);
    expect(top.slice(1)).toEqual(before.slice(1));
    top.slice(1).forEach((section, i) => expect(section).toBe(before[i + 1]));
    expect(top[0].id).toBe(before[0].id);
    expect(top[0]).not.toBe(before[0]);
    const end = highlighted.update(`x${base}tail`);
    end.slice(0, -1).forEach((section, i) => expect(section).toBe(top[i]));
    expect(end.at(-1).id).toBe(top.at(-1).id);
  });

  it('keeps the lines when the same text comes again, and starts afresh after an empty one', () => {
    const follower = new VoiceFollower();
    const highlighted = new HighlightedLines(follower);
    const first = highlighted.update(base);
    expect(highlighted.update(`${base}`)).toBe(first);
    expect(highlighted.update('')).toEqual([]);
    expect(highlighted.lines).toEqual([]);
    const again = highlighted.update(base);
    expectShows(highlighted, again, base, follower);
    expect(shownLines(again)[0].line).not.toBe(shownLines(first)[0].line);
  });

  it('a kept line whose read or highlighted part moves is made anew with the new pieces', () => {
    const follower = new VoiceFollower();
    const highlighted = new HighlightedLines(follower);
    follower.readOffset = lineStart(10) + 6;
    follower.spanStart = lineStart(12) + 2;
    follower.spanEnd = lineStart(12) + 6;
    const before = shownLines(highlighted.update(base)).map((entry) => entry.line);
    expectShows(highlighted, highlighted.sections, base, follower);
    // Two keys typed at the top move the text under the fixed offsets.
    const text = `xy${base}`;
    const after = shownLines(highlighted.update(text)).map((entry) => entry.line);
    expectShows(highlighted, highlighted.sections, text, follower);
    const made = after.map((line, i) => (line === before[i] ? -1 : i)).filter((i) => i >= 0);
    // The first line (edited) and the lines the read and highlighted ends cut.
    expect(made).toEqual([0, 12]);
  });

  it('stays exact through a long run of edits anywhere, with the read part shown', () => {
    // A small fixed generator, so that a failure comes back the same.
    let seed = 12345;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const follower = new VoiceFollower();
    const highlighted = new HighlightedLines(follower);
    let text = numbered(120);
    let sections = highlighted.update(text);
    const pieces = ['a', 'bc', '\n', 'de\nf', '\n\n', 'long line of words\nand more\n'];
    for (let step = 0; step < 300; step++) {
      const at = random(text.length + 1);
      const before = shownLines(sections).map((entry) => entry.line);
      const previous = text;
      if (random(3) === 0) {
        text = text.slice(0, at) + text.slice(Math.min(text.length, at + 1 + random(60)));
      } else {
        text = text.slice(0, at) + pieces[random(pieces.length)] + text.slice(at);
      }
      if (step % 25 === 0) {
        follower.readOffset = random(text.length);
        highlighted.sync();
      }
      sections = highlighted.update(text);
      expectShows(highlighted, sections, text, follower);
      const after = shownLines(sections).map((entry) => entry.line);
      const { head, tail } = untouchedCounts(previous, text);
      // A kept line is the same object unless it shows other pieces now.
      const samePieces = (a, b) => a.read === b.read && a.highlight === b.highlight;
      for (let i = 0; i < head; i++) if (samePieces(after[i], before[i])) expect(after[i]).toBe(before[i]);
      for (let i = 1; i <= tail; i++) {
        if (samePieces(after.at(-i), before.at(-i))) expect(after.at(-i)).toBe(before.at(-i));
        else expect(after.at(-i)).not.toBe(before.at(-i));
      }
    }
  });
});

describe('HighlightedLines.sync', () => {
  it('shows a moved read offset and current word after edits', () => {
    const follower = new VoiceFollower();
    const highlighted = new HighlightedLines(follower);
    let text = numbered(100);
    highlighted.update(text);
    text = `new first line\n${text}`;
    highlighted.update(text);
    for (const [read, start, end] of [[700, -1, -1], [900, 905, 912], [50, -1, -1], [0, -1, -1], [text.length + 10, -1, -1]]) {
      follower.readOffset = read;
      follower.spanStart = start;
      follower.spanEnd = end;
      highlighted.sync();
      expectShows(highlighted, highlighted.sections, text, follower);
    }
  });
});
