// Helpers of the control panel's browser tests, on top of the shared harness.
import assert from 'node:assert/strict';
import { recordPageFrames, settle, waitFor } from './harness.js';

/**
 * Opens the control panel in a new page of the context and waits until its live
 * connection is open and the first state has arrived.
 * @param {import('playwright-core').BrowserContext} context
 * @param {string} url the server's base address
 * @param {{ locale?: string, theme?: string, path?: string }} [options] locale and theme are
 *   stored before the first load only, so a reload keeps what the page itself stored
 */
export async function openPanel(context, url, { locale = 'en', theme = 'light', path = '/' } = {}) {
  const page = await context.newPage();
  await page.addInitScript(
    ({ locale, theme }) => {
      if (sessionStorage.getItem('control-test-seeded')) return;
      sessionStorage.setItem('control-test-seeded', '1');
      localStorage.setItem('tavrin-locale', locale);
      localStorage.setItem('tavrin-theme', theme);
    },
    { locale, theme },
  );
  const live = recordPageFrames(page);
  const rest = recordRest(page);
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('dialog', (dialog) => {
    const answer = page.dialogAnswers.shift() ?? false;
    page.dialogs.push(dialog.message());
    if (answer) dialog.accept();
    else dialog.dismiss();
  });
  /** @type {boolean[]} answers to the next confirmation dialogs, in order */
  page.dialogAnswers = [];
  /** @type {string[]} the texts of the dialogs shown */
  page.dialogs = [];
  await page.goto(url + path);
  await page.locator('.status-dot.online').waitFor({ timeout: 10000 });
  await waitFor(() => live.received('state').length > 0, { message: 'the first state' });
  return { page, live, rest, consoleLines };
}

/**
 * Records every REST request of a page: method, path under /api and parsed body.
 * @param {import('playwright-core').Page} page
 */
export function recordRest(page) {
  /** @type {{ method: string, path: string, body: any }[]} */
  const requests = [];
  page.on('request', (request) => {
    const address = new URL(request.url());
    if (!address.pathname.startsWith('/api/')) return;
    let body;
    const data = request.postData();
    if (data) {
      try {
        body = JSON.parse(data);
      } catch {
        body = data;
      }
    }
    requests.push({ method: request.method(), path: address.pathname, body });
  });
  return {
    requests,
    /** Requests matching a method and path. */
    calls(method, path) {
      return requests.filter((r) => r.method === method && r.path === path);
    },
    clear() {
      requests.length = 0;
    },
  };
}

/**
 * Waits until the page has sent at least `count` live messages of the given types
 * (all types when none are given) since the recorder was cleared, and gives them.
 * @param {ReturnType<typeof recordPageFrames>} live
 * @param {number} count
 * @param {string[]} [types]
 */
export async function waitForSent(live, count, types) {
  const pick = () => live.sent().filter((m) => !types || types.includes(m.type));
  await waitFor(() => pick().length >= count, { message: `${count} sent message(s) of ${types ?? 'any type'}` });
  return pick();
}

/**
 * Sets a range input's value as a drag would, one input event per step, all in the
 * same task (so no pause between them).
 * @param {import('playwright-core').Locator} input
 * @param {number[]} values
 */
export async function dragRange(input, values) {
  await input.evaluate((element, values) => {
    for (const value of values) {
      element.value = String(value);
      element.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }, values);
}

/**
 * Brings the prompt back to a known state through another live client: stopped,
 * voice follow and highlight off, the given speed.
 * @param {import('./harness.js').LiveClient} client
 * @param {{ speed?: number }} [options]
 */
export async function resetPrompt(client, { speed = 3 } = {}) {
  client.send('scroll.stop');
  client.send('scroll.speed', { speed });
  const state = await client.waitForState((s) => !s.scrolling && s.speed === speed);
  if (state.voiceFollow) client.send('voice.follow.toggle');
  if (state.voiceHighlight) client.send('voice.highlight.toggle');
  if (state.mirror) client.send('mirror.toggle');
  return client.waitForState((s) => !s.scrolling && s.speed === speed && !s.voiceFollow && !s.voiceHighlight && !s.mirror);
}

/**
 * Asserts the messages the page sent since the recorder was cleared, optionally of
 * some types only: waits for the expected number, then until the page's pending slider
 * pauses have run out, so that an extra message would be recorded too.
 * @param {ReturnType<typeof recordPageFrames>} live
 * @param {string[] | null} types only messages of these types, or all when null
 * @param {any[]} expected
 */
export async function expectSent(live, types, expected) {
  const pick = () => live.sent().filter((m) => !types || types.includes(m.type));
  await waitFor(() => pick().length >= expected.length, { message: `${expected.length} sent message(s)` }).catch(() => {});
  await settle(live.page, 100);
  assert.deepEqual(pick(), expected);
}
