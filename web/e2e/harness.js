// Shared helpers of the browser end-to-end suite: start and stop the real server,
// launch Debian's Chromium through playwright-core, and a raw WebSocket client that
// injects live messages and records the frames the server sends.
//
// Every helper talks only to 127.0.0.1 and ends by itself (all waits have time-outs).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** Path of the built program, from TAVRIN_BINARY; empty when it is not set or missing. */
export function binaryPath() {
  const path = process.env.TAVRIN_BINARY ?? '';
  return path && existsSync(path) ? path : '';
}

/** Why the suite cannot run, or false when it can (for node:test's skip option). */
export function skipReason() {
  if (!binaryPath()) return 'TAVRIN_BINARY does not name a built program';
  if (!existsSync(CHROMIUM_PATH)) return `${CHROMIUM_PATH} is missing`;
  return false;
}

/** Waits the given number of milliseconds. */
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * Polls a condition until it holds or the time is up.
 * @template T
 * @param {() => T | Promise<T>} condition returns a truthy value when done
 * @param {{timeout?: number, interval?: number, message?: string, accept?: (value: any) => boolean}} [options]
 *   accept decides which results end the wait (any truthy one by default)
 * @returns {Promise<T>}
 */
export async function waitFor(condition, { timeout = 5000, interval = 25, message = 'condition', accept = Boolean } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (accept(last)) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message} (last: ${String(last)})`);
    await sleep(interval);
  }
}

/**
 * Waits until a page has done what it was due to do so far: its own timers due within
 * `ms` milliseconds have run (the sliders' pause is 60 ms, so 100 covers it) and one more
 * round trip to the page has come back. Chromium reports the frames and requests a page
 * sends, and the frames it receives, before it answers a later call, so afterwards the
 * recorders hold everything of that time. This is for proving that something did not
 * happen where no later event would show it.
 * @param {import('playwright-core').Page} page
 * @param {number} [ms]
 */
export function settle(page, ms = 0) {
  return page.evaluate((delay) => new Promise((resolve) => setTimeout(resolve, delay)), ms);
}

/**
 * Waits until a page has drawn `count` more animation frames, so that every mover that
 * runs on frames has had its turn.
 * @param {import('playwright-core').Page} page
 */
export function nextFrames(page, count = 2) {
  return page.evaluate(
    (left) =>
      new Promise((resolve) => {
        const frame = () => (--left <= 0 ? resolve(undefined) : requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }),
    count,
  );
}

/** Finds a free TCP port on 127.0.0.1. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (server.address());
      server.close(() => resolve(port));
    });
  });
}

/**
 * Sends one HTTP request to the server and gives status and parsed JSON body (or the raw text).
 * @param {number} port
 * @param {string} method
 * @param {string} path
 * @param {any} [body]
 */
export function httpRequest(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const request = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        headers: payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {},
        timeout: 5000,
      },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = text ? JSON.parse(text) : null;
          } catch {
            json = undefined;
          }
          resolve({ status: response.statusCode, text, json });
        });
      },
    );
    request.on('timeout', () => request.destroy(new Error(`${method} ${path} timed out`)));
    request.on('error', reject);
    if (payload) request.write(payload);
    request.end();
  });
}

/**
 * Starts the real server on a free loopback port with a fresh data folder. A given port
 * and data folder are used instead (to restart a server in place); a given folder is kept
 * unless removeDataOnStop is set. stop({keepData: true}) leaves the folder for a restart.
 * @param {{extraArgs?: string[], port?: number, dataDir?: string, removeDataOnStop?: boolean}} [options]
 * @returns {Promise<{port: number, url: string, dataDir: string, process: import('node:child_process').ChildProcess, stderr: () => string, stop: (options?: {keepData?: boolean}) => Promise<void>}>}
 */
export async function startServer({ extraArgs = [], port: givenPort, dataDir: givenDataDir, removeDataOnStop } = {}) {
  const binary = binaryPath();
  if (!binary) throw new Error('TAVRIN_BINARY is not set to a built program');
  const dataDir = givenDataDir ?? mkdtempSync(join(tmpdir(), 'tavrin-e2e-data-'));
  const port = givenPort ?? (await freePort());
  const child = spawn(binary, ['-p', String(port), '--data', dataDir, ...extraArgs], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: dataDir },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk.toString('utf8');
  });
  let exited = false;
  const exitedPromise = new Promise((resolve) => child.on('exit', () => { exited = true; resolve(); }));

  const removeData = removeDataOnStop ?? !givenDataDir;
  const stop = async ({ keepData = false } = {}) => {
    if (!exited && child.pid) {
      try {
        process.kill(child.pid, 'SIGTERM');
      } catch {
        // Already gone.
      }
      const timer = sleep(7000).then(() => {
        if (!exited && child.pid) process.kill(child.pid, 'SIGKILL');
      });
      await Promise.race([exitedPromise, timer]);
      await exitedPromise;
    }
    if (removeData && !keepData) rmSync(dataDir, { recursive: true, force: true });
  };

  try {
    await waitFor(
      async () => {
        if (exited) throw new Error(`server exited early: ${stderr}`);
        const reply = await httpRequest(port, 'GET', '/api/texts');
        return reply.status === 200;
      },
      { timeout: 15000, interval: 50, message: 'the server to answer' },
    );
  } catch (error) {
    await stop();
    throw error;
  }
  return { port, url: `http://127.0.0.1:${port}`, dataDir, process: child, stderr: () => stderr, stop };
}

