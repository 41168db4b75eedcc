// Small rules of the control panel frame.

/** Local storage key of the theme chosen in this browser. */
export const THEME_STORAGE_KEY = 'tavrin-theme';

/**
 * The address the QR code encodes: "http://" and the appliance's host name, with the
 * page's port when the page was not loaded on its scheme's default port. A server that
 * fell back to port 8080 would otherwise be unreachable through the code.
 * @param {string} hostname
 * @param {{ port?: string }} [location] the page's location
 */
export function qrAddress(hostname, location) {
  const port = location?.port ?? '';
  return port ? `http://${hostname}:${port}` : `http://${hostname}`;
}

/**
 * Options of the QR code of the appliance's address: 256 pixels, a margin of one
 * module, modules in the theme's text colour on a fully transparent ground.
 * @param {boolean} dark
 */
export function qrOptions(dark) {
  return {
    width: 256,
    margin: 1,
    color: { dark: dark ? '#f0f0f0' : '#111111', light: '#00000000' },
  };
}

/**
 * Applies a theme to the page and remembers it for this browser.
 * @param {boolean} dark
 */
export function storeTheme(dark) {
  const root = document.documentElement;
  if (dark) root.setAttribute('data-theme', 'dark');
  else root.removeAttribute('data-theme');
  try {
    localStorage.setItem(THEME_STORAGE_KEY, dark ? 'dark' : 'light');
  } catch {
    // A browser that refuses storage keeps the theme for this page load only.
  }
}
