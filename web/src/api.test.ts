import { api, TOKEN_KEY } from './api'
import { fakeDaemon, stubPageLoads, type Reply } from './test/fakeDaemon'

describe('api client', () => {
  test.each([
    { name: 'GET with a stored token', token: 'tok-1', call: () => api.get('/api/me'), request: 'GET /api/me', auth: 'Bearer tok-1' },
    { name: 'POST of an empty object', token: null, call: () => api.post('/api/auth/session', {}), request: 'POST /api/auth/session {}', auth: undefined },
    { name: 'PUT of a body', token: 't', call: () => api.put('/api/folders/f1/destination', { dest_source: 'Vol 1', dest_path: '' }), request: 'PUT /api/folders/f1/destination {"dest_source":"Vol 1","dest_path":""}', auth: 'Bearer t' },
    { name: 'DELETE without a body', token: 't', call: () => api.delete('/api/folders/f1'), request: 'DELETE /api/folders/f1', auth: 'Bearer t' },
    { name: 'an empty stored token is not sent', token: '', call: () => api.get('/api/version'), request: 'GET /api/version', auth: undefined },
  ])('$name', async ({ token, call, request, auth }) => {
    if (token !== null) localStorage.setItem(TOKEN_KEY, token)
    const daemon = fakeDaemon({ [request.split(' ').slice(0, 2).join(' ')]: { json: { ok: true } } })

    await expect(call()).resolves.toEqual({ ok: true })

    expect(daemon.requests).toEqual([request])
    expect(daemon.headers[0]['Content-Type']).toBe('application/json')
    expect(daemon.headers[0].Authorization).toBe(auth)
  })

  const indexPage = '<!doctype html><html><body><div id="root"></div></body></html>'
  const parserMessage = (() => {
    try {
      JSON.parse(indexPage)
    } catch (err) {
      return (err as Error).message
    }
  })()

  test.each<{ name: string; reply: Reply; resolves?: unknown; rejects?: string }>([
    { name: 'a JSON reply resolves to the parsed value', reply: { json: { version: '1.4.0' } }, resolves: { version: '1.4.0' } },
    { name: 'an empty reply resolves to an empty object', reply: { status: 200 }, resolves: {} },
    { name: 'an empty 204 resolves to an empty object', reply: { status: 204 }, resolves: {} },
    { name: 'a page instead of JSON fails with the parser message', reply: { text: indexPage }, rejects: parserMessage },
    { name: 'a non-JSON failure also fails with the parser message', reply: { status: 500, text: indexPage }, rejects: parserMessage },
    { name: "a failure carries the reply's error", reply: { status: 403, json: { error: 'no Corvane account is connected' } }, rejects: 'no Corvane account is connected' },
    { name: 'a failure without error text names the status', reply: { status: 502 }, rejects: 'Request failed: 502' },
    { name: 'an empty error text counts as none', reply: { status: 400, json: { error: '' } }, rejects: 'Request failed: 400' },
    { name: 'status 300 is outside the success range', reply: { status: 300 }, rejects: 'Request failed: 300' },
  ])('$name', async ({ reply, resolves, rejects }) => {
    localStorage.setItem(TOKEN_KEY, 'kept')
    const pageLoad = stubPageLoads()
    fakeDaemon({ 'GET /api/x': reply })

    const result = api.get('/api/x')
    if (rejects !== undefined) await expect(result).rejects.toThrow(rejects)
    else await expect(result).resolves.toEqual(resolves)

    // Only a 401 signs the page out.
    expect(localStorage.getItem(TOKEN_KEY)).toBe('kept')
    expect(pageLoad).not.toHaveBeenCalled()
  })

  test.each([
    { name: 'with an error body', reply: { status: 401, json: { error: 'invalid token' } } },
    { name: 'with an empty body', reply: { status: 401 } },
    { name: 'with a non-JSON body', reply: { status: 401, text: 'nope' } },
  ])('401 $name forgets the token and reloads the app at /', async ({ reply }) => {
    localStorage.setItem(TOKEN_KEY, 'stale')
    const pageLoad = stubPageLoads()
    fakeDaemon({ 'POST /api/auth/logout': reply })

    await expect(api.post('/api/auth/logout', {})).rejects.toThrow(/^Unauthorized$/)

    expect(localStorage.getItem(TOKEN_KEY)).toBeNull()
    expect(pageLoad).toHaveBeenCalledExactlyOnceWith('/')
  })
})
