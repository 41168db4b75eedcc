// The voice card. Settings, devices and the wake word go to the real server; the
// model downloads are answered by a fake catalogue in the page, so no test ever
// reaches the model sites.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { httpRequest, launchBrowser, LiveClient, settle, skipReason, sleep, startServer, startSession, stopSession, waitFor } from './harness.js';
import { openPanel, expectSent } from './control-helpers.js';

/** The voice card asks for the model list this often while a download runs (ms). */
const POLL_INTERVAL = 1000;

/**
 * A fake model catalogue behind /api/voice/models*: a download advances by 30 % on
 * every list request and finishes after four of them.
 * @param {import('playwright-core').Page} page
 */
async function fakeModels(page, { current = 'vosk-model-small-ru-0.22' } = {}) {
  const models = [
    { name: 'vosk-model-small-ru-0.22', lang: 'ru', size: '45 MB', downloaded: false },
    { name: 'vosk-model-small-en-us-0.15', lang: 'en', size: '40 MB', downloaded: true },
    { name: 'vosk-model-ru-0.42', lang: 'ru', size: '1.8 GB', downloaded: true },
  ];
  const fake = { models, current, lists: 0, failDownload: false };
  const json = (route, body, status = 200) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  await page.route('**/api/voice/models**', async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    if (request.method() === 'GET' && path === '/api/voice/models') {
      fake.lists++;
      for (const model of models) {
        if (!model.downloading) continue;
        if (model.progress === undefined) model.progress = 0;
        else model.progress += 30.5;
        if (model.progress >= 100) {
          delete model.downloading;
          delete model.progress;
          model.downloaded = !fake.failDownload;
        }
      }
      return json(route, { current: fake.current, models: models.map((m) => ({ ...m })) });
    }
    const name = request.postDataJSON()?.name ?? decodeURIComponent(path.split('/').pop());
    const model = models.find((m) => m.name === name);
    if (path.endsWith('/download')) {
      model.downloading = true;
      return json(route, { status: 'downloading' });
    }
    if (path.endsWith('/cancel')) {
      delete model.downloading;
      delete model.progress;
      return json(route, { status: 'cancelled' });
    }
    if (request.method() === 'DELETE') {
      if (!model?.downloaded) return json(route, { error: 'model not found' }, 404);
      model.downloaded = false;
      return json(route, { status: 'deleted' });
    }
    return route.continue();
  });
  await page.route('**/api/voice/language', async (route) => {
    fake.current = route.request().postDataJSON().model;
    return json(route, { language: route.request().postDataJSON().language, model: fake.current });
  });
  return fake;
}

