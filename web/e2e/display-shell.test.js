// The page shell as the real server hands it out: the head, the fonts served by the
// program itself, the theme chosen by the boot script, the page choice by path, the
// locale, and the live connection coming back after the server restarts.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, startServer, launchBrowser, LiveClient, httpRequest, loadText, waitFor } from './harness.js';

const skip = skipReason();

describe('page shell', { skip }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;

  before(async () => {
    server = await startServer();
  });

  after(async () => {
    await server?.stop();
  });

  it('serves the head items in order', async () => {
    const reply = await httpRequest(server.port, 'GET', '/some/page');
    assert.equal(reply.status, 200);
    const head = reply.text.slice(reply.text.indexOf('<head>'), reply.text.indexOf('</head>'));
    const items = [...head.matchAll(/<(meta|link|title|style|script)\b([^>]*)>/g)].map(([, tag, attrs]) => {
      const name = /(?:name|rel)="([^"]+)"/.exec(attrs)?.[1] ?? '';
      return name ? `${tag}:${name}` : attrs.includes('charset') ? `${tag}:charset` : tag;
    });
    assert.deepEqual(items, [
      'meta:charset',
      'meta:viewport',
      'link:icon',
      'title',
      'meta:mobile-web-app-capable',
      'meta:apple-mobile-web-app-capable',
      'style',
      'script',
      'script',
      'link:stylesheet',
    ]);
    assert.match(head, /<title>Kestrova Tavrin<\/title>/);
    assert.match(head, /user-scalable=no/);
    assert.match(head, /<script type="module" crossorigin src="\/assets\/index-[^"]+\.js">/);
    assert.match(reply.text, /<html lang="en">/);
  });

  it('loads nothing from another host and serves both font families itself', async () => {
    // The style sheet names the woff2 files of three weights in two subsets, nothing else.
    const start = await httpRequest(server.port, 'GET', '/');
    const sheet = /<link rel="stylesheet" crossorigin href="(\/assets\/[^"]+\.css)">/.exec(start.text)?.[1];
    assert.ok(sheet, 'the client style sheet');
    const css = (await httpRequest(server.port, 'GET', sheet)).text;
    const files = [...css.matchAll(/url\(([^)]*)\)/g)].map((match) => match[1].replace(/["']/g, ''));
    assert.equal(files.length, 12, files.join(' '));
    for (const file of files) assert.match(file, /^\/assets\/(inter|jetbrains-mono)-(latin|cyrillic)-(400|500|600)-normal-[^/]+\.woff2$/);

    const browser = await launchBrowser();
    try {
      const origin = new URL(server.url).host;
      const foreign = [];
      const fontTypes = new Map();
      browser.context.on('request', (request) => {
        const address = new URL(request.url());
        if (/^(https?|wss?):$/.test(address.protocol) && address.host !== origin) foreign.push(request.url());
      });
      browser.context.on('response', (response) => {
        if (response.url().endsWith('.woff2')) fontTypes.set(response.url(), response.headers()['content-type']);
      });
      /** The faces a page has loaded, as "family weight". */
      const loadedFaces = (page) =>
        page.evaluate(() =>
          [...new Set([...document.fonts].filter((face) => face.status === 'loaded').map((face) => `${face.family.replace(/["']/g, '')} ${face.weight}`))].sort(),
        );
      /** Asks a page for every weight of both families with Latin and Cyrillic letters. */
      const loadAll = (page) =>
        page.evaluate(() =>
          Promise.all(
            ['Inter', '"JetBrains Mono"'].flatMap((family) =>
              [400, 500, 600].flatMap((weight) => ['Aa', 'Жж'].map((text) => document.fonts.load(`${weight} 16px ${family}`, text))),
            ),
          ),
        );
      const allFaces = ['Inter', 'JetBrains Mono'].flatMap((family) => [400, 500, 600].map((weight) => `${family} ${weight}`)).sort();

      // The control panel's own text brings its monospace faces by itself.
      const panel = await browser.context.newPage();
      await panel.goto(`${server.url}/`);
      await panel.locator('.status-dot.online').waitFor({ timeout: 10000 });
      await waitFor(() => loadedFaces(panel), {
        message: 'the panel to use its monospace faces',
        accept: (faces) => faces.some((face) => face.startsWith('JetBrains Mono ')),
      });
      assert.match(await panel.evaluate(() => getComputedStyle(document.body).fontFamily), /^Inter, /);
      await loadAll(panel);
      assert.deepEqual(await loadedFaces(panel), allFaces);

      const display = await browser.context.newPage();
      await display.goto(`${server.url}/display`);
      await display.waitForSelector('.network-overlay, .ip-toggle', { timeout: 10000 });
      await loadAll(display);
      assert.deepEqual(await loadedFaces(display), allFaces);

      assert.deepEqual(foreign, []);
      assert.equal(fontTypes.size, 12, [...fontTypes.keys()].join(' '));
      for (const [url, type] of fontTypes) assert.equal(type, 'font/woff2', url);
    } finally {
      await browser.close();
    }
  });

  it('chooses the theme and the page by path, and the locale by storage and browser language', async () => {
    const cases = [
      // [browser language, colour scheme, stored theme, stored locale, path, expected]
      ['en-US', 'dark', 'light', null, '/', { theme: null, display: false, lang: 'en' }],
      ['en-US', 'dark', null, null, '/', { theme: 'dark', display: false, lang: 'en' }],
      ['en-AU', 'light', 'dark', null, '/display/', { theme: 'dark', display: false, lang: 'en' }],
      ['de-DE', 'dark', 'dark', null, '/Display', { theme: 'dark', display: false, lang: 'ru' }],
      ['de-DE', 'dark', 'dark', 'en', '/display', { theme: null, display: true, lang: 'en' }],
      ['en-GB', 'light', null, 'ru', '/display', { theme: null, display: true, lang: 'ru' }],
    ];
    for (const [language, colorScheme, theme, locale, path, expected] of cases) {
      const browser = await launchBrowser({ locale: language, colorScheme });
      try {
        const page = await browser.context.newPage();
        await page.goto(`${server.url}/api/texts`); // any page of the origin, to reach its storage
        await page.evaluate(
          ([t, l]) => {
            localStorage.clear();
            if (t) localStorage.setItem('tavrin-theme', t);
            if (l) localStorage.setItem('tavrin-locale', l);
          },
          [theme, locale],
        );
        await page.goto(server.url + path);
        await page.waitForFunction(() => document.getElementById('app').childElementCount > 0);
        const seen = await page.evaluate(() => ({
          theme: document.documentElement.getAttribute('data-theme'),
          display: document.querySelector('.display') !== null,
          lang: document.documentElement.getAttribute('lang'),
        }));
        assert.deepEqual(seen, expected, `${language} ${colorScheme} ${theme} ${locale} ${path}`);
        if (expected.display) {
          assert.equal(await page.evaluate(() => document.documentElement.classList.contains('display-page')), true);
          const title = await page.locator('.play-btn').getAttribute('title');
          assert.equal(title, expected.lang === 'ru' ? 'Воспроизведение' : 'Play');
        }
      } finally {
        await browser.close();
      }
    }
  });

  it('reconnects after the server restarts and shows the new state', async () => {
    const browser = await launchBrowser();
    let client = await LiveClient.connect(server.port);
    try {
      await client.waitForMessage((m) => m.type === 'state');
      await loadText(server.port, client, 'Before', 'Text before the restart');
      const page = await browser.context.newPage();
      await page.goto(`${server.url}/display`);
      await page.waitForFunction(() => document.querySelector('.text-holder')?.textContent === 'Text before the restart');
      client.close();

      const { port, dataDir } = server;
      await server.stop({ keepData: true });
      server = await startServer({ port, dataDir, removeDataOnStop: true });
      client = await LiveClient.connect(server.port);
      await client.waitForMessage((m) => m.type === 'state');
      client.send('font.size', { size: 70 });
      await client.waitForState((s) => s.fontSize === 70);
      // The page's retries (1 s, then 2 s, ...) reach the new server.
      await waitFor(
        () => page.evaluate(() => getComputedStyle(document.querySelector('.display')).fontSize === '70px'),
        { timeout: 10000, message: 'the page to show the new font size' },
      );
    } finally {
      client.close();
      await browser.close();
    }
  });
});
