// Start of the client script: the dictionaries and the locale first, then the live
// connection with the stores and their listeners, then the root component. The font
// faces of the page shell come with the client's style sheet.
import './fonts.css';
import './lib/i18n/index.js';
import { liveConnection } from './lib/live.js';
import './lib/stores.js';
import { mount } from 'svelte';
import App from './App.svelte';

liveConnection.connect();

const app = mount(App, { target: /** @type {HTMLElement} */ (document.getElementById('app')) });

export default app;
