// The control panel frame against the real server: header, network overlay with
// its QR code, mirror, theme, tabs, languages, restart and stop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LiveClient, launchBrowser, settle, skipReason, startServer, stopSession, waitFor } from './harness.js';
import { openPanel, expectSent } from './control-helpers.js';

/**
 * The colour of the QR code's dark modules, read from the image in the page.
 * @param {import('playwright-core').Page} page
 */
function qrModuleColour(page) {
  return page.locator('.qr-img').evaluate(async (image) => {
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    let transparent = 0;
    let colour = null;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] === 0) transparent++;
      else if (data[i + 3] === 255 && !colour) colour = `${data[i]},${data[i + 1]},${data[i + 2]}`;
    }
    return { colour, transparent: transparent > 0, width: canvas.width };
  });
}

/**
 * Waits until no transition or animation of the page is running, so that computed
 * styles show their final values.
 * @param {import('playwright-core').Page} page
 */
function transitionsDone(page) {
  return page.waitForFunction(() => document.getAnimations().length === 0, null, { timeout: 5000 });
}

describe('control panel frame', { skip: skipReason() }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let other;
  let fakeBin = '';
  const savedPath = process.env.PATH;

  before(async () => {
    // The restart runs "sudo systemd-run ..."; a fake sudo first on PATH records it.
    fakeBin = mkdtempSync(join(tmpdir(), 'tavrin-control-bin-'));
    writeFileSync(join(fakeBin, 'sudo'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${fakeBin}/sudo-args"\n`);
    chmodSync(join(fakeBin, 'sudo'), 0o755);
    process.env.PATH = `${fakeBin}:${savedPath}`;
    try {
      server = await startServer();
    } finally {
      process.env.PATH = savedPath;
    }
    browser = await launchBrowser({ viewport: { width: 390, height: 844 } });
    other = await LiveClient.connect(server.port);
  });

  after(async () => {
    await stopSession({ server, browser, client: other });
    if (fakeBin) rmSync(fakeBin, { recursive: true, force: true });
  });

  test('the header shows the connection, the title and the four buttons', async () => {
    const { page } = await openPanel(browser.context, server.url);
    assert.equal((await page.locator('.header h1').textContent()).trim(), 'Kestrova Tavrin');
    assert.equal(await page.locator('.header-actions .header-btn').count(), 4);
    assert.equal(await page.locator('a.header-btn').getAttribute('href'), '/display');
    const titles = await page.locator('.header-btn').evaluateAll((list) => list.map((b) => b.getAttribute('title')));
    assert.deepEqual(titles, ['Network info', 'Mirror Mode', 'Theme', 'Display']);
    const dot = () => page.locator('.status-dot').evaluate((e) => getComputedStyle(e).backgroundColor);
    await waitFor(async () => (await dot()) === 'rgb(34, 197, 94)', { message: 'a green dot' });
    assert.deepEqual(
      await page.locator('.tabs .tab').allTextContents().then((t) => t.map((x) => x.trim())),
      ['Control', 'Texts', 'Settings'],
    );
    await page.close();
  });

  test('while the live connection never opens the dot is red and the QR code shows the default host', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => localStorage.setItem('tavrin-locale', 'en'));
    let attempts = 0;
    await page.routeWebSocket(/\/ws$/, (socket) => {
      attempts++;
      socket.close();
    });
    await page.goto(server.url + '/');
    await page.locator('.status-dot').waitFor();
    // The first attempt has been refused and the page has handled it.
    await waitFor(() => attempts >= 1, { message: 'a connection attempt' });
    await settle(page);
    assert.equal(await page.locator('.status-dot.online').count(), 0);
    const dot = await page.locator('.status-dot').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(dot, 'rgb(217, 60, 21)');
    await page.locator('.btn-network').click();
    await page.locator('.overlay-layer .qr-img').waitFor();
    assert.equal((await page.locator('.overlay-layer .qr-label').textContent()).trim(), 'tavrin.local');
    await page.close();
  });

  test('the overlay lists interfaces, fetches once per opening and closes on a click', async () => {
    const { page, rest } = await openPanel(browser.context, server.url);
    let fail = false;
    await page.route('**/api/network/info', (route) =>
      fail
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{}' })
        : route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify([{ name: 'wlan0', ips: ['192.168.4.1', '10.0.0.7'] }, { name: 'eth0', ips: ['10.1.1.2'] }]),
          }),
    );
    await page.locator('.btn-network').click();
    const lines = page.locator('.overlay-layer .network-line');
    await waitFor(async () => (await lines.count()) === 2, { message: 'two interface lines' });
    assert.deepEqual(await lines.first().locator('span').allTextContents(), ['wlan0:', '192.168.4.1', '10.0.0.7']);
    assert.equal((await page.locator('.overlay-layer .qr-label').textContent()).trim(), other.lastState().hostname);
    assert.equal((await page.locator('.overlay-layer .hint').textContent()).trim(), 'tap to close');
    // The card itself closes it too.
    await page.locator('.overlay-layer .network-overlay').click();
    assert.equal(await page.locator('.overlay-layer').count(), 0);
    assert.equal(rest.calls('GET', '/api/network/info').length, 1);

    // A failed request keeps the previous list.
    fail = true;
    await page.locator('.btn-network').click();
    await waitFor(() => rest.calls('GET', '/api/network/info').length === 2, { message: 'second fetch' });
    // The page has read the failed reply to its end.
    await page.waitForFunction(
      () => performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('/api/network/info')).length >= 2,
      null,
      { timeout: 5000 },
    );
    await settle(page);
    assert.equal(await lines.count(), 2);
    await page.locator('.overlay-layer').click({ position: { x: 5, y: 5 } });
    assert.equal(await page.locator('.overlay-layer').count(), 0);
    await page.close();

    // A fresh panel whose request fails shows "No network".
    const fresh = await openPanel(browser.context, server.url);
    await fresh.page.route('**/api/network/info', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"x"}' }));
    await fresh.page.locator('.btn-network').click();
    await waitFor(() => fresh.rest.calls('GET', '/api/network/info').length === 1);
    assert.equal((await fresh.page.locator('.overlay-layer .network-line').textContent()).trim(), 'No network');
    await fresh.page.close();
  });

  test('on narrow phones every name and address of the overlay can be read', async () => {
    const interfaces = [
      { name: 'wlp0s20f3', ips: ['192.168.100.123', '10.42.0.1'] },
      { name: 'enx00e04c680123', ips: ['172.16.254.254', '192.168.222.222', '10.100.100.100'] },
    ];
    const { page } = await openPanel(browser.context, server.url);
    await page.route('**/api/network/info', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(interfaces) }),
    );
    for (const width of [320, 390]) {
      await page.setViewportSize({ width, height: 700 });
      await page.locator('.btn-network').click();
      await page.locator('.overlay-layer .ip-addr').first().waitFor();
      // Every piece lies whole inside the card and the window, and nothing overflows.
      const seen = await page.evaluate(() => {
        const card = document.querySelector('.overlay-layer .network-overlay');
        const inner = card.getBoundingClientRect();
        const cut = [];
        for (const piece of card.querySelectorAll('.iface-name, .ip-addr')) {
          const rect = piece.getBoundingClientRect();
          const inside =
            rect.left >= Math.max(inner.left, 0) - 0.5 &&
            rect.right <= Math.min(inner.right, window.innerWidth) + 0.5 &&
            piece.scrollWidth <= piece.clientWidth + 1;
          if (!inside) cut.push(`${piece.textContent} at ${rect.left}..${rect.right}`);
        }
        const overflowing = [card, ...card.querySelectorAll('.network-line')]
          .filter((element) => element.scrollWidth > element.clientWidth + 1)
          .map((element) => element.className);
        return { cut, overflowing, pieces: card.querySelectorAll('.ip-addr').length };
      });
      assert.deepEqual(seen, { cut: [], overflowing: [], pieces: 5 }, `at ${width} px`);
      await page.locator('.overlay-layer').click({ position: { x: 2, y: 2 } });
      await page.locator('.overlay-layer').waitFor({ state: 'detached' });
    }
    await page.close();
  });

  test('the theme button switches theme, QR colour and storage; a stored light beats a dark system', async () => {
    const { page } = await openPanel(browser.context, server.url, { theme: 'light' });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.reload();
    await page.locator('.status-dot.online').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
    await page.locator('.icon-moon').waitFor();
    await page.locator('.btn-network').click();
    await page.locator('.overlay-layer .qr-img').waitFor();
    const light = await qrModuleColour(page);
    assert.deepEqual(light, { colour: '17,17,17', transparent: true, width: 256 });
    await page.locator('.overlay-layer').click({ position: { x: 5, y: 5 } });

    await page.locator('.btn-theme').click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('tavrin-theme')), 'dark');
    await page.locator('.icon-sun').waitFor();
    const surface = await page.locator('.header').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(surface, 'rgb(26, 26, 26)');
    await page.locator('.btn-network').click();
    await waitFor(async () => (await qrModuleColour(page)).colour === '240,240,240', { message: 'light modules in dark' });

    await page.locator('.overlay-layer').click({ position: { x: 5, y: 5 } });
    await page.locator('.btn-theme').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('tavrin-theme')), 'light');
    await page.reload();
    await page.locator('.status-dot.online').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
    assert.equal(await page.locator('.header').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 255, 255)');
    await page.close();
  });

  test('both themes colour the panel from their own variables', async () => {
    const expected = {
      light: { panel: 'rgb(242, 243, 240)', card: 'rgb(255, 255, 255)', start: 'rgb(34, 197, 94)', text: 'rgb(17, 17, 17)' },
      dark: { panel: 'rgb(17, 17, 17)', card: 'rgb(26, 26, 26)', start: 'rgb(74, 222, 128)', text: 'rgb(240, 240, 240)' },
    };
    for (const [theme, colours] of Object.entries(expected)) {
      const { page } = await openPanel(browser.context, server.url, { theme });
      await transitionsDone(page);
      const style = (selector, property) => page.locator(selector).first().evaluate((e, p) => getComputedStyle(e)[p], property);
      assert.deepEqual(
        {
          panel: await style('.panel', 'backgroundColor'),
          card: await style('.content .card', 'backgroundColor'),
          start: await style('.btn-main', 'backgroundColor'),
          text: await style('.panel', 'color'),
        },
        colours,
        theme,
      );
      await page.close();
    }
  });

  test('mirror sends its toggle only and flips the panel when the state says so', async () => {
    const { page, live } = await openPanel(browser.context, server.url);
    if (other.lastState().mirror) {
      other.send('mirror.toggle');
      await other.waitForState((s) => !s.mirror);
    }
    live.clear();
    await page.locator('.btn-mirror').click();
    await other.waitForState((s) => s.mirror);
    await waitFor(async () => /mirror/.test(await page.locator('.panel').getAttribute('class')), { message: 'mirrored' });
    await transitionsDone(page);
    assert.match(await page.locator('.panel').evaluate((e) => getComputedStyle(e).transform), /^matrix\(-1, 0, 0, 1/);
    assert.match(await page.locator('.btn-mirror').getAttribute('class'), /active/);
    // The second click, on the mirrored panel, restores it.
    await page.locator('.btn-mirror').click();
    await other.waitForState((s) => !s.mirror);
    await waitFor(async () => !/\bmirror\b/.test(await page.locator('.panel').getAttribute('class')));
    await expectSent(live, null, [{ type: 'mirror.toggle' }, { type: 'mirror.toggle' }]);
    await page.close();
  });

  test('the language chips relabel everything at once and the choice survives a reload', async () => {
    const { page, live } = await openPanel(browser.context, server.url, { locale: 'ru' });
    assert.equal((await page.locator('.btn-main').textContent()).trim(), 'Старт');
    await page.locator('.tab-settings').click();
    assert.match(await page.locator('.chip-ru').getAttribute('class'), /active/);
    assert.equal((await page.locator('.chip-ru').textContent()).trim(), '🇷🇺 Русский');
    assert.equal((await page.locator('.btn-restart').textContent()).trim(), 'Перезапуск сервисов');
    await page.locator('.chip-en').click();
    assert.equal((await page.locator('.btn-restart').textContent()).trim(), 'Restart');
    assert.equal((await page.locator('.tab-control').textContent()).trim(), 'Control');
    assert.match(await page.locator('.chip-en').getAttribute('class'), /active/);
    assert.doesNotMatch(await page.locator('.chip-ru').getAttribute('class'), /active/);
    assert.equal(await page.evaluate(() => localStorage.getItem('tavrin-locale')), 'en');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(live.sent().length, 0, 'nothing goes to the server');
    await page.reload();
    await page.locator('.status-dot.online').waitFor();
    assert.equal((await page.locator('.btn-main').textContent()).trim(), 'Start');
    await page.close();
  });

  test('each visit of the settings tab creates a voice card that loads again; the tab resets on load', async () => {
    const { page, rest } = await openPanel(browser.context, server.url);
    await page.locator('.tab-settings').click();
    await waitFor(() => rest.calls('GET', '/api/voice/models').length === 1, { message: 'first load' });
    await page.locator('.tab-control').click();
    assert.equal(await page.locator('.voice-card').count(), 0);
    await page.locator('.tab-settings').click();
    await waitFor(() => rest.calls('GET', '/api/voice/models').length === 2, { message: 'second load' });
    assert.equal(rest.calls('GET', '/api/voice/status').length, 2);
    await page.reload();
    await page.locator('.status-dot.online').waitFor();
    assert.match(await page.locator('.tab-control').getAttribute('class'), /active/);
    await page.close();
  });

  test('restart asks first and, once accepted, the server runs its restart command', async () => {
    const { page, rest } = await openPanel(browser.context, server.url);
    await page.locator('.tab-settings').click();
    page.dialogAnswers.push(false);
    await page.locator('.btn-restart').click();
    await waitFor(() => page.dialogs.length === 1, { message: 'the confirmation' });
    await settle(page);
    assert.deepEqual(page.dialogs, ['Restart all services?']);
    assert.equal(rest.calls('POST', '/api/restart').length, 0);

    page.dialogAnswers.push(true);
    await page.locator('.btn-restart').click();
    await waitFor(() => rest.calls('POST', '/api/restart').length === 1, { message: 'restart request' });
    const argsFile = join(fakeBin, 'sudo-args');
    await waitFor(() => existsSync(argsFile), { timeout: 5000, message: 'the fake sudo to run' });
    const args = readFileSync(argsFile, 'utf8').trimEnd().split('\n');
    assert.deepEqual(args, [
      'systemd-run',
      '--no-block',
      'sh',
      '-c',
      'systemctl restart tavrin-setcap; sleep 1; systemctl restart tavrin; sleep 1; systemctl restart tavrin-kiosk',
    ]);
    await page.close();
  });

  test('stop asks first and, once accepted, ends the server; the dot turns red', async () => {
    const own = await startServer();
    try {
      const { page, rest } = await openPanel(browser.context, own.url);
      await page.locator('.tab-settings').click();
      page.dialogAnswers.push(false);
      await page.locator('.btn-shutdown').click();
      await waitFor(() => page.dialogs.length === 1, { message: 'the confirmation' });
      await settle(page);
      assert.deepEqual(page.dialogs, ['Shut down the device?']);
      assert.equal(rest.calls('POST', '/api/shutdown').length, 0);
      assert.equal(own.process.exitCode, null);

      page.dialogAnswers.push(true);
      await page.locator('.btn-shutdown').click();
      const code = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the server did not stop')), 5000);
        own.process.once('exit', (exitCode) => {
          clearTimeout(timer);
          resolve(exitCode);
        });
      });
      assert.equal(code, 0);
      assert.equal(rest.calls('POST', '/api/shutdown').length, 1);
      await page.locator('.status-dot:not(.online)').waitFor({ timeout: 3000 });
      await page.close();
    } finally {
      await own.stop();
    }
  });
});
