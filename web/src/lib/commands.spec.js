import { afterEach, describe, expect, it, vi } from 'vitest';
import { liveConnection } from './live.js';
import * as commands from './commands.js';

// Each command with its argument and the exact message the server expects for it.
const CASES = [
  ['scrollStart', [], ['scroll.start']],
  ['scrollStop', [], ['scroll.stop']],
  ['scrollToggle', [], ['scroll.toggle']],
  ['setScrollPosition', [0.25], ['scroll.position', { position: 0.25 }]],
  ['scrollReset', [], ['scroll.reset']],
  ['setScrollSpeed', [7], ['scroll.speed', { speed: 7 }]],
  ['scrollSpeedUp', [], ['scroll.speed.up']],
  ['scrollSpeedDown', [], ['scroll.speed.down']],
  ['loadText', [12], ['text.load', { id: 12 }]],
  ['textSaved', [12], ['text.saved', { id: 12 }]],
  ['clearText', [], ['text.clear']],
  ['setTextContent', ['a b'], ['text.content', { content: 'a b' }]],
  ['toggleVoiceFollow', [], ['voice.follow.toggle']],
  ['toggleVoiceHighlight', [], ['voice.highlight.toggle']],
  ['setWakeWord', ['athena'], ['voice.wakeword.set', { wakeWord: 'athena' }]],
  ['setFontFamily', ['mono'], ['font.family', { family: 'mono' }]],
  ['toggleFontBold', [], ['font.bold.toggle']],
  ['setTextAlign', ['center'], ['font.align', { align: 'center' }]],
  ['setFontSize', [52], ['font.size', { size: 52 }]],
  ['setLineHeight', [1.8], ['font.lineHeight', { lineHeight: 1.8 }]],
  ['setPaddingH', [4], ['font.paddingH', { value: 4 }]],
  ['toggleMirror', [], ['mirror.toggle']],
  ['setBackgroundHue', [200], ['display.bgHue', { value: 200 }]],
  ['setBackgroundBrightness', [30], ['display.bgBrightness', { value: 30 }]],
  ['setTextHue', [40], ['display.textHue', { value: 40 }]],
  ['setTextBrightness', [90], ['display.textBrightness', { value: 90 }]],
];

describe('commands', () => {
  afterEach(() => vi.restoreAllMocks());

  it('every command sends its type and payload, and the table covers them all', () => {
    const send = vi.spyOn(liveConnection, 'send').mockImplementation(() => {});
    for (const [name, args, message] of CASES) {
      send.mockClear();
      commands[name](...args);
      // A command without data passes none, so the message goes out without a "data" key.
      expect(send.mock.calls, name).toEqual([message.length === 1 ? [message[0], undefined] : message]);
    }
    expect(Object.keys(commands).sort()).toEqual(CASES.map(([name]) => name).sort());
  });
});