/**
 * Launches headless Chromium with a fresh profile; with hasTouch its pages take taps
 * (page.touchscreen).
 * @returns {Promise<{context: import('playwright-core').BrowserContext, close: () => Promise<void>}>}
 */
export async function launchBrowser({ viewport = { width: 1280, height: 720 }, locale = 'en-US', colorScheme = 'light', hasTouch = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    locale,
    colorScheme,
    hasTouch,
  });
  // Tests talk only to the loopback server: any request to another host fails at once
  // instead of waiting on name resolution (the page shell itself makes none).
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    (route) => route.abort('addressunreachable'),
  );
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

/**
 * The display page's scroll offset and how far it can scroll, read from the page.
 * @param {import('playwright-core').Page} page
 */
export function displayScroll(page) {
  return {
    scrollTop: () => page.evaluate(() => document.querySelector('.display-inner').scrollTop),
    maxScroll: () =>
      page.evaluate(() => {
        const box = document.querySelector('.display-inner');
        return box.scrollHeight - box.clientHeight;
      }),
  };
}

/**
 * Opens a page and records every live frame it sends and receives through the page's
 * WebSockets (by the browser's own protocol hooks, so nothing in the page changes).
 * Call before page.goto.
 * @param {import('playwright-core').Page} page
 */
export function recordPageFrames(page) {
  /** @type {{direction: 'sent'|'received', message: any, time: number}[]} */
  const frames = [];
  page.on('websocket', (socket) => {
    const record = (direction) => (event) => {
      const payload = typeof event.payload === 'string' ? event.payload : event.payload.toString('utf8');
      let message;
      try {
        message = JSON.parse(payload);
      } catch {
        message = payload;
      }
      frames.push({ direction, message, time: Date.now() });
    };
    socket.on('framesent', record('sent'));
    socket.on('framereceived', record('received'));
  });
  return {
    page,
    frames,
    /** The data of the last "state" the page received, or undefined. */
    lastState() {
      const states = frames.filter((f) => f.direction === 'received' && f.message?.type === 'state');
      return states.length ? states[states.length - 1].message.data : undefined;
    },
    /** Waits until the last "state" the page received satisfies the predicate; gives its data. */
    waitForState(predicate, { timeout = 5000, message = 'a matching state at the page' } = {}) {
      return waitFor(
        () => {
          const state = this.lastState();
          return state !== undefined && predicate(state) ? state : undefined;
        },
        { timeout, message },
      );
    },
    /** Messages the page sent, optionally only of one type. */
    sent(type) {
      return frames.filter((f) => f.direction === 'sent' && (!type || f.message?.type === type)).map((f) => f.message);
    },
    /** Messages the page received, optionally only of one type. */
    received(type) {
      return frames.filter((f) => f.direction === 'received' && (!type || f.message?.type === type)).map((f) => f.message);
    },
    /** Forgets every frame recorded so far. */
    clear() {
      frames.length = 0;
    },
  };
}

/**
 * A raw WebSocket client of the live channel (RFC 6455, text frames), for injecting
 * messages as another browser would and recording what the hub broadcasts.
 */
export class LiveClient {
  /** @param {import('node:net').Socket} socket */
  constructor(socket, head) {
    this.socket = socket;
    /** @type {any[]} every message received, parsed */
    this.messages = [];
    this.closed = false;
    this.buffer = Buffer.alloc(0);
    /** @type {Buffer[]} */
    this.fragments = [];
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('close', () => {
      this.closed = true;
    });
    socket.on('error', () => {
      this.closed = true;
    });
    if (head && head.length) this.onData(head);
  }

