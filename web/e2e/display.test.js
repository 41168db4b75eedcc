// The display page against the real server: what a person sees (styles, overlay,
// buttons, scroll offset) and the frames the page sends to the hub.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, LiveClient, loadText, nextFrames, recordPageFrames, settle, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';

const skip = skipReason();

/** A text much taller than the window. */
const LONG_TEXT = Array.from({ length: 200 }, (_, i) => `Line ${i + 1}: the quick brown fox jumps over the lazy dog.`).join('\n');

describe('display page', { skip }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let client;
  /** @type {import('playwright-core').Page} */
  let page;
  /** @type {ReturnType<typeof recordPageFrames>} */
  let frames;

  before(async () => {
    ({ server, browser, client } = await startSession());
    await client.waitForMessage((m) => m.type === 'state');
  });

  after(() => stopSession({ server, browser, client }));

  /** Brings the shared state back to: no text, stopped, no follow, no mirror, speed 3. */
  async function resetState() {
    const s = client.lastState();
    if (s.voiceFollow) client.send('voice.follow.toggle');
    if (s.mirror) client.send('mirror.toggle');
    client.send('text.clear');
    client.send('scroll.speed', { speed: 3 });
    await client.waitForState((x) => !x.voiceFollow && !x.mirror && !x.scrolling && !x.textContent && x.speed === 3);
  }

  /** Opens a fresh display page and waits for its first state. */
  async function openDisplay() {
    await page?.close();
    page = await browser.context.newPage();
    frames = recordPageFrames(page);
    await page.goto(`${server.url}/display`);
    await page.waitForSelector('.network-overlay, .ip-toggle', { timeout: 5000 });
  }

  const scrollTop = () => page.evaluate(() => document.querySelector('.display-inner').scrollTop);
  const maxScroll = () =>
    page.evaluate(() => {
      const box = document.querySelector('.display-inner');
      return box.scrollHeight - box.clientHeight;
    });

  /** The scroll offset once it has stayed the same over three animation frames. */
  const settledScrollTop = () =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          const box = document.querySelector('.display-inner');
          let last = box.scrollTop;
          let same = 0;
          const frame = () => {
            const now = box.scrollTop;
            same = now === last ? same + 1 : 0;
            last = now;
            if (same >= 3) resolve(now);
            else requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
    );

  beforeEach(async () => {
    await resetState();
    await openDisplay();
  });

  it('shows the network overlay while no text is loaded, and a click does not dismiss it', async () => {
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('display-page')), true);
    const overlay = page.locator('.network-overlay');
    await overlay.waitFor();
    // The QR block shows the host name under the image.
    await page.waitForSelector('.qr-img');
    assert.equal(await page.locator('.qr-img').getAttribute('alt'), 'QR');
    assert.equal(await page.locator('.qr-label').textContent(), client.lastState().hostname);
    assert.ok((await page.locator('.network-line').count()) >= 1);
    // On the display screen each interface keeps to one line.
    assert.equal(await page.locator('.network-line').first().evaluate((e) => getComputedStyle(e).whiteSpace), 'nowrap');
    assert.equal(await page.locator('.hint').count(), 0);
    await overlay.click();
    await settle(page);
    assert.equal(await overlay.count(), 1);
    // The page background stays black with white text on the document root.
    const colours = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return [style.backgroundColor, style.color];
    });
    assert.deepEqual(colours, ['rgb(0, 0, 0)', 'rgb(255, 255, 255)']);
  });

  it('closes the overlay when a text is loaded; an overlay opened by hand stays while states stream in', async () => {
    await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.ip-toggle');
    assert.equal(await page.locator('.network-overlay').count(), 0);

    await page.mouse.move(10, 10);
    await page.locator('.ip-toggle').click();
    await page.waitForSelector('.network-overlay .hint');
    // Scrolling makes the page report its position; every report comes back as a state.
    client.send('scroll.start');
    await waitFor(() => frames.received('state').filter((m) => m.data.scrolling).length >= 5, {
      message: 'several states while scrolling',
    });
    assert.equal(await page.locator('.network-overlay').count(), 1, 'the overlay must stay open');
    await page.locator('.network-overlay').click();
    await page.waitForSelector('.ip-toggle');
    client.send('scroll.stop');
  });

  it('applies typography, colours, margins and mirroring from the state', async () => {
    await loadText(server.port, client, 'Markup', '<b>bold?</b> & text\n  indented');
    client.send('font.size', { size: 60 });
    client.send('font.family', { family: 'mono' });
    client.send('font.bold.toggle');
    client.send('font.lineHeight', { lineHeight: 2 });
    client.send('font.align', { align: 'justify' });
    client.send('font.paddingH', { value: 20 });
    client.send('display.bgHue', { value: 0 });
    client.send('display.bgBrightness', { value: 50 });
    client.send('display.textHue', { value: 120 });
    client.send('display.textBrightness', { value: 40 });
    client.send('mirror.toggle');
    await client.waitForState((s) => s.mirror && s.textBrightness === 40);
    await waitFor(() => page.evaluate(() => document.querySelector('.display')?.classList.contains('mirror')), {
      message: 'the mirror class',
    });
    const seen = await page.evaluate(() => {
      const root = document.querySelector('.display');
      const box = document.querySelector('.display-inner');
      const block = document.querySelector('.text-content');
      const rs = getComputedStyle(root);
      const bs = getComputedStyle(block);
      const boxRect = box.getBoundingClientRect();
      return {
        fontSize: rs.fontSize,
        fontFamily: rs.fontFamily,
        fontWeight: rs.fontWeight,
        background: rs.backgroundColor,
        colour: rs.color,
        transform: rs.transform,
        lineHeight: bs.lineHeight,
        textAlign: bs.textAlign,
        paddingTop: bs.paddingTop,
        whiteSpace: bs.whiteSpace,
        boxWidthShare: boxRect.width / window.innerWidth,
        boxLeftShare: boxRect.left / window.innerWidth,
        text: block.textContent,
        elements: block.querySelectorAll('b').length,
      };
    });
    assert.deepEqual(seen, {
      fontSize: '60px',
      fontFamily: "\"Courier New\", Consolas, monospace",
      fontWeight: '700',
      background: 'rgb(128, 128, 128)', // hue 0 is grey
      colour: 'rgb(15, 189, 15)', // hsl(120, 85%, 40%)
      transform: 'matrix(-1, 0, 0, 1, 0, 0)',
      lineHeight: '120px',
      textAlign: 'justify',
      paddingTop: '120px',
      whiteSpace: 'pre-wrap',
      boxWidthShare: 0.6,
      boxLeftShare: 0.2,
      text: '<b>bold?</b> & text\n  indented',
      elements: 0,
    });
    // Mirrored, the buttons sit at the left edge.
    await page.mouse.move(5, 5);
    const settingsLeft = await page.locator('.settings-btn').evaluate((el) => el.getBoundingClientRect().left);
    assert.ok(settingsLeft < 100, `settings link at ${settingsLeft}`);
  });

  it('auto-scrolls at the speed, reports at most every 100 ms, and sends one scroll.stop at the end', async () => {
    await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.text-content .text-holder');
    client.send('scroll.speed', { speed: 10 });
    await client.waitForState((s) => s.speed === 10);
    frames.clear();
    const start = await scrollTop();
    client.send('scroll.start');
    await page.waitForFunction(() => document.querySelector('.display-inner').scrollTop > 0);
    const t0 = Date.now();
    // About a second's way at speed 10; the speed follows from the time it took.
    const moved = (await waitFor(scrollTop, { timeout: 10000, message: '100 px scrolled', accept: (top) => top - start >= 100 })) - start;
    const elapsed = (Date.now() - t0) / 1000;
    // 10 px per second per step: about 100 px per second at speed 10.
    assert.ok(moved > 70 * elapsed && moved < 130 * (elapsed + 0.2), `moved ${moved}px in ${elapsed}s`);
    const reports = frames.frames.filter((f) => f.direction === 'sent' && f.message.type === 'scroll.position');
    assert.ok(reports.length >= 5, `${reports.length} reports`);
    for (let i = 1; i < reports.length; i++) {
      assert.ok(reports[i].time - reports[i - 1].time >= 80, 'reports come at most every 100 ms');
    }
    for (const r of reports) assert.ok(r.message.data.position >= 0 && r.message.data.position <= 1);
    assert.ok(reports.at(-1).message.data.position > 0);

    // Jump close to the end through the hub while stopped (scrolling, the page follows
    // only the top), then on: the page runs into the end.
    client.send('scroll.stop');
    client.send('scroll.position', { position: 0.995 });
    await frames.waitForState((s) => !s.scrolling && s.position === 0.995);
    const end = await maxScroll();
    await waitFor(scrollTop, { message: 'the page near the end', accept: (top) => top >= 0.99 * end });
    frames.clear();
    client.send('scroll.start');
    await client.waitForState((s) => s.scrolling);
    await client.waitForState((s) => !s.scrolling, { timeout: 4000 });
    // Once the page has the stopped state and has drawn a few more frames, a second stop
    // would have gone out.
    await frames.waitForState((s) => !s.scrolling);
    await nextFrames(page, 5);
    assert.equal(frames.sent('scroll.stop').length, 1);
    const max = await maxScroll();
    assert.ok((await scrollTop()) >= max - 1);
    // At the end the bottom fade is gone and the top fade shows.
    assert.equal(await page.locator('.fade-bottom').count(), 0);
    assert.equal(await page.locator('.fade-top').count(), 1);
  });

  it('a text that fits the screen does not scroll, report or stop', async () => {
    await loadText(server.port, client, 'Short', 'Just one line.');
    frames.clear();
    client.send('scroll.start');
    await client.waitForState((s) => s.scrolling);
    // The loop reports on its first frame where there is room; give it a few frames.
    await frames.waitForState((s) => s.scrolling);
    await nextFrames(page, 10);
    assert.equal(await scrollTop(), 0);
    assert.deepEqual(frames.sent('scroll.position'), []);
    assert.deepEqual(frames.sent('scroll.stop'), []);
    assert.equal(await page.locator('.fade-bottom').count(), 1);
    client.send('scroll.stop');
  });

  it('follows the state position outside its dead band and ignores it while voice follow is on', async () => {
    await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.text-content .text-holder');
    const max = await maxScroll();
    const expectOffset = async (fraction) =>
      waitFor(async () => Math.abs((await scrollTop()) - fraction * max) <= 1, { message: `offset at ${fraction}` });

    client.send('scroll.position', { position: 0.5 });
    await expectOffset(0.5);
    client.send('scroll.position', { position: 0.505 });
    await frames.waitForState((s) => s.position === 0.505);
    await settle(page);
    await expectOffset(0.5);
    client.send('scroll.position', { position: 0.52 });
    await expectOffset(0.52);

    client.send('voice.follow.toggle');
    await client.waitForState((s) => s.voiceFollow);
    client.send('scroll.position', { position: 0.1 });
    await frames.waitForState((s) => s.position === 0.1);
    await settle(page);
    await expectOffset(0.52);
  });

  it('holds the text still while it is edited above the reading point', async () => {
    // Paragraphs with blank lines between them, as a speech is written.
    const paragraph = (i) => `Paragraph ${i + 1}: ${'the quick brown fox jumps over the lazy dog '.repeat(8)}`;
    const speech = Array.from({ length: 40 }, (_, i) => paragraph(i)).join('\n\n');
    await loadText(server.port, client, 'Speech', speech);
    await page.waitForSelector('.text-content .text-holder');
    // The reader scrolled down by hand.
    await page.mouse.move(640, 360);
    for (let i = 0; i < 16; i++) await page.mouse.wheel(0, 250);
    const held = await waitFor(settledScrollTop, { message: 'the wheel scroll to end', accept: (top) => top >= 3000 });
    // One character typed at the start per message, as the panel's editor sends them.
    let content = speech;
    const offsets = [];
    for (let i = 0; i < 6; i++) {
      content = `x${content}`;
      client.send('text.content', { content });
      await page.waitForFunction(
        (prefix) => document.querySelector('.text-holder')?.textContent.startsWith(prefix),
        `${'x'.repeat(i + 1)}Paragraph 1:`,
        { timeout: 5000 },
      );
      offsets.push(await settledScrollTop());
    }
    assert.deepEqual(offsets, Array(6).fill(held));
  });

  it('an edit makes only the edited lines anew and keeps every other line element', async () => {
    await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.text-content .text-holder');
    // Each line element gets a mark of its own (a plain property: the document is not changed).
    const mark = () => page.evaluate(() => document.querySelectorAll('.text-line').forEach((e, i) => (e.__mark = i)));
    const marks = () => page.evaluate(() => [...document.querySelectorAll('.text-line')].map((e) => e.__mark ?? null));
    const count = LONG_TEXT.split('\n').length;
    const lines = `x${LONG_TEXT}`.split('\n');
    const edits = [
      {
        name: 'a key at the top',
        content: `x${LONG_TEXT}`,
        expected: [null, ...Array.from({ length: count - 1 }, (_, i) => i + 1)],
      },
      {
        name: 'a line broken in two near the end',
        content: [...lines.slice(0, -2), 'Line 199:', lines.at(-2).slice(9), lines.at(-1)].join('\n'),
        expected: [...Array.from({ length: count - 2 }, (_, i) => i), null, null, count - 1],
      },
    ];
    for (const { name, content, expected } of edits) {
      await mark();
      client.send('text.content', { content });
      await page.waitForFunction((text) => document.querySelector('.text-holder')?.textContent === text, content, { timeout: 5000 });
      assert.deepEqual(await marks(), expected, name);
    }
  });

  it('answers the remote keys: speed, toggle, step back; Tab and Enter do nothing', async () => {
    await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.text-content .text-holder');
    client.send('scroll.position', { position: 0.5 });
    const max = await maxScroll();
    await waitFor(async () => Math.abs((await scrollTop()) - 0.5 * max) <= 1, { message: 'offset at 0.5' });
    frames.clear();

    await page.keyboard.press('PageUp');
    await page.keyboard.press('PageDown');
    await page.keyboard.press('KeyB');
    await page.keyboard.press('Control+KeyB');
    const commands = () => frames.sent().filter((m) => m.type !== 'scroll.position').map((m) => m.type);
    await waitFor(() => commands().length >= 4, { message: 'four key messages' });
    assert.deepEqual(
      commands(),
      ['scroll.speed.down', 'scroll.speed.up', 'scroll.toggle', 'scroll.toggle'],
    );
    // Quiet again: the page has the stop and the echo of its last report.
    await frames.waitForState((s) => {
      const reports = frames.sent('scroll.position');
      const toggledOn = frames.received('state').some((m) => m.data.scrolling);
      return toggledOn && !s.scrolling && s.speed === 3 && (reports.length === 0 || s.position === reports.at(-1).data.position);
    });
    await settle(page);

    // Escape and Shift+F5 step back three lines of 48 px x 1.6.
    const line = client.lastState().fontSize * client.lastState().lineHeight;
    for (const key of ['Escape', 'Shift+F5']) {
      const before = await scrollTop();
      frames.clear();
      await page.keyboard.press(key);
      await waitFor(() => frames.sent('scroll.position').length === 1, { message: `a report after ${key}` });
      const after = await scrollTop();
      assert.ok(Math.abs(before - after - 3 * line) <= 1, `${key}: ${before} -> ${after}`);
      assert.ok(Math.abs(frames.sent('scroll.position')[0].data.position - after / max) < 1e-6);
    }

    const prevented = await page.evaluate(() => {
      const results = {};
      const spy = (event) => {
        results[event.code] = event.defaultPrevented;
      };
      window.addEventListener('keydown', spy);
      for (const code of ['Tab', 'Enter', 'KeyA']) {
        document.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true }));
      }
      window.removeEventListener('keydown', spy);
      return results;
    });
    assert.deepEqual(prevented, { Tab: true, Enter: true, KeyA: false });
  });

  it('"scroll.back" steps back and stops at the top with position 0', async () => {
    await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.text-content .text-holder');
    const max = await maxScroll();
    client.send('scroll.position', { position: 0.02 });
    await waitFor(async () => Math.abs((await scrollTop()) - 0.02 * max) <= 1, { message: 'offset near the top' });
    const line = client.lastState().fontSize * client.lastState().lineHeight;
    // Step back until the top: each step three lines, the last one clipped at 0.
    let expected = await scrollTop();
    for (let step = 1; expected > 0; step++) {
      assert.ok(step < 20, 'too many steps');
      frames.clear();
      client.send('scroll.back');
      await waitFor(() => frames.sent('scroll.position').length === 1, { message: 'a report after scroll.back' });
      expected = Math.max(expected - 3 * line, 0);
      const reported = frames.sent('scroll.position')[0].data.position;
      assert.ok(Math.abs(reported * max - expected) <= 1, `step ${step}: ${reported * max} for ${expected}`);
      assert.ok(Math.abs((await scrollTop()) - expected) <= 1);
    }
    assert.deepEqual(frames.sent('scroll.position')[0].data, { position: 0 });
    // At the top a further step moves nothing and reports 0 again.
    frames.clear();
    client.send('scroll.back');
    await waitFor(() => frames.sent('scroll.position').length === 1, { message: 'a report at the top' });
    assert.deepEqual(frames.sent('scroll.position')[0].data, { position: 0 });
  });

  it('shows the buttons and the cursor while the mouse moves and hides them when idle', async () => {
    await loadText(server.port, client, 'Short', 'Some text');
    await page.waitForSelector('.ip-toggle');
    await page.mouse.move(100, 100);
    await page.mouse.move(120, 110);
    const visible = () =>
      page.evaluate(() => ['.ip-toggle', '.play-btn', '.settings-btn'].map((s) => document.querySelector(s).classList.contains('visible')));
    assert.deepEqual(await visible(), [true, true, true]);
    assert.equal(await page.evaluate(() => document.documentElement.style.cursor), '');
    assert.equal(await page.locator('.play-btn').getAttribute('title'), 'Play');
    assert.equal(await page.locator('.settings-btn').getAttribute('href'), '/');
    await page.waitForFunction(() => document.documentElement.style.cursor === 'none', null, { timeout: 4000 });
    assert.deepEqual(await visible(), [false, false, false]);

    // The play button toggles scrolling and turns into a pause button.
    await page.mouse.move(130, 120);
    frames.clear();
    await page.locator('.play-btn').click();
    await waitFor(() => frames.sent('scroll.toggle').length === 1, { message: 'scroll.toggle from the button' });
    await client.waitForState((s) => s.scrolling);
    await waitFor(async () => (await page.locator('.play-btn').getAttribute('title')) === 'Pause', { message: 'pause title' });
    client.send('scroll.stop');
  });
});
