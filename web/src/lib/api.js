// REST requests to the server's /api routes on the page's own origin.

/**
 * Sends one REST request and gives the reply's parsed JSON, or null for 204.
 * A reply outside 2xx fails with its "error" text, or "Request failed" when it has none.
 * A body that is not JSON fails with the parse error; a network failure with the browser's.
 * @param {string} method
 * @param {string} path the path under "/api", such as "/texts/3"
 * @param {any} [body] encoded as JSON when given
 */
export async function apiRequest(method, path, body) {
  /** @type {RequestInit} */
  const init = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const response = await fetch('/api' + path, init);
  if (response.status === 204) return null;
  const value = await response.json();
  if (!response.ok) {
    const message = value && typeof value.error === 'string' && value.error !== '' ? value.error : 'Request failed';
    throw new Error(message);
  }
  return value;
}

/** The call table: one function per REST operation of the client. */
export const api = {
  listTexts: () => apiRequest('GET', '/texts'),
  getText: (id) => apiRequest('GET', `/texts/${id}`),
  createText: (title, content) => apiRequest('POST', '/texts', { title, content }),
  updateText: (id, title, content) => apiRequest('PUT', `/texts/${id}`, { title, content }),
  deleteText: (id) => apiRequest('DELETE', `/texts/${id}`),
  getConfig: () => apiRequest('GET', '/config'),
  updateConfig: (settings) => apiRequest('PUT', '/config', settings),
  wifiStatus: () => apiRequest('GET', '/wifi/status'),
  wifiCreateAP: (ssid, password) => apiRequest('POST', '/wifi/ap', { ssid, password }),
  displayModes: () => apiRequest('GET', '/display/modes'),
  setResolution: (resolution, refresh) => apiRequest('POST', '/display/resolution', { resolution, refresh }),
  voiceStatus: () => apiRequest('GET', '/voice/status'),
  voiceToggle: (enabled) => apiRequest('PUT', '/voice/toggle', { enabled }),
  voiceDevices: () => apiRequest('GET', '/voice/devices'),
  voiceSetDevice: (deviceName) => apiRequest('PUT', '/voice/device', { device_name: deviceName }),
  voiceSetLanguage: (language, model) => apiRequest('PUT', '/voice/language', { language, model }),
  voiceModels: () => apiRequest('GET', '/voice/models'),
  voiceDownloadModel: (name) => apiRequest('POST', '/voice/models/download', { name }),
  voiceCancelDownload: (name) => apiRequest('POST', '/voice/models/cancel', { name }),
  voiceDeleteModel: (name) => apiRequest('DELETE', `/voice/models/${encodeURIComponent(name)}`),
  restart: () => apiRequest('POST', '/restart'),
  shutdown: () => apiRequest('POST', '/shutdown'),
  networkInfo: () => apiRequest('GET', '/network/info'),
};
