// The one live connection of a page load: a WebSocket to /ws on the page's own host
// that never gives up. Everything here runs on the page's single event thread.

/** First wait before a reconnection attempt, in milliseconds. */
export const INITIAL_RECONNECT_DELAY = 1000;
/** Longest wait between reconnection attempts, in milliseconds. */
export const MAX_RECONNECT_DELAY = 10000;

/**
 * Builds the live channel's address from the page's location: "wss:" for pages loaded
 * over https, else "ws:", then the page's host with its port and the path "/ws".
 * @param {{protocol: string, host: string}} location
 */
export function liveUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

/**
 * @typedef {(data: any) => void} Listener
 */

export class LiveConnection {
  /**
   * @param {object} [options]
   * @param {(url: string) => WebSocket} [options.createSocket] opens a socket (tests pass a fake)
   * @param {() => {protocol: string, host: string}} [options.getLocation] the page's location
   */
  constructor(options = {}) {
    /** @type {Map<string, {listener: Listener}[]>} registrations, in the order they were added */
    this.listeners = new Map();
    this.reconnectDelay = INITIAL_RECONNECT_DELAY;
    /** @type {WebSocket|null} */
    this.socket = null;
    this.connected = false;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url));
    this.getLocation = options.getLocation ?? (() => globalThis.location);
  }

  /**
   * Adds a listener for one message type.
   * @param {string} type
   * @param {Listener} listener
   * @returns {() => void} removes exactly this listener again
   */
  on(type, listener) {
    let list = this.listeners.get(type);
    if (!list) {
      list = [];
      this.listeners.set(type, list);
    }
    // Each registration is its own entry, so that removing one of two registrations of
    // the same function leaves the other in place.
    const entry = { listener };
    list.push(entry);
    return () => {
      const current = this.listeners.get(type);
      if (!current) return;
      const index = current.indexOf(entry);
      if (index >= 0) current.splice(index, 1);
    };
  }

  /**
   * Sends one message when the socket is open; otherwise drops it without notice.
   * A message without data is sent without a "data" key.
   * @param {string} type
   * @param {any} [data]
   */
  send(type, data) {
    const socket = this.socket;
    if (!socket || socket.readyState !== 1 /* OPEN */) return;
    const message = data === undefined ? { type } : { type, data };
    socket.send(JSON.stringify(message));
  }

  /**
   * Calls the listeners of a type in the order they were added.
   * @param {string} type
   * @param {any} [data]
   */
  emit(type, data) {
    const list = this.listeners.get(type);
    if (!list) return;
    // A listener that removes itself must not make the next one be skipped.
    for (const entry of list.slice()) entry.listener(data);
  }

  /** Opens a socket and installs its handlers; a close schedules the next attempt. */
  connect() {
    const socket = this.createSocket(liveUrl(this.getLocation()));
    this.socket = socket;
    socket.onopen = () => {
      this.connected = true;
      this.reconnectDelay = INITIAL_RECONNECT_DELAY;
      this.emit('_connected', true);
    };
    socket.onclose = () => {
      this.connected = false;
      this.emit('_connected', false);
      setTimeout(() => this.connect(), this.reconnectDelay);
      this.reconnectDelay = Math.min(this.reconnectDelay * 2, MAX_RECONNECT_DELAY);
    };
    socket.onerror = () => {
      // The close event that follows schedules the retry.
    };
    socket.onmessage = (event) => {
      try {
        const message = JSON.parse(event.data);
        this.emit(message.type, message.data);
      } catch (error) {
        console.error('ws parse error:', error);
      }
    };
  }
}

/** The page's live connection. The client's entry script opens it with connect(). */
export const liveConnection = new LiveConnection();
