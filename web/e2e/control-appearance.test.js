// The appearance cards and their shared controls (Dropdown, ColourPicker) against
// the real server.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, LiveClient, settle, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';
import { hexToHsv, hexToHueBrightness, hueBrightnessToHex } from '../src/lib/colour.js';
import { dragRange, openPanel, waitForSent, expectSent } from './control-helpers.js';

/** Live state defaults of the colours and typography these tests start from. */
async function resetAppearance(client) {
  client.send('display.bgHue', { value: 0 });
  client.send('display.bgBrightness', { value: 0 });
  client.send('display.textHue', { value: 0 });
  client.send('display.textBrightness', { value: 100 });
  client.send('font.family', { family: 'sans' });
  client.send('font.align', { align: 'center' });
  client.send('font.size', { size: 48 });
  client.send('font.lineHeight', { lineHeight: 1.6 });
  client.send('font.paddingH', { value: 8 });
  let state = await client.waitForState(
    (s) =>
      s.bgHue === 0 && s.bgBrightness === 0 && s.textHue === 0 && s.textBrightness === 100 && s.fontFamily === 'sans' &&
      s.textAlign === 'center' && s.fontSize === 48 && s.lineHeight === 1.6 && s.paddingH === 8,
  );
  if (state.fontBold) {
    client.send('font.bold.toggle');
    state = await client.waitForState((s) => !s.fontBold);
  }
  return state;
}

/**
 * The colour drawn at one point of the page, as "#rrggbb" (read from a screenshot).
 * @param {import('playwright-core').Page} page
 */
async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } });
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
    return `#${[r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('')}`;
  }, png.toString('base64'));
}

/**
 * Whether the state's colour is the one shown at a pixel: the same brightness within 3,
 * and for a clearly coloured pixel the same hue within 3 degrees (near white, black or
 * grey the hue says nothing).
 */
function colourClose(hue, brightness, pixel) {
  const shown = hexToHueBrightness(pixel);
  if (Math.abs(brightness - shown.brightness) > 3) return false;
  if (hexToHsv(pixel).saturation < 50) return true;
  const apart = Math.abs(hue - shown.hue) % 360;
  return hue !== 0 && Math.min(apart, 360 - apart) <= 3;
}

