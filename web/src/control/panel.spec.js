import { describe, expect, it } from 'vitest';
import { qrAddress } from './panel.js';

describe('qrAddress', () => {
  it.each([
    ['tavrin.local', { port: '' }, 'http://tavrin.local'],
    ['tavrin.local', { port: '8080' }, 'http://tavrin.local:8080'],
    ['stage', undefined, 'http://stage'],
  ])('%s with %j encodes %s', (hostname, location, address) => {
    expect(qrAddress(hostname, location)).toBe(address);
  });
});
