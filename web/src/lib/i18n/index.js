// Client texts and the choice of locale. Importing this module registers both
// dictionaries and initialises svelte-i18n; it runs once, when the client script starts.
import { addMessages, init, locale, _, isLoading } from 'svelte-i18n';
import en from './en.js';
import ru from './ru.js';

/** Local storage key under which the chosen locale code is kept. */
export const LOCALE_STORAGE_KEY = 'tavrin-locale';

export const FALLBACK_LOCALE = 'en';

/**
 * Works out the locale a page load starts with.
 * A non-empty stored code wins whatever it holds; otherwise the browser's language
 * (its primary setting, else the first preferred one) decides: "en…" gives English,
 * everything else, also no language at all, gives Russian.
 * @param {string|null|undefined} stored value of the storage key
 * @param {string|null|undefined} language navigator.language
 * @param {readonly string[]|null|undefined} languages navigator.languages
 * @returns {string}
 */
export function chooseInitialLocale(stored, language, languages) {
  if (stored) return stored;
  const browser = language || (languages && languages.length > 0 ? languages[0] : '');
  if (browser && browser.startsWith('en')) return 'en';
  return 'ru';
}

/** Reads the stored locale code; a storage that cannot be read counts as empty. */
function readStoredLocale() {
  try {
    return globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Stores the chosen locale code for the next page load. */
export function storeLocale(code) {
  try {
    globalThis.localStorage?.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // A browser that refuses storage simply starts from its own language next time.
  }
}

addMessages('en', en);
addMessages('ru', ru);

const nav = globalThis.navigator;
init({
  fallbackLocale: FALLBACK_LOCALE,
  initialLocale: chooseInitialLocale(readStoredLocale(), nav?.language, nav?.languages),
});

export { locale, _, isLoading, en, ru };