describe('appearance cards', { skip: skipReason() }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let other;
  /** @type {Awaited<ReturnType<typeof openPanel>>} */
  let panel;

  before(async () => {
    ({ server, browser, client: other } = await startSession({ viewport: { width: 390, height: 1200 } }));
    panel = await openPanel(browser.context, server.url);
  });

  after(() => stopSession({ server, browser, client: other }));

  beforeEach(async () => {
    await resetAppearance(other);
    const { page } = panel;
    if (/active/.test(await page.locator('.target-text').getAttribute('class'))) await page.locator('.target-bg').click();
    const dot = () => page.locator('.target-bg .dot').evaluate((e) => getComputedStyle(e).backgroundColor);
    await waitFor(async () => (await dot()) === 'rgb(0, 0, 0)', { message: 'reset shown' });
    panel.live.clear();
  });

  test('defaults show black background and white text in the dots and the hex field', async () => {
    const { page } = panel;
    const dot = (selector) => page.locator(`${selector} .dot`).evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(await dot('.target-bg'), 'rgb(0, 0, 0)');
    assert.equal(await dot('.target-text'), 'rgb(255, 255, 255)');
    assert.equal(await page.locator('.hex-input').inputValue(), '#000000');
    await page.locator('.target-text').click();
    assert.equal(await page.locator('.hex-input').inputValue(), '#ffffff');
    assert.equal(panel.live.sent().length, 0, 'choosing a target sends nothing');
  });

  test('the hex field is named after the colour it edits, in both languages', async () => {
    const cases = [
      { locale: 'en', bg: 'Background', text: 'Text Color' },
      { locale: 'ru', bg: 'Фон', text: 'Цвет текста' },
    ];
    for (const { locale, bg, text } of cases) {
      const { page } = locale === 'en' ? panel : await openPanel(browser.context, server.url, { locale, theme: 'dark' });
      try {
        for (const [tab, name] of [['.target-text', text], ['.target-bg', bg]]) {
          await page.locator(tab).click();
          // The name a screen reader gives the text box is the one its tab shows.
          assert.equal((await page.locator(tab).textContent()).trim(), name);
          const named = page.getByRole('textbox', { name, exact: true });
          await named.waitFor({ timeout: 5000 });
          assert.equal(await named.count(), 1, `${locale}: one text box named ${name}`);
          assert.equal(await named.evaluate((e) => e.classList.contains('hex-input')), true, `${locale}: ${name} names the hex field`);
        }
      } finally {
        if (locale !== 'en') await page.close();
      }
    }
  });

  test('a committed hex colour sends hue then brightness and shows what the display draws', async () => {
    const { page, live } = panel;
    const field = page.locator('.hex-input');
    await field.fill('#FF0000');
    await field.press('Enter');
    await other.waitForState((s) => s.bgHue === 1 && s.bgBrightness === 50);
    await expectSent(live, null, [
      { type: 'display.bgHue', data: { value: 1 } },
      { type: 'display.bgBrightness', data: { value: 50 } },
    ]);
    await waitFor(async () => (await field.inputValue()) === '#ec1713', { message: '#ec1713 shown' });

    // The text target: a colour just short of red rounds up to hue 360.
    live.clear();
    await page.locator('.target-text').click();
    await field.fill('#ff0002');
    await field.blur();
    await other.waitForState((s) => s.textHue === 360 && s.textBrightness === 50);
    await expectSent(live, null, [
      { type: 'display.textHue', data: { value: 360 } },
      { type: 'display.textBrightness', data: { value: 50 } },
    ]);
    await waitFor(async () => (await field.inputValue()) === '#ec1313', { message: '#ec1313 shown' });
  });

  test('hex texts that are not a colour send nothing and stay in the field', async () => {
    const { page, live } = panel;
    const field = page.locator('.hex-input');
    for (const text of ['ff0000', '#f00', '#ff00zz', '#12345']) {
      await field.fill(text);
      await field.press('Enter');
      await field.blur();
      assert.equal(await field.inputValue(), text);
    }
    // A commit sends at once, so anything sent is recorded once the page has answered.
    await settle(page);
    assert.equal(live.sent().length, 0);
  });

  test('typed text survives states that keep the selected colour', async () => {
    const { page } = panel;
    const field = page.locator('.hex-input');
    await field.fill('#12');
    other.send('font.bold.toggle');
    await other.waitForState((s) => s.fontBold);
    await waitFor(async () => /active/.test(await page.locator('.btn-bold').getAttribute('class')));
    assert.equal(await field.inputValue(), '#12');
    await field.fill('');
  });

  test('swap sends the four colour messages from the state at the click', async () => {
    const { page, live } = panel;
    await page.locator('.btn-swap').click();
    await other.waitForState((s) => s.bgBrightness === 100 && s.textBrightness === 0);
    await expectSent(live, null, [
      { type: 'display.bgHue', data: { value: 0 } },
      { type: 'display.bgBrightness', data: { value: 100 } },
      { type: 'display.textHue', data: { value: 0 } },
      { type: 'display.textBrightness', data: { value: 0 } },
    ]);
    await waitFor(async () => (await page.locator('.hex-input').inputValue()) === '#ffffff');
  });

  test('the colour picker reports presses, drags clamped to its area, hue bar ends and swatches', async () => {
    const { page, live } = panel;
    await page.locator('.presets').scrollIntoViewIfNeeded();
    const area = await page.locator('.area').boundingBox();
    // A press in the middle, then a drag past the top left corner (the pointer stays
    // captured): white whatever the hue; then past the bottom right: black.
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
    await page.mouse.down();
    await page.mouse.move(area.x - 30, area.y - 30, { steps: 2 });
    await waitForSent(live, 6, ['display.bgHue', 'display.bgBrightness']);
    assert.deepEqual(live.sent().slice(-2), [
      { type: 'display.bgHue', data: { value: 0 } },
      { type: 'display.bgBrightness', data: { value: 100 } },
    ]);
    await page.mouse.move(area.x + area.width + 40, area.y + area.height + 40, { steps: 2 });
    await page.mouse.up();
    await waitForSent(live, 10, ['display.bgHue', 'display.bgBrightness']);
    const sent = live.sent();
    assert.deepEqual(sent.slice(-2), [
      { type: 'display.bgHue', data: { value: 0 } },
      { type: 'display.bgBrightness', data: { value: 0 } },
    ]);
    // Every report is a pair, hue first.
    for (let i = 0; i < sent.length; i += 2) {
      assert.equal(sent[i].type, 'display.bgHue');
      assert.equal(sent[i + 1].type, 'display.bgBrightness');
    }

    // The hue bar: its left edge is hue 0, and a drag past its right end (the
    // pointer stays captured) holds at 359, never 360.
    live.clear();
    const bar = await page.locator('.hue-bar').boundingBox();
    const thumbLeft = () => page.locator('.hue-thumb').evaluate((e) => parseFloat(e.style.left));
    await page.mouse.move(bar.x + 0.2, bar.y + bar.height / 2);
    await page.mouse.down();
    assert.equal(await thumbLeft(), 0);
    await page.mouse.move(bar.x + bar.width + 60, bar.y + bar.height + 30, { steps: 4 });
    assert.ok(Math.abs((await thumbLeft()) - (359 / 360) * 100) < 1e-3, `thumb at ${await thumbLeft()}`);
    await page.mouse.up();
    assert.ok(live.sent().length >= 4, 'the bar reports on press and on every move');
  });

  test('in a mirrored panel the colour under the pointer is the colour chosen, by mouse and by touch', async () => {
    const touchBrowser = await launchBrowser({ viewport: { width: 390, height: 1200 }, hasTouch: true });
    other.send('mirror.toggle');
    await other.waitForState((s) => s.mirror);
    try {
      const touch = await openPanel(touchBrowser.context, server.url);
      const inputs = [
        { name: 'mouse', page: panel.page, press: (x, y) => panel.page.mouse.click(x, y) },
        { name: 'touch', page: touch.page, press: (x, y) => touch.page.touchscreen.tap(x, y) },
      ];
      for (const { name, page, press } of inputs) {
        // Wait until the panel is drawn flipped, past its transition.
        await page.waitForFunction(
          () => getComputedStyle(document.querySelector('.panel')).transform === 'matrix(-1, 0, 0, 1, 0, 0)',
          null,
          { timeout: 5000 },
        );
        await page.locator('.presets').scrollIntoViewIfNeeded();
        const area = await page.locator('.area').boundingBox();
        const bar = await page.locator('.hue-bar').boundingBox();
        // The visible top right corner of the area (white), then its visible top left
        // (the full colour of the hue), then the third of the hue bar that shows blue.
        const points = [
          ['area, top right', area.x + area.width - 3, area.y + 3],
          ['area, top left', area.x + 3, area.y + 3],
          ['hue bar, blue', bar.x + bar.width / 3, bar.y + bar.height / 2],
        ];
        for (const [where, x, y] of points) {
          const px = Math.floor(x) + 0.5;
          const py = Math.floor(y) + 0.5;
          const shown = await pixelAt(page, px, py);
          await press(px, py);
          const state = await other
            .waitForState((s) => colourClose(s.bgHue, s.bgBrightness, shown), { timeout: 5000 })
            .catch(() => other.lastState());
          assert.ok(
            colourClose(state.bgHue, state.bgBrightness, shown),
            `${name}, ${where}: chose hue ${state.bgHue} brightness ${state.bgBrightness}, shown ${shown}`,
          );
        }
        if (name === 'mouse') assert.ok(Math.abs(other.lastState().bgHue - 240) <= 3, 'the blue of the hue bar');
      }
    } finally {
      other.send('mirror.toggle');
      await other.waitForState((s) => !s.mirror);
      await touchBrowser.close();
    }
  });

  test('while a drag runs the thumbs stay with the pointer, after it they follow the state', async () => {
    const { page, live } = panel;
    await page.locator('.presets').scrollIntoViewIfNeeded();
    const area = await page.locator('.area').boundingBox();
    // The state that answers the last report the page sent, once the page has it.
    const answered = () => {
      const sent = live.sent();
      const hue = sent.findLast((m) => m.type === 'display.bgHue')?.data.value;
      const brightness = sent.findLast((m) => m.type === 'display.bgBrightness')?.data.value;
      return live.waitForState((s) => s.bgHue === hue && s.bgBrightness === brightness);
    };
    const thumb = () =>
      page.locator('.area-thumb').evaluate((e) => ({ left: parseFloat(e.style.left), top: parseFloat(e.style.top) }));
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.25, area.y + area.height * 0.25, { steps: 2 });
    // The hub answers each report with a state whose colour, read back, differs a little.
    await waitForSent(live, 6, ['display.bgHue', 'display.bgBrightness']);
    await answered();
    await settle(page);
    assert.deepEqual(await thumb(), { left: 25, top: 25 });
    await page.mouse.up();
    // After the release the thumb sits on the colour the state holds.
    const state = await answered();
    const hsv = hexToHsv(hueBrightnessToHex(state.bgHue, state.bgBrightness));
    await waitFor(async () => {
      const { left, top } = await thumb();
      return left === hsv.saturation && top === 100 - hsv.value;
    }, { message: `thumb at ${JSON.stringify(hsv)}` });
    assert.notDeepEqual(await thumb(), { left: 25, top: 25 });
  });

  test('a swatch reports its own colour and is marked selected whatever the case', async () => {
    const { page, live } = panel;
    await page.locator('.swatch[aria-label="#ffffff"]').click();
    await other.waitForState((s) => s.bgBrightness === 100 && s.bgHue === 0);
    await expectSent(live, null, [
      { type: 'display.bgHue', data: { value: 0 } },
      { type: 'display.bgBrightness', data: { value: 100 } },
    ]);
    await waitFor(async () => /selected/.test(await page.locator('.swatch[aria-label="#ffffff"]').getAttribute('class')));
    assert.equal(await page.locator('.swatch.selected').count(), 1);
  });

  test('dropdowns send another value only, close each other and ignore Escape', async () => {
    const { page, live } = panel;
    const family = page.locator('.font-row .dropdown').first();
    const align = page.locator('.font-row .dropdown').last();
    await family.locator('.trigger').click();
    assert.equal(await family.locator('.item').count(), 3);
    assert.match(await family.locator('.item.active').textContent(), /Sans/);
    // The chosen option again: closes without a message.
    await family.locator('.item', { hasText: 'Sans' }).click();
    assert.equal(await family.locator('.menu').count(), 0);
    await family.locator('.trigger').click();
    // Opening the other one closes the first.
    await align.locator('.trigger').click();
    assert.equal(await family.locator('.menu').count(), 0);
    assert.equal(await align.locator('.menu').count(), 1);
    await page.keyboard.press('Escape');
    assert.equal(await align.locator('.menu').count(), 1);
    await align.locator('.item', { hasText: 'Justify' }).click();
    await other.waitForState((s) => s.textAlign === 'justify');
    // A click outside closes an open menu.
    await family.locator('.trigger').click();
    await page.locator('.colour-card').click({ position: { x: 5, y: 5 } });
    assert.equal(await family.locator('.menu').count(), 0);
    await family.locator('.trigger').click();
    await family.locator('.item', { hasText: 'Serif' }).click();
    await other.waitForState((s) => s.fontFamily === 'serif');
    await expectSent(live, null, [
      { type: 'font.align', data: { align: 'justify' } },
      { type: 'font.family', data: { family: 'serif' } },
    ]);
    await waitFor(async () => /Serif/.test(await family.locator('.trigger-text').textContent()));
  });

  test('bold toggles on every click', async () => {
    const { page, live } = panel;
    const bold = page.locator('.btn-bold');
    await bold.click();
    await other.waitForState((s) => s.fontBold);
    await waitFor(async () => /active/.test(await bold.getAttribute('class')));
    await bold.click();
    await other.waitForState((s) => !s.fontBold);
    await expectSent(live, null, [{ type: 'font.bold.toggle' }, { type: 'font.bold.toggle' }]);
  });

  test('the sliders debounce one timer each and label the state', async () => {
    const { page, live } = panel;
    const size = page.locator('.font-size input');
    const lineHeight = page.locator('.line-height input');
    const padding = page.locator('.padding-h input');
    await dragRange(size, [52, 60, 80, 100]);
    await dragRange(lineHeight, [1.8, 2]);
    await dragRange(padding, [0]);
    await waitForSent(live, 3);
    await expectSent(live, null, [
      { type: 'font.size', data: { size: 100 } },
      { type: 'font.lineHeight', data: { lineHeight: 2 } },
      { type: 'font.paddingH', data: { value: 0 } },
    ]);
    await waitFor(async () => (await page.locator('.line-height .value').textContent()).trim() === '2.0', { message: '2.0' });
    assert.equal((await page.locator('.font-size .value').textContent()).trim(), '100px');
    assert.equal((await page.locator('.padding-h .value').textContent()).trim(), '0%');

    // A size off the slider's grid shows in the label; the thumb takes the nearest step.
    other.send('font.size', { size: 78 });
    await waitFor(async () => (await page.locator('.font-size .value').textContent()).trim() === '78px');
    assert.equal(await size.inputValue(), '80');
  });
});
