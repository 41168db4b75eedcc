// Control panel interaction latency while a long prompt scrolls.
//
//   TAVRIN_BINARY=build/tavrin node bench/browser/control-latency.mjs
//
// Loads a 20,000-word text, starts scrolling and has a stand-in display page report
// its position ten times a second (so the hub broadcasts the whole state, text
// included, ten times a second). Then it measures, in headless Chromium, the time
// from each input event to the next painted frame while typing into the editor and
// while dragging the font-size and speed sliders. Prints p50/p99/max per scenario
// and the browser's own Event Timing figures; the target is p99 < 50 ms.
import { LiveClient, launchBrowser, loadText, sleep, startServer } from '../../web/e2e/harness.js';

const WORDS = 20000;
const TARGET_P99_MS = 50;

function makeText(words) {
  const vocabulary = ['the', 'prompter', 'reads', 'every', 'line', 'slowly', 'and', 'clearly', 'while',
    'speaker', 'looks', 'into', 'camera', 'светлый', 'голос', 'звучит', 'ровно', 'tonight', 'we', 'begin'];
  const out = [];
  for (let i = 0; i < words; i++) {
    out.push(vocabulary[(i * 7 + (i >> 3)) % vocabulary.length]);
    if (i % 12 === 11) out.push('\n');
  }
  return out.join(' ');
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const index = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(0, index)];
}

function summarise(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const round = (n) => Math.round(n * 10) / 10;
  return { count: sorted.length, p50: round(percentile(sorted, 50)), p99: round(percentile(sorted, 99)), max: round(sorted.at(-1) ?? NaN) };
}

/** Installs the in-page probe: input event time stamp to the frame after it was painted. */
function installProbe() {
  const probe = { samples: [], eventTiming: [] };
  window.__latency = probe;
  const channel = new MessageChannel();
  const pending = [];
  channel.port1.onmessage = () => {
    const start = pending.shift();
    if (start !== undefined) probe.samples.push(performance.now() - start);
  };
  const measure = (event) => {
    const start = event.timeStamp;
    // The animation frame runs before the paint; the message after it runs once the
    // frame has been produced.
    requestAnimationFrame(() => {
      pending.push(start);
      channel.port2.postMessage(0);
    });
  };
  for (const type of ['keydown', 'pointermove', 'pointerdown']) document.addEventListener(type, measure, true);
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.eventTiming.push({ name: entry.name, duration: entry.duration });
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
}

async function collect(page) {
  const result = await page.evaluate(() => {
    const copy = { samples: window.__latency.samples.slice(), eventTiming: window.__latency.eventTiming.slice() };
    window.__latency.samples.length = 0;
    window.__latency.eventTiming.length = 0;
    return copy;
  });
  return {
    ...summarise(result.samples),
    eventTimingOver16ms: result.eventTiming.length,
    eventTimingMax: result.eventTiming.reduce((m, e) => Math.max(m, e.duration), 0),
  };
}

async function dragSlider(page, selector, steps) {
  const input = page.locator(selector);
  await input.scrollIntoViewIfNeeded();
  const box = await input.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + 4, y);
  await page.mouse.down();
  for (let i = 0; i <= steps; i++) {
    const x = box.x + 4 + ((box.width - 8) * ((i * 7) % (steps + 1))) / steps;
    await page.mouse.move(x, y);
    await sleep(16);
  }
  await page.mouse.up();
}

const server = await startServer();
const browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
const display = await LiveClient.connect(server.port);
let reporting = true;
try {
  const text = makeText(WORDS);
  await loadText(server.port, display, 'Benchmark', text);
  display.send('scroll.start');
  await display.waitForState((s) => s.scrolling);
  const reporter = (async () => {
    for (let i = 0; reporting; i++) {
      display.send('scroll.position', { position: (i % 1000) / 1000 });
      // Keep only the last few messages in memory; each state carries the whole text.
      if (display.messages.length > 50) display.messages.splice(0, display.messages.length - 10);
      await sleep(100);
    }
  })();

  const page = await browser.context.newPage();
  await page.addInitScript(() => localStorage.setItem('tavrin-locale', 'en'));
  await page.goto(server.url + '/');
  await page.locator('.status-dot.online').waitFor({ timeout: 10000 });
  await page.evaluate(installProbe);

  await page.locator('.tab-texts').click();
  const editor = page.locator('.content-input');
  await editor.waitFor();
  await editor.click();
  await page.keyboard.press('Control+End');
  await sleep(500);
  await collect(page);
  await page.keyboard.type('The quick brown fox jumps over the lazy dog. '.repeat(7), { delay: 30 });
  await sleep(300);
  const typing = await collect(page);

  await page.locator('.tab-control').click();
  await page.locator('.font-size input').waitFor();
  await sleep(300);
  await collect(page);
  await dragSlider(page, '.font-size input', 150);
  await dragSlider(page, '.speed input', 150);
  await sleep(300);
  const sliders = await collect(page);

  reporting = false;
  await reporter;
  const states = 'ten states a second with the whole text';
  const report = { words: WORDS, textBytes: Buffer.byteLength(text), background: states, typing, sliders };
  console.log(JSON.stringify(report, null, 2));
  const ok = typing.p99 < TARGET_P99_MS && sliders.p99 < TARGET_P99_MS;
  console.log(ok ? `OK: p99 under ${TARGET_P99_MS} ms` : `OVER TARGET: p99 must stay under ${TARGET_P99_MS} ms`);
  process.exitCode = ok ? 0 : 1;
} finally {
  reporting = false;
  display.close();
  await browser.close();
  await server.stop();
}
