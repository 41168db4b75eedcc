// Display-page benchmark: live edits of a long text while it is prompted.
//
//   TAVRIN_BINARY=build/tavrin node bench/browser/display-edit.mjs [--kb 100] [--speed 10] [--quiet 2] [--playwright]
//
// Loads a text of the given size (100 KB of UTF-8 by default), opens the display page in
// one headless Chromium and the control panel's editor in another (two devices, as on the
// appliance), starts scrolling at the given speed and types eight keys 250 ms apart into
// the editor, first near the top of the text and then at its end. For each round it
// gives:
//   - the display's frame times while the keys go (p50, p99, max of the gaps between
//     its animation frames) and its long tasks (over 50 ms);
//   - the time from each key press in the panel to the display's next frame after the
//     edited text was in its document (keystroke to repaint), median and max, and the
//     medians of its stages: the panel until it sends "text.content", until a plain
//     live client beside the browsers has the new state, until the display has it, and
//     the display until its frame.
// Before the edits, the frame times of the same scrolling display without edits.
// A third round types eight keys with scrolling stopped and gives the display's own work
// per edit: from the arrival of the "state" message to the end of the layout of the
// changed text.
// Targets on the 100 KB text at speed 10: no frame over 50 ms, keystroke to repaint at
// most 40 ms at the median. The figures go to bench/README.md; nothing here is a test.
//
// The two browsers run as on the appliance, with no debugging client watching their
// network; --playwright runs them as Playwright pages instead, whose network watching
// copies every WebSocket frame of 100 KB into the debugging channel, for comparison.
import { LiveClient, launchBrowser, loadText, sleep, startServer, waitFor, skipReason } from '../../web/e2e/harness.js';
import { launchPlainPage } from './plain-chromium.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const index = args.indexOf(`--${name}`);
  return index >= 0 && index + 1 < args.length ? Number(args[index + 1]) : fallback;
};
const TEXT_KB = option('kb', 100);
const PLAYWRIGHT = args.includes('--playwright');
const SPEED = option('speed', 10);
const KEYS = 8;
// Seconds of scrolling without edits before the keys (--quiet); long runs show the collector.
const QUIET_SECONDS = option('quiet', 2);
const KEY_GAP_MS = 250;
const FRAME_TARGET_MS = 50;
const LATENCY_TARGET_MS = 40;

const VOCABULARY = (
  'привет мир сегодня мы поговорим о том как устроен телесуфлёр и почему он помогает ' +
  'the speaker reads the text while the display follows every word that is heard ' +
  'кошка собака дорога утро вечер zhizn работа вопрос ответ история'
).split(' ');

/** A speech of at least `bytes` bytes of UTF-8: lines of twelve words, a blank line after every eighth. */
function makeText(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const word = VOCABULARY[(i * 7 + (i >> 3)) % VOCABULARY.length];
    let piece = i % 13 === 0 ? `«${word}»` : word;
    if (i % 11 === 10) piece += ',';
    if (i % 17 === 16) piece += '.';
    const gap = i % 96 === 95 ? '\n\n' : i % 12 === 11 ? '\n' : ' ';
    parts.push(piece, gap);
    size += Buffer.byteLength(piece) + gap.length;
  }
  return parts.join('');
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}
/** When a live client beside the pages had each changed text from the hub. */
const hubTimes = [];
const ms = (value) => (Number.isFinite(value) ? value.toFixed(1) : '-');