  /**
   * Connects to ws://127.0.0.1:port/ws.
   * @param {number} port
   * @returns {Promise<LiveClient>}
   */
  static connect(port) {
    return new Promise((resolve, reject) => {
      const key = randomBytes(16).toString('base64');
      const request = http.request({
        host: '127.0.0.1',
        port,
        path: '/ws',
        headers: {
          Connection: 'Upgrade',
          Upgrade: 'websocket',
          'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': key,
        },
        timeout: 5000,
      });
      request.on('upgrade', (_response, socket, head) => resolve(new LiveClient(socket, head)));
      request.on('response', (response) => reject(new Error(`upgrade refused with ${response.statusCode}`)));
      request.on('timeout', () => request.destroy(new Error('WebSocket upgrade timed out')));
      request.on('error', reject);
      request.end();
    });
  }

  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const first = this.buffer[0];
      const second = this.buffer[1];
      let length = second & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (second & 0x80) !== 0;
      const maskOffset = offset;
      if (masked) offset += 4;
      if (this.buffer.length < offset + length) return;
      let payload = this.buffer.subarray(offset, offset + length);
      if (masked) {
        const mask = this.buffer.subarray(maskOffset, maskOffset + 4);
        payload = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
      }
      this.buffer = this.buffer.subarray(offset + length);
      const fin = (first & 0x80) !== 0;
      const opcode = first & 0x0f;
      if (opcode === 0x9) {
        this.writeFrame(0xa, payload);
      } else if (opcode === 0x8) {
        this.closed = true;
        this.socket.end();
      } else if (opcode === 0x1 || opcode === 0x0) {
        this.fragments.push(Buffer.from(payload));
        if (fin) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          try {
            this.messages.push(JSON.parse(text));
          } catch {
            this.messages.push(text);
          }
        }
      }
    }
  }

  writeFrame(opcode, payload) {
    const mask = randomBytes(4);
    let header;
    if (payload.length < 126) {
      header = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
    } else if (payload.length < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 0x80 | 126;
      header.writeUInt16BE(payload.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 0x80 | 127;
      header.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    const body = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
    this.socket.write(Buffer.concat([header, mask, body]));
  }

  /** Sends raw text as one text frame (for malformed frames). */
  sendRaw(text) {
    this.writeFrame(0x1, Buffer.from(text, 'utf8'));
  }

  /**
   * Sends one live message; data left out gives no "data" key.
   * @param {string} type
   * @param {any} [data]
   */
  send(type, data) {
    this.sendRaw(JSON.stringify(data === undefined ? { type } : { type, data }));
  }

  /** Received messages, optionally only of one type. */
  received(type) {
    return this.messages.filter((m) => !type || m?.type === type);
  }

  /** The data of the last "state" message received, or undefined. */
  lastState() {
    const states = this.received('state');
    return states.length ? states[states.length - 1].data : undefined;
  }

  /**
   * Waits for a received message that matches.
   * @param {(message: any) => boolean} predicate
   */
  waitForMessage(predicate, { timeout = 5000, message = 'a live message' } = {}) {
    return waitFor(() => this.messages.find(predicate), { timeout, message });
  }

  /** Waits until the last "state" received satisfies the predicate; gives its data. */
  async waitForState(predicate, { timeout = 5000 } = {}) {
    return waitFor(
      () => {
        const state = this.lastState();
        return state !== undefined && predicate(state) ? state : undefined;
      },
      { timeout, message: 'a matching state' },
    );
  }

  /** Closes the connection. */
  close() {
    if (!this.closed) {
      try {
        this.writeFrame(0x8, Buffer.from([0x03, 0xe8]));
      } catch {
        // The socket may be gone already.
      }
    }
    this.socket.destroy();
    this.closed = true;
  }
}

/**
 * Stores a text through the REST interface and loads it over the live channel.
 * @param {number} port
 * @param {LiveClient} client
 * @param {string} title
 * @param {string} content
 * @returns {Promise<number>} the text's id
 */
export async function loadText(port, client, title, content) {
  const reply = await httpRequest(port, 'POST', '/api/texts', { title, content });
  if (reply.status !== 200 && reply.status !== 201) throw new Error(`create text failed: ${reply.status} ${reply.text}`);
  const id = reply.json.id;
  client.send('text.load', { id });
  await client.waitForState((s) => s.textId === id && s.textContent === content);
  return id;
}

/**
 * What most suites run against: the real server, a browser and one live client of
 * the server's channel. When a step fails, what was started already is stopped again
 * before the error is passed on.
 * @param {{ viewport?: { width: number, height: number } }} [options] the browser's window size
 * @returns {Promise<{ server: Awaited<ReturnType<typeof startServer>>, browser: Awaited<ReturnType<typeof launchBrowser>>, client: LiveClient }>}
 */
export async function startSession({ viewport } = {}) {
  const server = await startServer();
  /** @type {Awaited<ReturnType<typeof launchBrowser>> | undefined} */
  let browser;
  try {
    browser = await launchBrowser(viewport ? { viewport } : {});
    const client = await LiveClient.connect(server.port);
    return { server, browser, client };
  } catch (error) {
    await stopSession({ server, browser });
    throw error;
  }
}

/**
 * Stops the parts of a session that exist: the live client, the browser, the server.
 * @param {{ server?: { stop: () => Promise<void> }, browser?: { close: () => Promise<void> }, client?: LiveClient }} session
 */
export async function stopSession({ server, browser, client }) {
  client?.close();
  await browser?.close();
  await server?.stop();
}
