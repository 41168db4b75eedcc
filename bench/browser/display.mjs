// Display-page benchmark: frame times while a 20,000-word text auto-scrolls at speed 5
// for 10 s, then the time per transcript (matching plus view update, layout included)
// for 300 partial and final transcripts fed through voice follow.
//
// Run: TAVRIN_BINARY=build/tavrin node bench/browser/display.mjs
// Targets: p99 frame time < 20 ms; < 2 ms per transcript.
import {
  startServer,
  launchBrowser,
  LiveClient,
  loadText,
  waitFor,
  sleep,
  skipReason,
} from '../../web/e2e/harness.js';

const WORDS = 20000;
const SCROLL_SECONDS = 10;
const UTTERANCES = 50;
const PARTIALS_PER_UTTERANCE = 5; // plus one final: 300 transcripts

const VOCABULARY = (
  'привет мир сегодня мы поговорим о том как устроен телесуфлёр и почему он помогает ' +
  'the speaker reads the text while the display follows every word that is heard ' +
  'кошка собака дорога утро вечер zhizn работа вопрос ответ история'
).split(' ');

/** A text of the given number of words with punctuation and line breaks. */
function makeText(count) {
  const parts = [];
  for (let i = 0; i < count; i++) {
    const word = VOCABULARY[(i * 7 + (i >> 3)) % VOCABULARY.length];
    let piece = i % 13 === 0 ? `«${word}»` : word;
    if (i % 11 === 10) piece += ',';
    if (i % 17 === 16) piece += '.';
    parts.push(piece);
    parts.push(i % 12 === 11 ? '\n' : ' ');
  }
  return parts.join('');
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  const index = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[index];
}

// Wraps the page's socket message handler: for each transcript, the time from the
// message's arrival until the handler ran, the component flushed and layout was done.
const INSTRUMENT = () => {
  window.__transcriptTimes = [];
  const descriptor = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    configurable: true,
    get() {
      return descriptor.get.call(this);
    },
    set(handler) {
      descriptor.set.call(this, function (event) {
        const isTranscript = typeof event.data === 'string' && event.data.includes('"voice.transcript"');
        if (!isTranscript) return handler.call(this, event);
        const start = performance.now();
        handler.call(this, event);
        queueMicrotask(() => {
          void document.body.offsetHeight; // forces style and layout of the updated view
          window.__transcriptTimes.push(performance.now() - start);
        });
      });
    },
  });
};

async function main() {
  const reason = skipReason();
  if (reason) {
    console.error(`display benchmark: ${reason}`);
    process.exit(2);
  }
  const server = await startServer();
  const browser = await launchBrowser({ viewport: { width: 1920, height: 1080 } });
  const client = await LiveClient.connect(server.port);
  try {
    await client.waitForMessage((m) => m.type === 'state');
    const text = makeText(WORDS);
    await loadText(server.port, client, 'Benchmark', text);
    client.send('scroll.speed', { speed: 5 });
    await client.waitForState((s) => s.speed === 5);

    const page = await browser.context.newPage();
    await page.addInitScript(INSTRUMENT);
    await page.goto(`${server.url}/display`);
    await page.waitForSelector('.text-holder');
    await sleep(500);

    // Frame times while auto-scrolling.
    client.send('scroll.start');
    await client.waitForState((s) => s.scrolling);
    await sleep(300);
    const frames = await page.evaluate(
      (seconds) =>
        new Promise((resolve) => {
          const deltas = [];
          let last = 0;
          const end = performance.now() + seconds * 1000;
          const tick = (now) => {
            if (last) deltas.push(now - last);
            last = now;
            if (now < end) requestAnimationFrame(tick);
            else resolve({ deltas, scrollTop: document.querySelector('.display-inner').scrollTop });
          };
          requestAnimationFrame(tick);
        }),
      SCROLL_SECONDS,
    );
    client.send('scroll.stop');
    await client.waitForState((s) => !s.scrolling);

    // Transcripts through voice follow.
    client.send('scroll.position', { position: 0 });
    client.send('voice.follow.toggle');
    client.send('scroll.start');
    await client.waitForState((s) => s.voiceFollow && s.scrolling);
    await sleep(300);
    const words = text.toLowerCase().match(/[a-zа-яё0-9]+/g);
    let next = 0;
    let sent = 0;
    for (let u = 0; u < UTTERANCES; u++) {
      const utterance = words.slice(next, next + PARTIALS_PER_UTTERANCE * 2);
      next += utterance.length;
      for (let p = 1; p <= PARTIALS_PER_UTTERANCE; p++) {
        client.send('voice.transcript', { text: utterance.slice(0, p * 2).join(' '), partial: true });
        sent++;
        await sleep(15);
      }
      client.send('voice.transcript', { text: utterance.join(' '), partial: false });
      sent++;
      await sleep(15);
    }
    const times = await waitFor(
      () => page.evaluate((count) => (window.__transcriptTimes.length >= count ? window.__transcriptTimes : null), sent),
      { timeout: 30000, message: 'every transcript at the page' },
    );
    const cursorLine = await page.evaluate(() => document.querySelector('.voice-debug')?.textContent);

    const frameP50 = percentile(frames.deltas, 50);
    const frameP99 = percentile(frames.deltas, 99);
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    console.log(`display benchmark (${WORDS} words, ${text.length} characters)`);
    console.log(`  auto-scroll at speed 5 for ${SCROLL_SECONDS} s: ${frames.deltas.length} frames, moved ${frames.scrollTop}px`);
    console.log(`  frame time p50 ${frameP50.toFixed(2)} ms, p99 ${frameP99.toFixed(2)} ms (target p99 < 20 ms)`);
    console.log(
      `  ${times.length} transcripts: mean ${mean.toFixed(3)} ms, p50 ${percentile(times, 50).toFixed(3)} ms, ` +
        `p99 ${percentile(times, 99).toFixed(3)} ms, max ${Math.max(...times).toFixed(3)} ms (target < 2 ms)`,
    );
    console.log(`  last debug line: ${cursorLine}`);
  } finally {
    client.close();
    await browser.close();
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
