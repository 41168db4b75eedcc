import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { LiveConnection, liveUrl } from './live.js';

/** A socket double that records what is sent and lets the test fire its events. */
class FakeSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
  }
  send(text) {
    this.sent.push(text);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  close() {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
  message(data) {
    this.onmessage?.({ data });
  }
}

function newConnection() {
  /** @type {FakeSocket[]} */
  const sockets = [];
  const connection = new LiveConnection({
    createSocket: (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
    getLocation: () => ({ protocol: 'http:', host: '127.0.0.1:8080' }),
  });
  return { connection, sockets };
}

describe('liveUrl', () => {
  it('uses wss for https pages and keeps host and port', () => {
    expect(liveUrl({ protocol: 'https:', host: 'tavrin.local:8443' })).toBe('wss://tavrin.local:8443/ws');
    expect(liveUrl({ protocol: 'http:', host: 'tavrin.local' })).toBe('ws://tavrin.local/ws');
  });
});

describe('LiveConnection reconnection', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits 1, 2, 4, 8 and then 10 s between failed attempts, and an open restores 1 s', () => {
    const { connection, sockets } = newConnection();
    const states = [];
    connection.on('_connected', (value) => states.push(value));
    connection.connect();
    expect(sockets).toHaveLength(1);

    const waits = [];
    for (let attempt = 0; attempt < 7; attempt++) {
      sockets.at(-1).close();
      const before = sockets.length;
      let waited = 0;
      while (sockets.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
        if (waited > 20000) throw new Error('no retry');
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 10000, 10000, 10000]);

    sockets.at(-1).open();
    expect(connection.connected).toBe(true);
    sockets.at(-1).close();
    vi.advanceTimersByTime(999);
    const count = sockets.length;
    vi.advanceTimersByTime(1);
    expect(sockets.length).toBe(count + 1);
    expect(states.slice(-2)).toEqual([true, false]);
  });

  it('drops messages while the socket is not open and does not send them later', () => {
    const { connection, sockets } = newConnection();
    connection.connect();
    connection.send('scroll.toggle');
    sockets[0].open();
    connection.send('scroll.speed', { speed: 5 });
    connection.send('mirror.toggle');
    expect(sockets[0].sent).toEqual(['{"type":"scroll.speed","data":{"speed":5}}', '{"type":"mirror.toggle"}']);
    sockets[0].close();
    connection.send('scroll.stop');
    vi.advanceTimersByTime(1000);
    sockets[1].open();
    expect(sockets[1].sent).toEqual([]);
  });
});

describe('LiveConnection messages', () => {
  it('delivers data to the listeners of the type in order; off removes exactly one', () => {
    const { connection, sockets } = newConnection();
    connection.connect();
    sockets[0].open();
    const calls = [];
    const first = (data) => calls.push(['first', data]);
    const offFirst = connection.on('state', first);
    connection.on('state', (data) => calls.push(['second', data]));
    connection.on('state', first); // the same function twice: two entries
    sockets[0].message('{"type":"state","data":{"speed":4}}');
    expect(calls.map((c) => c[0])).toEqual(['first', 'second', 'first']);
    offFirst();
    offFirst(); // a second call is a no-op
    calls.length = 0;
    sockets[0].message('{"type":"scroll.back"}');
    sockets[0].message('{"type":"state","data":1}');
    expect(calls).toEqual([
      ['second', 1],
      ['first', 1],
    ]);
  });

  it('logs "ws parse error:" for bad JSON and a failing listener, and stops that message there', () => {
    const { connection, sockets } = newConnection();
    connection.connect();
    sockets[0].open();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen = [];
    connection.on('x', () => {
      throw new Error('boom');
    });
    connection.on('x', () => seen.push('after'));
    sockets[0].message('{not json');
    sockets[0].message('{"type":"x"}');
    expect(errors).toHaveBeenCalledTimes(2);
    expect(errors.mock.calls.every((c) => c[0] === 'ws parse error:')).toBe(true);
    expect(seen).toEqual([]);
    expect(connection.connected).toBe(true);
    errors.mockRestore();
  });
});
