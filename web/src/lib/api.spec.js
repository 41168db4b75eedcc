import { describe, it, expect, vi, afterEach } from 'vitest';
import { apiRequest, api } from './api.js';

function reply(status, body) {
  return {
    status,
    ok: status >= 200 && status < 300,
    json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
  };
}

afterEach(() => vi.unstubAllGlobals());

describe('apiRequest', () => {
  it('sends JSON with the content type on every request', async () => {
    const fetchMock = vi.fn(async () => reply(200, { id: 3 }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(api.createText('T', 'C')).resolves.toEqual({ id: 3 });
    await api.listTexts();
    expect(fetchMock.mock.calls[0]).toEqual([
      '/api/texts',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"title":"T","content":"C"}' },
    ]);
    expect(fetchMock.mock.calls[1]).toEqual(['/api/texts', { method: 'GET', headers: { 'Content-Type': 'application/json' } }]);
  });

  it.each([
    ['204 resolves to null without reading the body', reply(204, '<not json'), { value: null }],
    ['404 with an error text', reply(404, { error: 'text not found' }), { error: 'text not found' }],
    ['500 without an error text', reply(500, { status: 'bad' }), { error: 'Request failed' }],
    ['400 with an empty error text', reply(400, { error: '' }), { error: 'Request failed' }],
    ['a page instead of JSON', reply(200, '<!doctype html>'), { parse: true }],
  ])('%s', async (_name, response, expected) => {
    vi.stubGlobal('fetch', vi.fn(async () => response));
    const call = apiRequest('DELETE', '/texts/1');
    if ('value' in expected) await expect(call).resolves.toBe(expected.value);
    else if (expected.parse) await expect(call).rejects.toBeInstanceOf(SyntaxError);
    else await expect(call).rejects.toThrow(new Error(expected.error));
  });

  it('builds the paths and bodies of the call table', async () => {
    const fetchMock = vi.fn(async () => reply(200, {}));
    vi.stubGlobal('fetch', fetchMock);
    await api.updateText(7, 'a', 'b');
    await api.voiceSetDevice('USB Mic');
    await api.voiceDeleteModel('vosk-model-small-ru-0.22');
    await api.setResolution('1920x1080', 60);
    await api.networkInfo();
    const calls = fetchMock.mock.calls.map(([path, init]) => [init.method, path, init.body]);
    expect(calls).toEqual([
      ['PUT', '/api/texts/7', '{"title":"a","content":"b"}'],
      ['PUT', '/api/voice/device', '{"device_name":"USB Mic"}'],
      ['DELETE', '/api/voice/models/vosk-model-small-ru-0.22', undefined],
      ['POST', '/api/display/resolution', '{"resolution":"1920x1080","refresh":60}'],
      ['GET', '/api/network/info', undefined],
    ]);
  });
});
