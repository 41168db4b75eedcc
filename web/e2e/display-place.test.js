// The display page keeps the reader's place against the real server: a new font, line
// height, margin or family keeps the line at the top of the screen; voice follow starts
// over at a Reset and at a text loaded or loaded again, and leaves the page to the shared
// position once it is off; a save from the editor keeps the place and the prompt going;
// with two display pages a Reset takes both to the top and they stay there.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { displayScroll, httpRequest, LiveClient, loadText, nextFrames, recordPageFrames, settle, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';
import { openPanel } from './control-helpers.js';

// A busy machine runs two browsers' pages and the server side by side here: the waits are
// bounded, only longer than the harness's own.
const waitLong = (condition, options = {}) => waitFor(condition, { timeout: 15000, ...options });

const skip = skipReason();

const SENTENCE = 'the quick brown fox jumps over the lazy dog and runs off into the dark woods';

/**
 * A text of `count` numbered lines. At 48 px on a page 1280 px wide each line wraps into
 * two or three lines of the screen, and a new margin, font or weight wraps them anew.
 */
const lines = (count, word = 'Line') => Array.from({ length: count }, (_, i) => `${word} ${i + 1}: ${SENTENCE}.`).join('\n');

const LONG_TEXT = lines(3000);

/** The words of lines `from` to `to` of such a text as a speaker says them. */
const spoken = (from, to, word = 'line') =>
  Array.from({ length: to - from + 1 }, (_, i) => `${word} ${from + i} ${SENTENCE}`).join(' ');

/**
 * Page helpers, measured independently of the page's own code: the character at the top
 * edge of the scroll box (the first whose box reaches below it, by a plain walk) and how
 * far a character of the text stands below that edge.
 */
function placeHelpers() {
  const box = () => document.querySelector('.display-inner');
  const charBox = (node, index) => {
    const range = document.createRange();
    range.setStart(node, index);
    range.setEnd(node, index + 1);
    const rect = range.getBoundingClientRect();
    return rect.height > 0 ? rect : node.parentNode.getBoundingClientRect();
  };
  window.placeAtTop = () => {
    const holder = document.querySelector('.text-holder');
    const edge = box().getBoundingClientRect().top;
    for (const line of holder.querySelectorAll('.text-line')) {
      if (line.getBoundingClientRect().bottom <= edge) continue;
      const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let index = 0; index < node.data.length; index++) {
          if (node.data[index] === '\n' || charBox(node, index).bottom <= edge) continue;
          const before = document.createRange();
          before.setStart(holder, 0);
          before.setEnd(node, index);
          return { offset: before.toString().length, label: line.textContent.split(':')[0], top: charBox(node, index).top - edge };
        }
      }
    }
    return null;
  };
  window.topOfOffset = (offset) => {
    const holder = document.querySelector('.text-holder');
    const walker = document.createTreeWalker(holder, NodeFilter.SHOW_TEXT);
    let before = 0;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (before + node.data.length > offset) return charBox(node, offset - before).top - box().getBoundingClientRect().top;
      before += node.data.length;
    }
    return null;
  };
  // The scroll offset at every animation frame, with the page's time since the start.
  window.startSampling = () => {
    const sampler = { samples: [], span: 0 };
    window.sampler = sampler;
    const start = performance.now();
    const frame = (now) => {
      if (window.sampler !== sampler) return;
      sampler.samples.push(box().scrollTop);
      sampler.span = now - start;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  };
}

/** A display page of its own size with its frames recorded and the helpers above. */
async function openDisplay(context, url, viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const frames = recordPageFrames(page);
  await page.addInitScript(placeHelpers);
  await page.goto(`${url}/display`);
  await page.waitForSelector('.network-overlay, .ip-toggle', { timeout: 5000 });
  const { scrollTop, maxScroll } = displayScroll(page);
  return { page, frames, scrollTop, maxScroll };
}

