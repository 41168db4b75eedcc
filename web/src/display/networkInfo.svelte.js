// What the display page's network overlay shows: the interfaces with their addresses,
// reloaded every few seconds, and the QR code of the appliance's host name.
import QRCode from 'qrcode';
import { api } from '../lib/api.js';
import { qrAddress, QR_OPTIONS } from './displayLogic.js';

const NETWORK_REFRESH = 5000;

export class NetworkInfo {
  /** @type {{name: string, ips: string[]}[]} */
  interfaces = $state([]);
  /** @type {string|null} */
  qrImage = $state(null);
  #lastHostname = '';

  /**
   * Loads the interfaces now and then every few seconds.
   * @returns {() => void} stops the reloading
   */
  start() {
    this.#refresh();
    const timer = setInterval(() => this.#refresh(), NETWORK_REFRESH);
    return () => clearInterval(timer);
  }

  async #refresh() {
    try {
      const list = await api.networkInfo();
      if (Array.isArray(list)) this.interfaces = list;
    } catch {
      // The previous list stays; the next attempt comes with the next refresh.
    }
  }

  /**
   * Renders the QR code again when the state names another host.
   * @param {string} hostname
   */
  showHost(hostname) {
    if (!hostname || hostname === this.#lastHostname) return;
    this.#lastHostname = hostname;
    QRCode.toDataURL(qrAddress(hostname, window.location), QR_OPTIONS)
      .then((url) => {
        this.qrImage = url;
      })
      .catch(() => {
        // A failed rendering keeps the previous image.
      });
  }
}