describe('voice card', { skip: skipReason() }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let other;

  before(async () => {
    ({ server, browser, client: other } = await startSession({ viewport: { width: 390, height: 1000 } }));
  });

  after(() => stopSession({ server, browser, client: other }));

  /** Opens the panel on the settings tab, with the fake catalogue unless told otherwise. */
  async function openVoice({ fake = true, locale = 'en' } = {}) {
    const panel = await openPanel(browser.context, server.url, { locale });
    const models = fake ? await fakeModels(panel.page) : null;
    await panel.page.locator('.tab-settings').click();
    await panel.page.locator('.voice-card').waitFor();
    return { ...panel, models };
  }

  test('the built-in settings: disabled, the default model not downloaded, no devices', async () => {
    const { page, rest } = await openVoice({ fake: false });
    await waitFor(() => rest.calls('GET', '/api/voice/models').length === 1, { message: 'models loaded' });
    assert.equal((await page.locator('.btn-toggle').textContent()).trim(), 'Disabled');
    const trigger = page.locator('.model-trigger');
    await waitFor(async () => /vosk-model-small-ru-0\.22/.test(await trigger.textContent()), { message: 'trigger' });
    assert.equal((await trigger.locator('.flag').textContent()).trim(), '🇷🇺');
    assert.equal((await trigger.locator('.model-size').textContent()).trim(), '45 MB');
    // The current model sits among the available ones without a badge.
    await trigger.click();
    const row = page.locator('.model-row[data-model="vosk-model-small-ru-0.22"]');
    assert.match(await row.getAttribute('class'), /available/);
    assert.equal(await page.locator('.model-menu .badge').count(), 0);
    await trigger.click();
    await waitFor(async () => (await page.locator('.no-devices').count()) === 1, { message: 'no devices' });
    assert.equal((await page.locator('.no-devices').textContent()).trim(), 'No devices available');
    await page.close();
  });

  test('the switch sends the opposite flag and shows the reply', async () => {
    const { page, rest } = await openVoice({ fake: false });
    const toggle = page.locator('.btn-toggle');
    await waitFor(() => rest.calls('GET', '/api/voice/status').length === 1);
    await page.route('**/api/voice/toggle', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ enabled: route.request().postDataJSON().enabled }) }),
    );
    await toggle.click();
    await waitFor(async () => (await toggle.textContent()).trim() === 'Enabled', { message: 'Enabled' });
    assert.match(await toggle.getAttribute('class'), /enabled/);
    await toggle.click();
    await waitFor(async () => (await toggle.textContent()).trim() === 'Disabled', { message: 'Disabled' });
    assert.deepEqual(rest.calls('PUT', '/api/voice/toggle').map((c) => c.body), [{ enabled: true }, { enabled: false }]);
    await page.close();
  });

  test('choosing a device stores it on the server', async () => {
    const panel = await openPanel(browser.context, server.url);
    const { page, rest } = panel;
    await page.route('**/api/voice/devices', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ current: '', devices: [{ id: '0a', name: 'USB Microphone' }, { id: '1f', name: 'Line In' }] }),
      }),
    );
    await page.locator('.tab-settings').click();
    const dropdown = page.locator('.voice-card .dropdown');
    await dropdown.waitFor();
    assert.equal((await dropdown.locator('.trigger-text').textContent()).trim(), 'Auto-detect');
    await dropdown.locator('.trigger').click();
    assert.deepEqual(
      (await dropdown.locator('.item').allTextContents()).map((t) => t.trim()),
      ['Auto-detect', 'USB Microphone', 'Line In'],
    );
    await dropdown.locator('.item', { hasText: 'Line In' }).click();
    await waitFor(() => rest.calls('PUT', '/api/voice/device').length === 1);
    assert.deepEqual(rest.calls('PUT', '/api/voice/device')[0].body, { device_name: '1f' });
    await waitFor(async () => (await dropdown.locator('.trigger-text').textContent()).trim() === 'Line In');
    const config = (await httpRequest(server.port, 'GET', '/api/config')).json;
    assert.equal(config.voice.deviceName, '1f');
    await page.close();
  });

  test('download shows progress every second, then the model moves to the downloaded group', async () => {
    const { page, rest, models } = await openVoice();
    await page.locator('.model-trigger').click();
    const row = page.locator('.model-row[data-model="vosk-model-small-ru-0.22"]');
    await row.locator('.btn-download').click();
    // Off the button, or the progress that replaces it reads Cancel at once.
    await page.mouse.move(1, 1);
    const progress = row.locator('.btn-progress');
    await progress.waitFor();
    assert.deepEqual(rest.calls('POST', '/api/voice/models/download').map((c) => c.body), [{ name: 'vosk-model-small-ru-0.22' }]);
    assert.equal((await progress.textContent()).trim(), '0%');
    await waitFor(async () => (await progress.textContent()).trim() === '31%', { timeout: 3000, message: '31%' });
    const downloaded = page.locator('.model-row.downloaded[data-model="vosk-model-small-ru-0.22"]');
    await downloaded.waitFor({ timeout: 6000 });
    // The current model now carries the badge; polling has stopped.
    assert.equal((await downloaded.locator('.badge').textContent()).trim(), 'Active');
    // No event shows a poll that does not come: a poll interval and a margin must pass.
    const lists = models.lists;
    await settle(page, POLL_INTERVAL + 300);
    assert.equal(models.lists, lists, 'no polling after the download ended');
    await page.close();
  });

  test('hovering the progress reads Cancel and a click cancels', async () => {
    const { page, rest, models } = await openVoice();
    await page.locator('.model-trigger').click();
    const row = page.locator('.model-row[data-model="vosk-model-small-ru-0.22"]');
    await row.locator('.btn-download').click();
    const progress = row.locator('.btn-progress');
    await progress.hover();
    assert.equal((await progress.textContent()).trim(), 'Cancel');
    await progress.click();
    await row.locator('.btn-download').waitFor();
    assert.deepEqual(rest.calls('POST', '/api/voice/models/cancel').map((c) => c.body), [{ name: 'vosk-model-small-ru-0.22' }]);
    assert.equal(await page.locator('.model-menu').count(), 1, 'the menu stays open');
    const lists = models.lists;
    await settle(page, POLL_INTERVAL + 300);
    assert.equal(models.lists, lists, 'polling stopped');
    await page.close();
  });

  test('a download that fails on the server returns to Download without a message', async () => {
    const { page, models } = await openVoice();
    models.failDownload = true;
    await page.locator('.model-trigger').click();
    const row = page.locator('.model-row[data-model="vosk-model-small-ru-0.22"]');
    await row.locator('.btn-download').click();
    await row.locator('.btn-progress').waitFor();
    await row.locator('.btn-download').waitFor({ timeout: 6000 });
    await page.close();
  });

  test('choosing a model, and the two-click delete that reopening forgets', async () => {
    const { page, rest, consoleLines } = await openVoice();
    const trigger = page.locator('.model-trigger');
    await trigger.click();
    const english = page.locator('.model-row[data-model="vosk-model-small-en-us-0.15"]');
    const big = page.locator('.model-row[data-model="vosk-model-ru-0.42"]');
    await english.locator('.model-name').click();
    await waitFor(async () => /en-us/.test(await trigger.textContent()), { message: 'english chosen' });
    assert.deepEqual(rest.calls('PUT', '/api/voice/language').map((c) => c.body), [
      { language: 'en', model: 'vosk-model-small-en-us-0.15' },
    ]);
    assert.equal(await page.locator('.model-menu').count(), 0, 'choosing closes the menu');
    assert.equal((await trigger.locator('.flag').textContent()).trim(), '🇬🇧');

    await trigger.click();
    // The current model's row does nothing.
    await english.locator('.model-name').click();
    assert.equal(rest.calls('PUT', '/api/voice/language').length, 1);
    assert.equal(await page.locator('.model-menu').count(), 1);
    // Delete moves between models and is forgotten when the menu closes.
    await english.locator('.btn-delete').click();
    assert.equal((await english.locator('.btn-confirm').textContent()).trim(), 'Sure?');
    await big.locator('.btn-delete').click();
    assert.equal(await english.locator('.btn-confirm').count(), 0);
    assert.equal(await big.locator('.btn-confirm').count(), 1);
    await page.locator('.model-menu .group-label').first().click();
    assert.equal(await page.locator('.model-menu').count(), 0, 'a group label toggles the menu');
    await trigger.click();
    assert.equal(await page.locator('.model-menu .btn-confirm').count(), 0);

    // Deleting the current model: it stays current and shows among the available ones.
    await english.locator('.btn-delete').click();
    await english.locator('.btn-confirm').click();
    await page.locator('.model-row.available[data-model="vosk-model-small-en-us-0.15"]').waitFor();
    assert.equal(rest.calls('DELETE', '/api/voice/models/vosk-model-small-en-us-0.15').length, 1);
    assert.match(await trigger.textContent(), /en-us/);
    assert.equal(consoleLines.filter((l) => /error/i.test(l)).length, 0, consoleLines.join('\n'));
    await page.close();
  });

  test('opening the model menu closes the device dropdown and the other way round', async () => {
    const { page } = await openVoice();
    await page.route('**/api/voice/devices', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ current: 'default', devices: [{ id: '01', name: 'Mic' }] }) }),
    );
    await page.locator('.tab-control').click();
    await page.locator('.tab-settings').click();
    const dropdown = page.locator('.voice-card .dropdown');
    await dropdown.waitFor();
    await dropdown.locator('.trigger').click();
    await page.locator('.model-trigger').click();
    assert.equal(await dropdown.locator('.menu').count(), 0);
    // The open model menu lies over the device field, so the click is given to it directly.
    await dropdown.locator('.trigger').dispatchEvent('click');
    assert.equal(await page.locator('.model-menu').count(), 0);
    assert.equal(await dropdown.locator('.menu').count(), 1);
    await page.locator('.voice-card h3').click();
    assert.equal(await dropdown.locator('.menu').count(), 0);
    await page.close();
  });

  test('the wake word: typing survives a scrolling prompt, Enter sends it trimmed', async () => {
    const { page, live } = await openVoice({ fake: false });
    const field = page.locator('.wake-word');
    assert.equal(await field.inputValue(), other.lastState().wakeWord);
    other.send('voice.wakeword.set', { wakeWord: 'зевс' });
    await other.waitForState((s) => s.wakeWord === 'зевс');
    await waitFor(async () => (await field.inputValue()) === 'зевс');
    assert.equal((await page.locator('.voice-card .hint').textContent()).trim(), 'Say "зевс, start" or "зевс, stop"');

    // A display page reports its position ten times a second while we type (the pause
    // paces the reports; nothing waits on it).
    let reporting = true;
    const reporter = (async () => {
      for (let i = 0; reporting && i < 200; i++) {
        other.send('scroll.position', { position: (i % 10) / 10 });
        await sleep(100);
      }
    })();
    try {
      await field.click();
      await field.fill('');
      await field.pressSequentially('  athena ', { delay: 60 });
      // A few more states arrive after the typing.
      const states = live.received('state').length;
      await waitFor(() => live.received('state').length >= states + 3, { message: 'states after the typing' });
      await settle(page);
      assert.equal(await field.inputValue(), '  athena ');
      live.clear();
      await field.press('Enter');
      await other.waitForState((s) => s.wakeWord === 'athena');
    } finally {
      reporting = false;
      await reporter;
    }
    await expectSent(live, ['voice.wakeword.set'], [{ type: 'voice.wakeword.set', data: { wakeWord: 'athena' } }]);
    await waitFor(async () => (await page.locator('.voice-card .hint').textContent()).includes('athena'));

    // The stored word again, or an empty field, sends nothing; another panel's change shows.
    live.clear();
    await field.fill('athena');
    await field.press('Enter');
    await field.fill('   ');
    await field.blur();
    await settle(page);
    assert.equal(live.sent('voice.wakeword.set').length, 0);
    other.send('voice.wakeword.set', { wakeWord: 'зевс' });
    await waitFor(async () => (await field.inputValue()) === 'зевс', { message: 'field follows the stored word' });
    await page.close();
  });

  test('in Russian the hint uses guillemets; the last command shows while voice is on', async () => {
    const { page, live } = await openVoice({ fake: false, locale: 'ru' });
    await page.route('**/api/voice/toggle', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ enabled: route.request().postDataJSON().enabled }) }),
    );
    await waitFor(async () => (await page.locator('.voice-card .hint').count()) === 1);
    assert.equal((await page.locator('.voice-card .hint').textContent()).trim(), 'Скажите «зевс, старт» или «зевс, стоп»');
    // A status that arrives while voice is off is remembered.
    other.send('voice.status', { active: true, lastCommand: 'старт' });
    await waitFor(() => live.received('voice.status').length >= 1, { message: 'the status at the page' });
    await settle(page);
    assert.equal(await page.locator('.last-command').count(), 0);
    await page.locator('.btn-toggle').click();
    await page.locator('.last-command').waitFor();
    assert.equal((await page.locator('.last-command .command').textContent()).trim(), 'старт');
    await page.locator('.btn-toggle').click();
    await page.locator('.last-command').waitFor({ state: 'detached' });
    await page.close();
  });
});
