// The control card against the real server: what each control sends and what the
// card shows once the hub's next state arrives.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, LiveClient, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';
import { dragRange, openPanel, resetPrompt, waitForSent, expectSent } from './control-helpers.js';

describe('control card', { skip: skipReason() }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let other;
  /** @type {Awaited<ReturnType<typeof openPanel>>} */
  let panel;

  before(async () => {
    ({ server, browser, client: other } = await startSession({ viewport: { width: 390, height: 844 } }));
    panel = await openPanel(browser.context, server.url);
  });

  after(() => stopSession({ server, browser, client: other }));

  beforeEach(async () => {
    await resetPrompt(other);
    await waitFor(async () => (await panel.page.locator('.btn-main').textContent()).trim() === 'Start');
    panel.live.clear();
  });

  test('start and stop send scroll.toggle and the button follows the state', async () => {
    const { page, live } = panel;
    const main = page.locator('.btn-main');
    await main.click();
    await other.waitForState((s) => s.scrolling);
    await waitFor(async () => (await main.textContent()).trim() === 'Stop', { message: 'Stop label' });
    assert.match(await main.getAttribute('class'), /stopping/);
    await main.click();
    await other.waitForState((s) => !s.scrolling);
    await waitFor(async () => (await main.textContent()).trim() === 'Start', { message: 'Start label' });
    await expectSent(live, null, [{ type: 'scroll.toggle' }, { type: 'scroll.toggle' }]);
  });

  test('a drag of the speed sends one message 60 ms after it rests, the label waits for the state', async () => {
    const { page, live } = panel;
    const input = page.locator('.speed input[type=range]');
    const value = page.locator('.speed .value');
    assert.equal((await value.textContent()).trim(), '3');
    // The page's clock stands still during the drag, so that the pause cannot run out
    // while the test looks, however busy the machine.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await dragRange(input, [4, 5, 6, 7, 8]);
    // Inside the pause nothing has gone out and the label still shows the state.
    await page.clock.runFor(59);
    await page.evaluate(() => undefined);
    assert.equal(live.sent('scroll.speed').length, 0);
    assert.equal((await value.textContent()).trim(), '3');
    await page.clock.resume();
    await expectSent(live, ['scroll.speed'], [{ type: 'scroll.speed', data: { speed: 8 } }]);
    await waitFor(async () => (await value.textContent()).trim() === '8', { message: 'label 8' });

    // A pause longer than the debounce on the way sends the value reached so far.
    live.clear();
    await dragRange(input, [7, 6]);
    await waitForSent(live, 1, ['scroll.speed']);
    await dragRange(input, [5, 4]);
    await expectSent(live, ['scroll.speed'], [
      { type: 'scroll.speed', data: { speed: 6 } },
      { type: 'scroll.speed', data: { speed: 4 } },
    ]);
  });

  test('another panel changing the speed moves the range input and the label', async () => {
    const { page } = panel;
    other.send('scroll.speed', { speed: 9 });
    await waitFor(async () => (await page.locator('.speed .value').textContent()).trim() === '9');
    assert.equal(await page.locator('.speed input[type=range]').inputValue(), '9');
  });

  test('a state that keeps the speed does not move an input the user has moved', async () => {
    const { page } = panel;
    const input = page.locator('.speed input[type=range]');
    // The slider moves while the live connection would drop the message; emulate
    // that by moving it and then sending a state change of something else.
    await input.evaluate((element) => {
      element.value = '10';
    });
    other.send('voice.highlight.toggle');
    await other.waitForState((s) => s.voiceHighlight);
    await waitFor(async () => /active/.test(await page.locator('.voice-highlight').getAttribute('class')));
    assert.equal(await input.inputValue(), '10');
    assert.equal((await page.locator('.speed .value').textContent()).trim(), '3');
  });

  test('reset takes the position to 0 and leaves scrolling alone', async () => {
    const { page, live } = panel;
    other.send('scroll.start');
    await other.waitForState((s) => s.scrolling);
    other.send('scroll.position', { position: 0.5 });
    await other.waitForState((s) => s.position === 0.5);
    live.clear();
    await page.locator('.btn-inline').click();
    const state = await other.waitForState((s) => s.position === 0);
    assert.equal(state.scrolling, true);
    await expectSent(live, null, [{ type: 'scroll.reset' }]);
  });

  test('voice follow from a stopped prompt starts scrolling first', async () => {
    const { page, live } = panel;
    const follow = page.locator('.voice-follow');
    await follow.click();
    const state = await other.waitForState((s) => s.voiceFollow && s.scrolling);
    assert.equal(state.scrolling, true);
    await expectSent(live, null, [{ type: 'scroll.start' }, { type: 'voice.follow.toggle' }]);
    await waitFor(async () => /active/.test(await follow.getAttribute('class')), { message: 'follow marked' });
    assert.equal((await page.locator('.btn-main').textContent()).trim(), 'Stop');

    // With voice follow on, and in every other case, only the toggle goes out.
    live.clear();
    await follow.click();
    const off = await other.waitForState((s) => !s.voiceFollow);
    assert.equal(off.scrolling, true, 'switching follow off keeps scrolling');
    await expectSent(live, null, [{ type: 'voice.follow.toggle' }]);

    // Scrolling but not following: only the toggle.
    live.clear();
    await follow.click();
    await other.waitForState((s) => s.voiceFollow && s.scrolling);
    await expectSent(live, null, [{ type: 'voice.follow.toggle' }]);

    // Following but stopped: only the toggle, which switches it off.
    other.send('scroll.stop');
    await other.waitForState((s) => !s.scrolling && s.voiceFollow);
    await waitFor(async () => (await page.locator('.btn-main').textContent()).trim() === 'Start');
    live.clear();
    await follow.click();
    await other.waitForState((s) => !s.voiceFollow && !s.scrolling);
    await expectSent(live, null, [{ type: 'voice.follow.toggle' }]);
  });

  test('highlight sends its toggle and shows the state', async () => {
    const { page, live } = panel;
    const highlight = page.locator('.voice-highlight');
    await highlight.click();
    await other.waitForState((s) => s.voiceHighlight);
    await waitFor(async () => /active/.test(await highlight.getAttribute('class')));
    await expectSent(live, null, [{ type: 'voice.highlight.toggle' }]);
  });

  test('a vertical swipe on the speed group is kept from scrolling the page, a horizontal one is not', async () => {
    const { page } = panel;
    const prevented = await page.locator('.speed').evaluate((group) => {
      const point = (x, y) => new Touch({ identifier: 1, target: group, clientX: x, clientY: y });
      const fire = (type, x, y) => {
        const event = new TouchEvent(type, { touches: [point(x, y)], bubbles: true, cancelable: true });
        group.dispatchEvent(event);
        return event.defaultPrevented;
      };
      fire('touchstart', 100, 100);
      const vertical = fire('touchmove', 104, 140);
      fire('touchstart', 100, 100);
      const horizontal = fire('touchmove', 150, 110);
      return { vertical, horizontal };
    });
    assert.deepEqual(prevented, { vertical: true, horizontal: false });
  });
});
