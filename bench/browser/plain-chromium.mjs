// Headless Chromium driven over its debugging pipe with nothing but page evaluation, key
// input and navigation: no network domain is enabled, so the browser does not copy every
// WebSocket frame into the debugging channel the way a Playwright page does (that copy
// costs the page's own thread a few milliseconds per 100 KB frame, sent or received).
// For benchmarks of the live channel's pages; the end-to-end suite keeps Playwright.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHROMIUM_PATH, CHROMIUM_ARGS, waitFor } from '../../web/e2e/harness.js';

const CALL_TIMEOUT_MS = 15000;

/**
 * Starts one browser with one page of the given size on about:blank.
 * @param {{width: number, height: number}} viewport
 */
export async function launchPlainPage({ width, height }) {
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-bench-chromium-'));
  const child = spawn(
    CHROMIUM_PATH,
    [
      ...CHROMIUM_ARGS,
      '--headless',
      '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows',
      '--disable-renderer-backgrounding',
      '--hide-scrollbars',
      '--mute-audio',
      `--user-data-dir=${profile}`,
      `--window-size=${width},${height}`,
      '--remote-debugging-pipe',
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let lastId = 0;
  /** @type {Map<number, {resolve: (value: any) => void, reject: (error: Error) => void, timer: NodeJS.Timeout}>} */
  const pending = new Map();
  let buffered = '';
  fromBrowser.on('data', (chunk) => {
    buffered += chunk.toString('utf8');
    for (let end = buffered.indexOf('\0'); end >= 0; end = buffered.indexOf('\0')) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      const call = message.id === undefined ? undefined : pending.get(message.id);
      if (!call) continue;
      pending.delete(message.id);
      clearTimeout(call.timer);
      if (message.error) call.reject(new Error(`${message.error.message} (${message.error.code})`));
      else call.resolve(message.result);
    }
  });
  fromBrowser.on('error', () => {});
  toBrowser.on('error', () => {});

  /** One protocol call, on the page's session when there is one. */
  const call = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++lastId;
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error(`${method}: no answer in ${CALL_TIMEOUT_MS} ms`));
      }, CALL_TIMEOUT_MS);
      pending.set(id, { resolve, reject, timer });
      toBrowser.write(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }) + '\0');
    });

  const close = async () => {
    // The browser ends its own helper processes before it exits; a kill is the fallback.
    const timeout = setTimeout(() => child.kill('SIGKILL'), 5000);
    await call('Browser.close').catch(() => child.kill('SIGTERM'));
    await exited;
    clearTimeout(timeout);
    for (const { reject, timer } of pending.values()) {
      clearTimeout(timer);
      reject(new Error('browser closed'));
    }
    pending.clear();
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };

  try {
    const target = await waitFor(async () => (await call('Target.getTargets')).targetInfos.find((info) => info.type === 'page'), {
      message: "the browser's first page",
    });
    const { sessionId } = await call('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const page = (method, params) => call(method, params, sessionId);
    await page('Page.enable');
    await page('Runtime.enable');
    await page('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    return { ...pageApi(page), close };
  } catch (error) {
    await close();
    throw error;
  }
}

/** The few page operations the benchmarks use, in the shape of Playwright's. */
function pageApi(page) {
  const evaluate = async (fn, arg) => {
    const expression = `(${fn.toString()})(${arg === undefined ? '' : JSON.stringify(arg)})`;
    const { result, exceptionDetails } = await page('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`page script failed: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  };
  const waitForSelector = (selector, { timeout = 10000 } = {}) =>
    waitFor(() => evaluate((s) => document.querySelector(s) !== null, selector), { timeout, message: selector });
  return {
    evaluate,
    waitForSelector,
    addInitScript: (fn) => page('Page.addScriptToEvaluateOnNewDocument', { source: `(${fn.toString()})()` }),
    goto: async (url) => {
      await page('Page.navigate', { url });
      await waitFor(() => evaluate(() => document.readyState === 'complete'), { timeout: 10000, message: `${url} loaded` });
    },
    /** Types one lower-case letter as a key press (down with its text, then up). */
    typeLetter: async (letter) => {
      const key = { key: letter, code: `Key${letter.toUpperCase()}`, windowsVirtualKeyCode: letter.toUpperCase().charCodeAt(0) };
      await page('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: letter, unmodifiedText: letter });
      await page('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
    },
  };
}
