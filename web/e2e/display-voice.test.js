// Voice follow on the display page against the real server: transcripts injected over
// the live channel move the highlight, dim the read text, glide the matched line to a
// quarter of the way down and report the position.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, LiveClient, loadText, recordPageFrames, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';

const skip = skipReason();

const HEAD = '— — —\n…\n— —\n¿?\n«Привет», сказал zhizn (—мир) кошка.\n';
const FILLER = Array.from({ length: 120 }, (_, i) => `filler number ${i + 1} keeps going`).join('\n');
const TEXT = HEAD + FILLER;

describe('voice follow', { skip }, () => {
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
    await loadText(server.port, client, 'Voice', TEXT);
    client.send('voice.follow.toggle');
    client.send('scroll.start');
    await client.waitForState((s) => s.voiceFollow && s.scrolling);
    page = await browser.context.newPage();
    frames = recordPageFrames(page);
    await page.goto(`${server.url}/display`);
    await page.waitForSelector('.text-holder');
  });

  after(() => stopSession({ server, browser, client }));

  // Sends a transcript and waits until the page has handled it: its debug line, written
  // last, names it (no two transcripts in a row are the same).
  const transcript = async (text, partial) => {
    client.send('voice.transcript', { text, partial });
    await page.waitForFunction(
      (start) => document.querySelector('.voice-debug')?.textContent.startsWith(start),
      `${partial ? '~' : '✓'} "${text}"`,
      { timeout: 5000 },
    );
  };

  const view = () =>
    page.evaluate(() => ({
      // The read part may cover several lines, each with its own piece.
      read: [...document.querySelectorAll('.voice-read')].map((e) => e.textContent).join('') || null,
      highlight: [...document.querySelectorAll('.voice-highlight')].map((e) => e.textContent).join('') || null,
      debug: document.querySelector('.voice-debug')?.textContent ?? null,
      indicator: document.querySelector('.voice-follow-indicator')?.getAttribute('title') ?? null,
    }));

  it('marks the heard word with its punctuation, glides its line a quarter down and reports it', async () => {
    frames.clear();
    await transcript('Привет', true);
    const seen = await view();
    assert.equal(seen.highlight, '«Привет»,');
    assert.equal(seen.read, HEAD.slice(0, HEAD.indexOf('«')));
    assert.equal(seen.indicator, 'Voice follow active');
    assert.match(seen.debug, /^~ "Привет" → 1\/\d+$/);

    const reports = frames.sent('scroll.position');
    assert.ok(reports.length >= 1);
    // The glide brings the word's line to a quarter of the box's height.
    await waitFor(
      () =>
        page.evaluate(() => {
          const box = document.querySelector('.display-inner');
          // A collapsed range gives the top of the word's line box.
          const range = document.createRange();
          range.setStart(document.querySelector('.voice-highlight').firstChild, 1);
          range.collapse(true);
          const word = range.getBoundingClientRect();
          const gap = word.top - box.getBoundingClientRect().top - 0.25 * box.clientHeight;
          return Math.abs(gap) < 3 || `gap ${gap} top ${box.scrollTop} height ${box.clientHeight}`;
        }),
      { timeout: 4000, message: 'the matched line a quarter down', accept: (v) => v === true },
    );
    const { top, max } = await page.evaluate(() => {
      const box = document.querySelector('.display-inner');
      return { top: box.scrollTop, max: box.scrollHeight - box.clientHeight };
    });
    const target = frames.sent('scroll.position').find((m) => m.data.position > 0);
    assert.ok(target && Math.abs(target.data.position * max - top) < 3, 'the reported target is where the glide ends');
  });

  it('matches only new words of a partial, transliterates, and a final clears the mark', async () => {
    await transcript('привет жизнь', true);
    let seen = await view();
    assert.equal(seen.highlight, 'zhizn');
    assert.match(seen.debug, /→ 3\//);

    await transcript('привет жизнь мир', false);
    seen = await view();
    assert.equal(seen.highlight, null);
    assert.ok(seen.read.endsWith('(—мир)'), seen.read);
    assert.equal(seen.debug, '✓ "привет жизнь мир" → final, cursor=4');

    // Single letters change nothing but the debug line.
    await transcript('а и в', true);
    seen = await view();
    assert.equal(seen.debug, '~ "а и в"');
    assert.ok(seen.read.endsWith('(—мир)'));

    // A word eight or more places on is out of reach; the cursor stays.
    await transcript('12', true);
    assert.equal((await view()).debug, '~ "12" → cursor=4');
  });

  it('is inactive while scrolling is stopped, and follows edits of the loaded text', async () => {
    // The page gets the state before the transcript sent after it, and handles both in turn.
    client.send('scroll.stop');
    await client.waitForState((s) => !s.scrolling);
    await transcript('кошка', true);
    let seen = await view();
    assert.equal(seen.debug, '~ "кошка" [inactive]');
    assert.equal(seen.highlight, null);

    const edited = TEXT.replace('кошка.', 'новое слово кошка.');
    client.send('text.content', { content: edited });
    client.send('scroll.start');
    await client.waitForState((s) => s.scrolling && s.textContent === edited);
    // The last partial saw one word, so only the second word of this one is new.
    await transcript('новое слово', true);
    seen = await view();
    assert.equal(seen.highlight, 'слово');
  });

  it('turning voice follow off keeps the dimmed part and hides the indicator', async () => {
    client.send('voice.follow.toggle');
    await client.waitForState((s) => !s.voiceFollow);
    await page.waitForSelector('.voice-follow-indicator', { state: 'detached', timeout: 5000 });
    const seen = await view();
    assert.equal(seen.indicator, null);
    assert.equal(seen.debug, null);
    assert.ok(seen.read && seen.read.length > 0);
    client.send('scroll.stop');
  });

  it('on a narrow screen, a word that begins a wrapped line also comes to rest a quarter down', async () => {
    // Wordless lines put the paragraph below the quarter; the filler gives scroll room.
    const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel'];
    const narrow = `—\n—\n—\n—\n${words.join(' ')}\n${FILLER}`;
    await page.setViewportSize({ width: 390, height: 844 });
    client.send('font.size', { size: 48 });
    await client.waitForState((s) => s.fontSize === 48);
    await loadText(server.port, client, 'Narrow', narrow);
    client.send('voice.follow.toggle');
    client.send('scroll.start');
    await client.waitForState((s) => s.voiceFollow && s.scrolling && s.textContent === narrow);
    await page.waitForFunction(
      (first) => [...document.querySelectorAll('.text-line')].some((e) => e.textContent.startsWith(first)),
      words[0],
      { timeout: 5000 },
    );

    // The first word of the paragraph that the browser moved to a new line.
    const wrapped = await page.evaluate((first) => {
      const line = [...document.querySelectorAll('.text-line')].find((e) => e.textContent.startsWith(first));
      const node = [...line.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.startsWith(first));
      const topAt = (at) => {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 1);
        return range.getBoundingClientRect().top;
      };
      let at = 0;
      const tops = node.data.split(' ').map((word) => {
        const top = topAt(at);
        at += word.length + 1;
        return { word, top };
      });
      return tops.find((w, i) => i > 0 && w.top > tops[i - 1].top + 1)?.word ?? null;
    }, words[0]);
    assert.ok(wrapped, 'the paragraph wraps within its first words');

    await transcript(wrapped, true);
    assert.equal((await view()).highlight, wrapped);
    await waitFor(
      () =>
        page.evaluate(() => {
          const box = document.querySelector('.display-inner');
          const word = document.querySelector('.voice-highlight').getClientRects()[0];
          const gap = word.top - box.getBoundingClientRect().top - 0.25 * box.clientHeight;
          return Math.abs(gap) < 2 || `gap ${gap} top ${box.scrollTop} height ${box.clientHeight}`;
        }),
      { timeout: 4000, message: 'the wrapped line a quarter down', accept: (v) => v === true },
    );
  });
});
