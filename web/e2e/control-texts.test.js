// The texts tab against the real server: choosing, creating, live editing, saving,
// pasting and deleting texts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { httpRequest, launchBrowser, LiveClient, settle, skipReason, startServer, startSession, stopSession, waitFor } from './harness.js';
import { openPanel, waitForSent, expectSent } from './control-helpers.js';

describe('texts tab', { skip: skipReason() }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {LiveClient} */
  let other;

  before(async () => {
    ({ server, browser, client: other } = await startSession({ viewport: { width: 390, height: 844 } }));
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  });

  after(() => stopSession({ server, browser, client: other }));

  /** Opens the panel on the texts tab. */
  async function openTexts(options) {
    const panel = await openPanel(browser.context, server.url, options);
    await panel.page.locator('.tab-texts').click();
    await panel.page.locator('.toolbar').waitFor();
    return panel;
  }

  const listTexts = async () => (await httpRequest(server.port, 'GET', '/api/texts')).json;

  test('an empty library, then new text twice: one Untitled text, created once and loaded', async () => {
    const { page, live, rest } = await openTexts();
    await waitFor(() => rest.calls('GET', '/api/texts').length === 1, { message: 'list loaded' });
    assert.equal((await page.locator('.trigger-text').textContent()).trim(), 'Select text');
    assert.equal(await page.locator('.btn-delete').isDisabled(), true);
    assert.equal(await page.locator('.editor').count(), 0);
    await page.locator('.selector .trigger').click();
    assert.equal((await page.locator('.menu .empty').textContent()).trim(), 'No saved texts');
    await page.locator('.selector .trigger').click();

    await page.locator('.btn-new').click();
    const state = await other.waitForState((s) => s.textId > 0 && s.textTitle === 'Untitled');
    assert.deepEqual(rest.calls('POST', '/api/texts').map((c) => c.body), [{ title: 'Untitled', content: '' }]);
    await expectSent(live, ['text.load'], [{ type: 'text.load', data: { id: state.textId } }]);
    await page.locator('.editor').waitFor();
    assert.equal(await page.locator('.title-input').inputValue(), 'Untitled');

    // The second press finds the blank Untitled text and loads it again.
    await page.locator('.btn-new').click();
    await waitForSent(live, 2, ['text.load']);
    assert.equal(rest.calls('POST', '/api/texts').length, 1);
    assert.deepEqual(rest.calls('GET', `/api/texts/${state.textId}`).length, 1);
    assert.equal((await listTexts()).length, 1);
    await page.close();
  });

  test('typing sends the whole content live, saving stores it and brings it into the live state', async () => {
    const { page, live, rest } = await openTexts();
    await page.locator('.editor').waitFor();
    const id = other.lastState().textId;
    const content = page.locator('.content-input');
    await content.fill('Hello');
    await other.waitForState((s) => s.textContent === 'Hello');
    await waitFor(() => live.sent('text.content').length === 1, { message: 'the fill sent' });
    live.clear();
    await content.press('End');
    await content.pressSequentially('!?');
    await waitForSent(live, 2, ['text.content']);
    await expectSent(live, ['text.content'], [
      { type: 'text.content', data: { content: 'Hello!' } },
      { type: 'text.content', data: { content: 'Hello!?' } },
    ]);
    await other.waitForState((s) => s.textContent === 'Hello!?');

    // The live content coming back does not disturb the fields; the title goes only with a save.
    await page.locator('.title-input').fill('Speech');
    await settle(page, 100);
    assert.equal(live.sent().filter((m) => m.type !== 'text.content').length, 0);
    live.clear();
    rest.clear();
    await page.locator('.btn-save').click();
    await other.waitForState((s) => s.textTitle === 'Speech' && s.textContent === 'Hello!?' && s.textId === id);
    assert.deepEqual(rest.calls('PUT', `/api/texts/${id}`).map((c) => c.body), [{ title: 'Speech', content: 'Hello!?' }]);
    await expectSent(live, null, [{ type: 'text.saved', data: { id } }]);
    // The list reloads after the save and the trigger shows the new title.
    await waitFor(() => rest.calls('GET', '/api/texts').length === 1, { message: 'list reloaded' });
    await waitFor(async () => (await page.locator('.trigger-text').textContent()).trim() === 'Speech');
    assert.equal((await page.locator('.btn-save').textContent()).trim(), 'Save');
    await page.close();
  });

  test('paste replaces the whole content and sends it', async () => {
    const { page, live } = await openTexts();
    await page.locator('.editor').waitFor();
    await page.evaluate(() => navigator.clipboard.writeText('From the clipboard'));
    live.clear();
    await page.locator('.btn-paste').click();
    await waitForSent(live, 1, ['text.content']);
    assert.equal(await page.locator('.content-input').inputValue(), 'From the clipboard');
    await expectSent(live, ['text.content'], [{ type: 'text.content', data: { content: 'From the clipboard' } }]);
    await page.close();
  });

  test('choosing texts, and another panel choosing a different one replaces the fields', async () => {
    const second = (await httpRequest(server.port, 'POST', '/api/texts', { title: 'Second', content: 'Two' })).json;
    const { page, live } = await openTexts();
    await page.locator('.selector .trigger').click();
    await page.locator('.menu .item', { hasText: 'Second' }).click();
    assert.equal(await page.locator('.menu').count(), 0, 'choosing closes the menu');
    await other.waitForState((s) => s.textId === second.id);
    await expectSent(live, ['text.load'], [{ type: 'text.load', data: { id: second.id } }]);
    await waitFor(async () => (await page.locator('.content-input').inputValue()) === 'Two');

    // The loaded text chosen again is sent again; the editor keeps its edits.
    await page.locator('.content-input').fill('Two, edited');
    await page.locator('.selector .trigger').click();
    assert.match(await page.locator('.menu .item.active').textContent(), /Second/);
    live.clear();
    await page.locator('.menu .item.active').click();
    await other.waitForState((s) => s.textId === second.id && s.textContent === 'Two');
    await expectSent(live, null, [{ type: 'text.load', data: { id: second.id } }]);
    assert.equal(await page.locator('.content-input').inputValue(), 'Two, edited');

    const first = (await listTexts()).find((t) => t.title === 'Speech');
    other.send('text.load', { id: first.id });
    await waitFor(async () => (await page.locator('.content-input').inputValue()) === 'Hello!?', { message: 'replaced' });
    assert.equal(await page.locator('.title-input').inputValue(), 'Speech');
    await page.close();
  });

  test('delete asks first; declining sends nothing, accepting deletes and clears', async () => {
    const { page, live, rest } = await openTexts();
    const id = other.lastState().textId;
    assert.ok(id > 0);
    page.dialogAnswers.push(false);
    await page.locator('.btn-delete').click();
    await waitFor(() => page.dialogs.length === 1, { message: 'the confirmation' });
    await settle(page);
    assert.deepEqual(page.dialogs, ['Delete this text?']);
    assert.equal(rest.calls('DELETE', `/api/texts/${id}`).length, 0);
    assert.equal(live.sent().length, 0);

    page.dialogAnswers.push(true);
    await page.locator('.btn-delete').click();
    await other.waitForState((s) => !s.textId);
    assert.equal(rest.calls('DELETE', `/api/texts/${id}`).length, 1);
    await expectSent(live, null, [{ type: 'text.clear' }]);
    await page.locator('.editor').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.btn-delete').isDisabled(), true);
    assert.ok(!(await listTexts()).some((t) => t.id === id));
    await page.close();
  });

  test('in Russian a new text is "Без названия" and the English blank one is not reused', async () => {
    await httpRequest(server.port, 'POST', '/api/texts', { title: 'Untitled', content: '' });
    const before = await listTexts();
    const { page, rest } = await openTexts({ locale: 'ru' });
    assert.equal((await page.locator('.tab-texts').textContent()).trim(), 'Тексты');
    await page.locator('.btn-new').click();
    await other.waitForState((s) => s.textTitle === 'Без названия');
    assert.deepEqual(rest.calls('POST', '/api/texts').map((c) => c.body), [{ title: 'Без названия', content: '' }]);
    assert.equal((await listTexts()).length, before.length + 1);
    assert.equal((await page.locator('.editor h3').textContent()).trim(), 'Редактор текста');
    await page.close();
  });
});