// The display's recorders, on one clock shared with the panel (time origin plus the
// page's clock): every animation frame, every long task, the frame after each change of
// the shown text, and the work of each long "state" message up to the end of its layout.
const DISPLAY_PROBE = () => {
  const probe = { frames: [], longTasks: [], painted: [], arrived: [], work: [] };
  window.__probe = probe;
  const clock = () => performance.timeOrigin + performance.now();
  const frame = () => {
    probe.frames.push(clock());
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.longTasks.push({ start: performance.timeOrigin + entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: true });

  // The frame after a change: the message posted from the animation frame runs once the
  // frame has been produced.
  const channel = new MessageChannel();
  channel.port1.onmessage = () => probe.painted.push(clock());
  let waiting = false;
  // The message whose handling changed the text: the change comes in a microtask of the
  // same task.
  let lastArrival = 0;
  const observer = new MutationObserver(() => {
    if (waiting) return;
    probe.arrived.push(lastArrival);
    waiting = true;
    requestAnimationFrame(() => {
      waiting = false;
      channel.port2.postMessage(0);
    });
  });
  const watch = () => {
    const box = document.querySelector('.display-inner');
    if (box) observer.observe(box, { subtree: true, childList: true, characterData: true });
    else setTimeout(watch, 20);
  };
  watch();

  // Long messages only (they carry the text); measured only while the probe asks for it,
  // since forcing the layout moves work out of the frame.
  probe.measureWork = false;
  const descriptor = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    configurable: true,
    get() {
      return descriptor.get.call(this);
    },
    set(handler) {
      descriptor.set.call(this, function (event) {
        lastArrival = clock();
        if (!probe.measureWork || typeof event.data !== 'string' || event.data.length < 4096) return handler.call(this, event);
        const start = performance.now();
        handler.call(this, event);
        queueMicrotask(() => {
          void document.querySelector('.display-inner')?.scrollHeight;
          probe.work.push(performance.now() - start);
        });
      });
    },
  });
};

// The panel's recorders: each key press and each long message it sends (the edited text).
const PANEL_PROBE = () => {
  window.__keys = [];
  window.__sent = [];
  document.addEventListener('keydown', (event) => window.__keys.push(performance.timeOrigin + event.timeStamp), true);
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.slice(0, 40).includes('"text.content"')) window.__sent.push(performance.timeOrigin + performance.now());
    return send.call(this, data);
  };
};

/** One page in a browser of its own, with the small interface of plain-chromium.mjs. */
async function openPage(viewport) {
  if (!PLAYWRIGHT) return launchPlainPage(viewport);
  const browser = await launchBrowser({ viewport });
  const page = await browser.context.newPage();
  return {
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitForSelector: (selector) => page.waitForSelector(selector, { timeout: 10000 }),
    addInitScript: (fn) => page.addInitScript(fn),
    goto: (url) => page.goto(url),
    typeLetter: (letter) => page.keyboard.type(letter),
    close: () => browser.close(),
  };
}

/** Puts the editor's caret at the start or at the end of the text. */
function placeCaret(panel, where) {
  return panel.evaluate((atEnd) => {
    const editor = document.querySelector('.content-input');
    editor.focus();
    const offset = atEnd ? editor.value.length : 0;
    editor.setSelectionRange(offset, offset);
    editor.scrollTop = atEnd ? editor.scrollHeight : 0;
  }, where === 'end');
}

/** Types KEYS letters into the panel's editor, KEY_GAP_MS apart. */
async function typeKeys(panel) {
  for (let i = 0; i < KEYS; i++) {
    await panel.typeLetter(String.fromCharCode(0x61 + i));
    await sleep(KEY_GAP_MS);
  }
}