describe("the display keeps the reader's place", { skip }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof import('./harness.js').launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let client;
  /** @type {Awaited<ReturnType<typeof openDisplay>>} */
  let display;
  let longId = 0;

  before(async () => {
    ({ server, browser, client } = await startSession({ viewport: { width: 1280, height: 800 } }));
    await client.waitForMessage((m) => m.type === 'state');
    longId = await loadText(server.port, client, 'Long', LONG_TEXT);
  });

  after(() => stopSession({ server, browser, client }));

  /**
   * Takes the stopped prompt to a position and waits until the given pages are there. A
   * page that was scrolling may have reports on their way to the hub, which come after
   * the position: it is sent again until it holds.
   */
  async function stoppedAt(position, pages) {
    client.send('scroll.stop');
    await client.waitForState((s) => !s.scrolling);
    client.messages.length = 0;
    for (const { frames } of pages) frames.clear();
    await waitLong(
      async () => {
        const there = await Promise.all(
          pages.map(async ({ frames, scrollTop, maxScroll }) => {
            const max = await maxScroll();
            return frames.lastState()?.position === position && Math.abs((await scrollTop()) - position * max) <= 1;
          }),
        );
        if (client.lastState()?.position === position && there.every(Boolean)) return true;
        client.send('scroll.position', { position });
        return false;
      },
      { timeout: 10000, interval: 150, message: `the pages stopped at ${position}` },
    );
  }

  /** Stopped, voice follow off, the long text, the default typography; a fresh page. */
  beforeEach(async () => {
    await display?.page.close();
    display = undefined;
    await stoppedAt(0, []);
    const s = client.lastState();
    client.send('scroll.stop');
    if (s.voiceFollow) client.send('voice.follow.toggle');
    if (s.fontBold) client.send('font.bold.toggle');
    client.send('font.size', { size: 48 });
    client.send('font.lineHeight', { lineHeight: 1.6 });
    client.send('font.paddingH', { value: 8 });
    client.send('font.family', { family: 'sans' });
    client.send('scroll.speed', { speed: 2 });
    if (s.textId !== longId || s.textContent !== LONG_TEXT || s.textTitle !== 'Long') {
      // The save test stores another title and content.
      await httpRequest(server.port, 'PUT', `/api/texts/${longId}`, { title: 'Long', content: LONG_TEXT });
      client.send('text.load', { id: longId });
    }
    await client.waitForState(
      (x) =>
        !x.scrolling && !x.voiceFollow && !x.fontBold && x.position === 0 && x.fontSize === 48 && x.lineHeight === 1.6 && x.paddingH === 8 &&
        x.fontFamily === 'sans' && x.speed === 2 && x.textId === longId && x.textContent === LONG_TEXT,
    );
    display = await openDisplay(browser.context, server.url);
    await display.page.waitForSelector('.text-holder');
  });

  /** Sends a message and waits until the page has the state it makes and has drawn it. */
  async function change([type, data], done) {
    client.send(type, data);
    await display.frames.waitForState(done, { message: `the state after ${type}` });
    await nextFrames(display.page, 2);
  }

  /** Asserts that the character that stood at the top stands there again, within one line. */
  async function assertTopKept(place, what) {
    const s = display.frames.lastState();
    const line = s.fontSize * s.lineHeight;
    const top = await display.page.evaluate((offset) => window.topOfOffset(offset), place.offset);
    const now = await display.page.evaluate(() => window.placeAtTop());
    assert.ok(Math.abs(top) <= line, `${what}: ${place.label} stands ${Math.round(top)} px from the top (a line is ${line} px); ${now.label} is there`);
  }

  const LAYOUTS = [
    { name: 'font size 48 → 96', there: ['font.size', { size: 96 }], back: ['font.size', { size: 48 }], key: 'fontSize' },
    { name: 'the spoken "bigger" and "smaller"', there: ['font.size.up'], back: ['font.size.down'], key: 'fontSize' },
    { name: 'line height 1.6 → 2.4', there: ['font.lineHeight', { lineHeight: 2.4 }], back: ['font.lineHeight', { lineHeight: 1.6 }], key: 'lineHeight' },
    { name: 'margins 8 → 20 %', there: ['font.paddingH', { value: 20 }], back: ['font.paddingH', { value: 8 }], key: 'paddingH' },
    { name: 'family sans → serif', there: ['font.family', { family: 'serif' }], back: ['font.family', { family: 'sans' }], key: 'fontFamily' },
    { name: 'bold on and off', there: ['font.bold.toggle'], back: ['font.bold.toggle'], key: 'fontBold' },
  ];
  const byName = (name) => LAYOUTS.find((layout) => layout.name.startsWith(name));
  const LAYOUT_CASES = [
    ...LAYOUTS.map((layout) => ({ layout, position: 0.5, scrolling: false })),
    { layout: byName('font size'), position: 0.1, scrolling: false },
    { layout: byName('font size'), position: 0.9, scrolling: false },
    { layout: byName('line height'), position: 0.9, scrolling: false },
    { layout: byName('font size'), position: 0, scrolling: false },
    ...['font size', 'line height', 'margins', 'family'].map((name) => ({ layout: byName(name), position: 0.5, scrolling: true })),
    { layout: byName('font size'), position: 0.9, scrolling: true },
  ];

  for (const { layout, position, scrolling } of LAYOUT_CASES) {
    it(`${layout.name} at ${position} of a 3,000-line text, ${scrolling ? 'scrolling' : 'stopped'}: the top line stays`, async () => {
      const { page, frames, scrollTop, maxScroll } = display;
      await stoppedAt(position, [display]);
      if (scrolling) {
        client.send('scroll.start');
        await frames.waitForState((s) => s.scrolling);
        await waitLong(() => frames.sent('scroll.position').length >= 2, { message: 'the page reporting' });
      }
      for (const [message, what] of [
        [layout.there, 'there'],
        [layout.back, 'and back'],
      ]) {
        const place = await page.evaluate(() => window.placeAtTop());
        const before = frames.lastState()[layout.key];
        frames.clear();
        await change(message, (s) => s[layout.key] !== before);
        if (position === 0) {
          assert.equal(await scrollTop(), 0, `${what}: the top of the text stays at the top`);
          continue;
        }
        await assertTopKept(place, what);
        if (!scrolling) {
          // Standing still, the page tells the hub where it now is.
          const max = await maxScroll();
          const top = await scrollTop();
          const report = await waitLong(() => frames.sent('scroll.position').at(-1), { message: 'the report of the new place' });
          assert.ok(Math.abs(report.data.position * max - top) <= 1, `reported ${report.data.position}, at ${top} of ${max}`);
          await frames.waitForState((s) => s.position === report.data.position);
        }
      }
      if (scrolling) assert.ok(client.lastState().scrolling);
    });
  }

  describe('voice follow', () => {
    /** Switches voice follow on with the prompt running, as the control card does. */
    async function followTheVoice() {
      const s = client.lastState();
      if (!s.scrolling) client.send('scroll.start');
      if (!s.voiceFollow) client.send('voice.follow.toggle');
      await display.frames.waitForState((x) => x.scrolling && x.voiceFollow);
    }

    /** Sends a transcript and waits until the page's debug line names it. */
    async function hear(text, partial = true) {
      client.send('voice.transcript', { text, partial });
      await display.page.waitForFunction(
        (start) => document.querySelector('.voice-debug')?.textContent.startsWith(start),
        `${partial ? '~' : '✓'} "${text}"`,
        { timeout: 5000 },
      );
    }

    /** The label ("Line 3") of the line that holds the word being spoken. */
    const spokenLine = () =>
      display.page.evaluate(() => document.querySelector('.voice-highlight')?.closest('.text-line').textContent.split(':')[0] ?? null);

    /** Follows the speaker to line 12 and waits for the glide to take the page down. */
    async function followToLine12(word = 'line') {
      await hear(spoken(1, 12, word));
      await hear(`${spoken(1, 12, word)} end`, false);
      await waitLong(display.scrollTop, { message: 'the glide down to line 12', accept: (top) => top > 1400 });
    }

    it('a Reset takes the page to the top and the speaker is followed from the first word again', async () => {
      const { frames, scrollTop } = display;
      await followTheVoice();
      await followToLine12();
      frames.clear();
      client.send('scroll.reset');
      await waitLong(scrollTop, { message: 'the page at the top', accept: (top) => top === 0 });
      // The page's own reports from the top keep the shared position at 0 (a report it
      // sent before the Reset reached it may still go out after the clear above).
      const sinceReset = () => {
        const reset = frames.frames.findIndex((f) => f.direction === 'received' && f.message.type === 'scroll.reset');
        return reset < 0 ? [] : frames.frames.slice(reset).filter((f) => f.direction === 'sent' && f.message.type === 'scroll.position');
      };
      await waitLong(() => sinceReset().length >= 3, { message: 'reports from the top' });
      const positions = sinceReset().map((f) => f.message.data.position);
      assert.ok(positions.every((position) => position === 0), `reported ${positions.join(', ')}`);
      await client.waitForState((s) => s.position === 0);
      await hear(spoken(1, 3));
      assert.equal(await spokenLine(), 'Line 3');
      // Its line comes a quarter of the way down: near the top.
      await waitLong(scrollTop, { message: 'the glide to line 3', accept: (top) => top > 0 && top < 1000 });
    });

    it('a text loaded, or loaded again, shows from its first line and is followed from its first word', async () => {
      const { page, scrollTop } = display;
      const other = lines(400, 'Other');
      const reply = await httpRequest(server.port, 'POST', '/api/texts', { title: 'Other', content: other });
      await followTheVoice();
      await followToLine12();
      for (const what of ['loaded', 'loaded again']) {
        client.send('text.load', { id: reply.json.id });
        await page.waitForFunction(
          (text) => document.querySelector('.text-holder')?.textContent === text && document.querySelector('.voice-read') === null,
          other,
          { timeout: 5000 },
        );
        await waitLong(scrollTop, { message: `the ${what} text at the top`, accept: (top) => top === 0 });
        await followTheVoice();
        await hear(spoken(1, 2, 'other'));
        assert.equal(await spokenLine(), 'Other 2', what);
        await followToLine12('other');
      }
    });

    it('switched off, the page takes up the shared position again', async () => {
      const { frames, scrollTop, maxScroll } = display;
      await followTheVoice();
      await followToLine12();
      client.send('scroll.stop');
      await frames.waitForState((s) => !s.scrolling);
      // A position sent while the page follows the voice does not move it ...
      const top = await scrollTop();
      client.send('scroll.position', { position: 0.3 });
      await frames.waitForState((s) => s.position === 0.3);
      await settle(display.page);
      assert.equal(await scrollTop(), top);
      // ... and once voice follow is off, the page goes there.
      client.send('voice.follow.toggle');
      await frames.waitForState((s) => !s.voiceFollow);
      const max = await maxScroll();
      await waitLong(scrollTop, { message: 'the page at 0.3', accept: (at) => Math.abs(at - 0.3 * max) <= 1 });
    });

    it('a new font keeps the spoken line where the glide puts it, a quarter of the way down', async () => {
      const { page } = display;
      await followTheVoice();
      await followToLine12();
      const wordTop = () =>
        page.evaluate(() => {
          const word = document.querySelector('.voice-highlight');
          return word ? word.getBoundingClientRect().top - document.querySelector('.display-inner').getBoundingClientRect().top : null;
        });
      // The last match of the final transcript has no mark; mark line 13's first word.
      await hear(spoken(13, 13).split(' ').slice(0, 1).join(' '));
      const quarter = 0.25 * 800;
      await waitLong(wordTop, { message: 'the word a quarter down', accept: (top) => top !== null && Math.abs(top - quarter) <= 2 });
      for (const message of [
        ['font.size', { size: 96 }],
        ['font.lineHeight', { lineHeight: 2.4 }],
      ]) {
        const [type] = message;
        await change(message, (s) => (type === 'font.size' ? s.fontSize === 96 : s.lineHeight === 2.4));
        const s = display.frames.lastState();
        const line = s.fontSize * s.lineHeight;
        assert.ok(Math.abs((await wordTop()) - quarter) <= line, `${type}: the word at ${await wordTop()} px`);
        await waitLong(wordTop, { message: `the word a quarter down after ${type}`, accept: (top) => Math.abs(top - quarter) <= 2 });
      }
    });
  });

  it('a save from the editor while the prompt runs keeps the place and the scrolling, and shows the new title', async () => {
    const { page, scrollTop } = display;
    const panel = await openPanel(browser.context, server.url);
    try {
      await panel.page.locator('.tab-texts').click();
      await panel.page.locator('.editor').waitFor();
      client.send('scroll.speed', { speed: 10 });
      client.send('scroll.start');
      await waitLong(scrollTop, { timeout: 15000, message: '400 px scrolled', accept: (top) => top >= 400 });
      await page.evaluate(() => window.startSampling());

      await panel.page.locator('.title-input').fill('Long, revised');
      // A typo mended in the last line.
      await panel.page.locator('.content-input').evaluate((area) => {
        area.value = area.value.replace(/woods\.$/, 'woods!');
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
      const saved = `${LONG_TEXT.slice(0, -1)}!`;
      assert.ok(LONG_TEXT.endsWith('woods.'));
      await client.waitForState((s) => s.textContent === saved);
      const listsBefore = panel.rest.calls('GET', '/api/texts').length;
      const before = await scrollTop();
      await panel.page.locator('.btn-save').click();
      const state = await client.waitForState((s) => s.textTitle === 'Long, revised');
      assert.equal(state.scrolling, true);
      assert.equal(state.textContent, saved);
      assert.equal((await httpRequest(server.port, 'GET', `/api/texts/${longId}`)).json.title, 'Long, revised');
      await waitLong(async () => (await panel.page.locator('.trigger-text').textContent()).trim() === 'Long, revised', { message: 'the new title in the trigger' });
      await waitLong(() => panel.rest.calls('GET', '/api/texts').length > listsBefore, { message: 'the list reloaded' });
      // Scrolling on from where it was: 100 px past it, never back.
      await waitLong(scrollTop, { message: 'scrolling on', accept: (top) => top >= before + 100 });
      const seen = await page.evaluate(() => window.sampler.samples);
      for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1] - 3, `back from ${seen[i - 1]} to ${seen[i]}`);
      assert.equal(client.lastState().scrolling, true);

      // Choosing the text in the menu still loads it from the top.
      await panel.page.locator('.selector .trigger').click();
      await panel.page.locator('.menu .item.active').click();
      await client.waitForState((s) => !s.scrolling && s.position === 0);
      await waitLong(scrollTop, { message: 'the page at the top', accept: (top) => top === 0 });
    } finally {
      await panel.page.close();
    }
  });

  it('two display pages: each Reset while they scroll takes both to the top, and they stay there', async () => {
    // Halfway down this text is over 38,000 px on either page.
    const text = lines(1000);
    await loadText(server.port, client, 'Two pages', text);
    await display.page.waitForFunction((t) => document.querySelector('.text-holder')?.textContent === t, text);
    const wide = await openDisplay(browser.context, server.url, { width: 1920, height: 1080 });
    const pages = [display, wide];
    try {
      await wide.page.waitForSelector('.text-holder');
      client.send('scroll.speed', { speed: 10 });
      await client.waitForState((s) => s.speed === 10);
      for (let round = 1; round <= 20; round++) {
        // Halfway down both, then scrolling, both reporting.
        await stoppedAt(0.5, pages);
        for (const { frames } of pages) frames.clear();
        client.send('scroll.start');
        await Promise.all(
          pages.map(({ frames }) => waitLong(() => frames.sent('scroll.position').length >= 2, { message: 'reports' })),
        );
        // A page's report that reaches the hub just after the Reset, sent before that page
        // had it: here the wide page's last one comes again right after the Reset, so
        // that it comes late in every round and not only when the timing happens to fall so.
        const late = wide.frames.sent('scroll.position').at(-1).data.position;
        client.send('scroll.reset');
        client.send('scroll.position', { position: late });
        await Promise.all(
          pages.map(async ({ page, scrollTop }) => {
            await waitLong(scrollTop, { message: `round ${round}: the top`, accept: (top) => top <= 50 });
            await page.evaluate(() => window.startSampling());
          }),
        );
        // A second of the pages' own time: scrolling on from the top (about 100 px at
        // speed 10), never taken back down towards the middle.
        const sampled = await Promise.all(
          pages.map(({ page }) =>
            waitLong(() => page.evaluate(() => window.sampler), { timeout: 15000, message: 'a second of frames', accept: (s) => s.span >= 1000 }),
          ),
        );
        for (const [i, { samples }] of sampled.entries()) {
          assert.ok(Math.max(...samples) < 1000, `round ${round}, page ${i + 1}: back down to ${Math.max(...samples)} px`);
        }
        assert.ok(client.lastState().scrolling);
      }
    } finally {
      await wide.page.close();
    }
  });
});
