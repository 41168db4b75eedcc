// The display page following the shared position against the real server: every return
// to the top reaches a page that has scrolled a little way by itself, and the page's own
// reports coming back as states never take it backwards.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { httpRequest, LiveClient, loadText, recordPageFrames, settle, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';

const skip = skipReason();

/** A text of `count` short lines. */
const lines = (count, word = 'Line') =>
  Array.from({ length: count }, (_, i) => `${word} ${i + 1}: the quick brown fox jumps over the lazy dog.`).join('\n');

/** So long that a few hundred pixels are far less than a hundredth of it. */
const LONG_TEXT = lines(3000);

describe('display page following the shared position', { skip }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof import('./harness.js').launchBrowser>>} */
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

  beforeEach(async () => {
    client.send('scroll.stop');
    client.send('text.clear');
    client.send('font.size', { size: 48 });
    client.send('scroll.speed', { speed: 10 });
    await client.waitForState((s) => !s.scrolling && !s.textContent && s.fontSize === 48 && s.speed === 10);
    await page?.close();
    page = await browser.context.newPage();
    frames = recordPageFrames(page);
    await page.goto(`${server.url}/display`);
    await page.waitForSelector('.network-overlay, .ip-toggle', { timeout: 5000 });
  });

  const scrollTop = () => page.evaluate(() => document.querySelector('.display-inner').scrollTop);
  const maxScroll = () =>
    page.evaluate(() => {
      const box = document.querySelector('.display-inner');
      return box.scrollHeight - box.clientHeight;
    });

  /** Records the scroll offset at every animation frame until `stopSampling`. */
  const startSampling = () =>
    page.evaluate(() => {
      const box = document.querySelector('.display-inner');
      const sampler = { samples: [], stopped: false };
      window.__sampler = sampler;
      const frame = () => {
        if (sampler.stopped) return;
        sampler.samples.push(box.scrollTop);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  const samples = () => page.evaluate(() => window.__sampler.samples);

  /** Loads the long text and lets the page scroll a few hundred pixels into it by itself. */
  async function scrollIntoLongText() {
    const id = await loadText(server.port, client, 'Long', LONG_TEXT);
    await page.waitForSelector('.text-content .text-holder');
    client.send('scroll.start');
    const reached = await waitFor(scrollTop, { timeout: 15000, message: '300 px scrolled', accept: (top) => top >= 300 });
    // The hub holds what the page reported, not a position anybody else sent.
    await frames.waitForState((s) => s.scrolling && s.position > 0);
    return { id, reached };
  }

  async function restartServer() {
    const { port, dataDir } = server;
    client.close();
    await server.stop({ keepData: true });
    server = await startServer({ port, dataDir, removeDataOnStop: true });
    client = await LiveClient.connect(server.port);
    await client.waitForMessage((m) => m.type === 'state');
  }

  // Each case: the page has scrolled a few hundred pixels into a 3,000-line text (a
  // hundredth of it is over 2,000 px), is left scrolling or stopped, then the shared
  // position goes back to the top.
  const toTheTop = [
    {
      name: 'Reset while scrolling: to the top, and scrolling goes on from there',
      stopFirst: false,
      act: () => client.send('scroll.position', { position: 0 }),
      scrolls: true,
    },
    {
      name: 'Reset while stopped',
      stopFirst: true,
      act: () => client.send('scroll.position', { position: 0 }),
    },
    {
      name: 'loading another text shows it from its first line',
      stopFirst: false,
      act: async () => {
        const content = lines(400, 'Other');
        const reply = await httpRequest(server.port, 'POST', '/api/texts', { title: 'Other', content });
        client.send('text.load', { id: reply.json.id });
        return content;
      },
    },
    {
      name: 'the loaded text chosen again while prompting, as stored since',
      stopFirst: false,
      act: async (id) => {
        const content = `${LONG_TEXT}\nOne more line.`;
        await httpRequest(server.port, 'PUT', `/api/texts/${id}`, { title: 'Long', content });
        client.send('text.load', { id });
        return content;
      },
    },
    {
      name: 'the server stopped and started again: back to its position, the top',
      stopFirst: false,
      act: restartServer,
    },
  ];

  for (const { name, stopFirst, act, scrolls } of toTheTop) {
    it(name, async () => {
      const { id, reached } = await scrollIntoLongText();
      if (stopFirst) {
        client.send('scroll.stop');
        // Stopped, with the echo of the page's last report in.
        await frames.waitForState((s) => !s.scrolling && s.position === frames.sent('scroll.position').at(-1).data.position);
        await settle(page);
      }
      await startSampling();
      const content = await act(id);

      if (scrolls) {
        // Within a few frames' way of the top, then onwards again without being taken back.
        const onwards = async () => {
          const seen = await samples();
          const after = seen.slice(seen.indexOf(Math.min(...seen)));
          return { after, toString: () => `lowest ${after[0]}, now ${after.at(-1)}` };
        };
        const { after } = await waitFor(onwards, {
          timeout: 10000,
          message: 'the page back at the top and 40 px on',
          accept: ({ after }) => after[0] <= 50 && after.at(-1) >= 40,
        });
        assert.ok(Math.max(...after) < reached - 100, `taken back down after the top: ${after.join(' ')}`);
        assert.ok(client.lastState().scrolling);
      } else {
        await frames.waitForState((s) => !s.scrolling, { timeout: 15000, message: 'the stopped state at the page' });
        await waitFor(scrollTop, { timeout: 5000, message: 'the page at the top', accept: (top) => top === 0 });
        // Nothing late (an echo of a report sent before) takes it down again.
        await settle(page, 300);
        assert.equal(await scrollTop(), 0);
      }
      if (typeof content === 'string') {
        await page.waitForFunction((text) => document.querySelector('.text-holder')?.textContent === text, content, { timeout: 5000 });
        assert.equal(await scrollTop(), 0);
      }
    });
  }

  // Each case: 4 s of auto-scroll while the page's reports come back ten times a second.
  // On the short text one report's way (10 px at speed 10) is more than a hundredth of
  // the scroll room, so an echo older than the page's offset must not be applied.
  const echoes = [
    { name: 'a 3,000-line text', text: LONG_TEXT, fontSize: 48 },
    { name: 'a 30-line text barely longer than the screen', text: lines(30), fontSize: 24, shortRoom: true },
  ];

  for (const { name, text, fontSize, shortRoom } of echoes) {
    it(`never steps back more than 3 px while its own reports come back: ${name}`, async () => {
      client.send('font.size', { size: fontSize });
      await loadText(server.port, client, name, text);
      await frames.waitForState((s) => s.fontSize === fontSize && s.textContent === text);
      await page.waitForSelector('.text-content .text-holder');
      const max = await maxScroll();
      if (shortRoom) assert.ok(max > 450 && max < 1000, `scroll room ${max} px`);
      frames.clear();
      client.send('scroll.start');
      await page.waitForFunction(() => document.querySelector('.display-inner').scrollTop > 0);
      const seen = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const box = document.querySelector('.display-inner');
            const offsets = [];
            const start = performance.now();
            const frame = (now) => {
              offsets.push(box.scrollTop);
              if (now - start >= 4000) resolve(offsets);
              else requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
          }),
      );
      client.send('scroll.stop');
      const echoed = frames.received('state').filter((m) => m.data.scrolling && m.data.position > 0).length;
      assert.ok(echoed >= 10, `${echoed} echoes`);
      let worst = 0;
      for (let i = 1; i < seen.length; i++) worst = Math.max(worst, seen[i - 1] - seen[i]);
      assert.ok(worst <= 3, `a step back of ${worst} px`);
      assert.ok(seen.at(-1) - seen[0] >= 100, `moved ${seen.at(-1) - seen[0]} px in 4 s`);
    });
  }
});