/** The display's figures for the keys the panel recorded since the last call. */
async function collect(display, panel) {
  await sleep(600);
  const { keys, sent } = await panel.evaluate(() => ({ keys: window.__keys.splice(0), sent: window.__sent.splice(0) }));
  const probe = await display.evaluate(() => {
    const p = window.__probe;
    return { frames: p.frames.splice(0), longTasks: p.longTasks.splice(0), painted: p.painted.splice(0), arrived: p.arrived.splice(0), work: p.work.splice(0) };
  });
  const from = keys[0] - 20;
  const to = keys.at(-1) + 400;
  const frames = probe.frames.filter((t) => t >= from && t <= to);
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const latencies = keys.map((key, i) => {
    const next = keys[i + 1] ?? Infinity;
    const paint = probe.painted.find((t) => t > key && t < next);
    return paint === undefined ? NaN : paint - key;
  });
  // Where the time of each key goes: the panel until it sends, the hub and the network
  // until the display has the message, the display until its frame.
  const stages = { panel: [], hub: [], delivery: [], display: [] };
  keys.forEach((key, i) => {
    const next = keys[i + 1] ?? Infinity;
    const send = sent.find((t) => t > key && t < next);
    const atHub = send === undefined ? undefined : hubTimes.find((t) => t > send && t < next);
    const change = send === undefined ? -1 : probe.arrived.findIndex((t) => t > send && t < next);
    if (change < 0) return;
    const arrival = probe.arrived[change];
    const paint = probe.painted[change];
    if (paint === undefined) return;
    stages.panel.push(send - key);
    if (atHub !== undefined) {
      stages.hub.push(atHub - send);
      stages.delivery.push(arrival - atHub);
    }
    stages.display.push(paint - arrival);
  });
  const longTasks = probe.longTasks.filter((task) => task.start >= from && task.start <= to);
  return {
    frames: gaps.length,
    frameP50: percentile(gaps, 50),
    frameP99: percentile(gaps, 99),
    frameMax: Math.max(...gaps),
    longTasks: longTasks.length,
    longTaskMax: longTasks.reduce((m, task) => Math.max(m, task.duration), 0),
    latencies,
    latencyMedian: percentile(latencies.filter(Number.isFinite), 50),
    latencyMax: Math.max(...latencies.filter(Number.isFinite)),
    missed: latencies.filter((l) => !Number.isFinite(l)).length,
    work: probe.work,
    stages: Object.fromEntries(Object.entries(stages).map(([name, values]) => [name, percentile(values, 50)])),
  };
}

async function main() {
  const reason = skipReason();
  if (reason) {
    console.error(`display edit benchmark: ${reason}`);
    process.exit(2);
  }
  const server = await startServer();
  /** @type {Awaited<ReturnType<typeof openPage>>[]} */
  const pages = [];
  const client = await LiveClient.connect(server.port);
  try {
    const display = await openPage({ width: 1920, height: 1080 });
    pages.push(display);
    const panel = await openPage({ width: 1280, height: 900 });
    pages.push(panel);
    await client.waitForMessage((m) => m.type === 'state');
    const text = makeText(TEXT_KB * 1024);
    await loadText(server.port, client, 'Benchmark', text);
    client.send('scroll.speed', { speed: SPEED });
    await client.waitForState((s) => s.speed === SPEED);
    // Every state carries the whole text: the client keeps none of them, only when the
    // states whose text changed came (on the same clock as the pages).
    const forget = setInterval(() => client.messages.splice(0, client.messages.length - 2), 200);
    let lastLength = text.length;
    const onData = client.onData.bind(client);
    client.onData = (chunk) => {
      const seen = client.messages.length;
      onData(chunk);
      for (const message of client.messages.slice(seen)) {
        const length = message?.data?.textContent?.length;
        if (message?.type === 'state' && length !== lastLength) {
          lastLength = length;
          hubTimes.push(performance.timeOrigin + performance.now());
        }
      }
    };

    await display.addInitScript(DISPLAY_PROBE);
    await display.goto(`${server.url}/display`);
    await display.waitForSelector('.text-holder');

    await panel.addInitScript(() => localStorage.setItem('tavrin-locale', 'en'));
    await panel.goto(`${server.url}/`);
    await panel.waitForSelector('.status-dot.online');
    await panel.evaluate(() => document.querySelector('.tab-texts').click());
    await panel.waitForSelector('.content-input');
    await panel.evaluate(PANEL_PROBE);

    client.send('scroll.start');
    await client.waitForState((s) => s.scrolling);
    await sleep(500);

    // The same display without edits, for comparison.
    await display.evaluate(() => window.__probe.frames.splice(0));
    await sleep(QUIET_SECONDS * 1000);
    const quiet = await display.evaluate(() => {
      const frames = window.__probe.frames.splice(0);
      const gaps = frames.slice(1).map((t, i) => t - frames[i]);
      return { count: gaps.length, max: Math.max(...gaps), gaps };
    });

    const rounds = {};
    await placeCaret(panel, 'start');
    await sleep(300);
    await panel.evaluate(() => window.__keys.splice(0));
    await typeKeys(panel);
    rounds.top = await collect(display, panel);

    await placeCaret(panel, 'end');
    await sleep(300);
    await panel.evaluate(() => window.__keys.splice(0));
    await typeKeys(panel);
    rounds.end = await collect(display, panel);

    client.send('scroll.stop');
    await client.waitForState((s) => !s.scrolling);
    await sleep(300);
    await display.evaluate(() => {
      window.__probe.measureWork = true;
    });
    await placeCaret(panel, 'start');
    await sleep(300);
    await panel.evaluate(() => window.__keys.splice(0));
    await typeKeys(panel);
    rounds.idle = await collect(display, panel);

    await waitFor(() => client.lastState()?.textContent?.length === text.length + 3 * KEYS, { message: 'every key at the hub' });
    clearInterval(forget);

    console.log(`display edit benchmark: ${text.length} characters (${Buffer.byteLength(text)} bytes, ${text.split('\n').length} lines), speed ${SPEED}, ${KEYS} keys ${KEY_GAP_MS} ms apart${PLAYWRIGHT ? ', Playwright pages' : ''}`);
    console.log(`  no edits, scrolling ${QUIET_SECONDS} s: frames ${quiet.count}: p50 ${ms(percentile(quiet.gaps, 50))} ms, p99 ${ms(percentile(quiet.gaps, 99))} ms, max ${ms(quiet.max)} ms, ${quiet.gaps.filter((gap) => gap > FRAME_TARGET_MS).length} over ${FRAME_TARGET_MS} ms`);
    for (const [name, label] of [['top', 'near the top, scrolling'], ['end', 'at the end, scrolling'], ['idle', 'near the top, stopped']]) {
      const r = rounds[name];
      console.log(`  ${label}:`);
      console.log(`    frames ${r.frames}: p50 ${ms(r.frameP50)} ms, p99 ${ms(r.frameP99)} ms, max ${ms(r.frameMax)} ms; long tasks ${r.longTasks} (max ${ms(r.longTaskMax)} ms)`);
      console.log(`    keystroke to repaint: median ${ms(r.latencyMedian)} ms, max ${ms(r.latencyMax)} ms [${r.latencies.map(ms).join(' ')}]${r.missed ? `, ${r.missed} not seen` : ''}`);
      if (r.latencies.length) console.log(`    medians by stage: ` +
          `panel to its send ${ms(r.stages.panel)} ms, ` +
            `to a plain client's receipt ${ms(r.stages.hub)} ms, to the display's message ${ms(r.stages.delivery)} ms, ` +
            `to the display's repaint ${ms(r.stages.display)} ms`);
      if (r.work.length) console.log(`    display work per edit: median ${ms(percentile(r.work, 50))} ms, max ${ms(Math.max(...r.work))} ms`);
    }
    const scrolling = [rounds.top, rounds.end];
    const worstFrame = Math.max(...scrolling.map((r) => r.frameMax));
    const worstMedian = Math.max(...scrolling.map((r) => r.latencyMedian));
    const ok = worstFrame <= FRAME_TARGET_MS && worstMedian <= LATENCY_TARGET_MS;
    console.log(
      `  ${ok ? 'OK' : 'OVER TARGET'}: longest frame ${ms(worstFrame)} ms (target ${FRAME_TARGET_MS}), ` +
        `keystroke to repaint median ${ms(worstMedian)} ms (target ${LATENCY_TARGET_MS})`,
    );
    process.exitCode = ok ? 0 : 1;
  } finally {
    client.close();
    for (const page of pages) await page.close();
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
