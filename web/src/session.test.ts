import { TOKEN_KEY } from './api'
import { useSession } from './session'
import { fakeDaemon, stubPageLoads, type Route } from './test/fakeDaemon'

const STATUS = 'GET /api/auth/status'
const ME = 'GET /api/me'
const MINT = 'POST /api/auth/session'

const signedIn = { json: { signed_in: true, sign_in_url: 'http://127.0.0.1:9/signin', email: 'ann@example.org', name: 'Ann' } }
const signedOut = { json: { signed_in: false, sign_in_url: 'http://127.0.0.1:9/signin' } }
const profile = { user_id: 'u-1', email: 'ann@example.org', name: 'Ann' }
const minted = { json: { token: 'fresh', email: 'ann@example.org', name: 'Ann' } }

describe('refresh', () => {
  test.each<{
    name: string
    token: string | null
    routes: Record<string, Route>
    requests: string[]
    after: { signedIn: boolean | null; user: object | null; token: string | null; reloaded?: boolean }
  }>([
    {
      name: 'signed out: the stored token is forgotten',
      token: 'old',
      routes: { [STATUS]: signedOut },
      requests: [STATUS],
      after: { signedIn: false, user: null, token: null },
    },
    {
      name: 'stored token valid: the profile is read and no token minted',
      token: 'good',
      routes: { [STATUS]: signedIn, [ME]: { json: profile } },
      requests: [STATUS, ME],
      after: { signedIn: true, user: profile, token: 'good' },
    },
    {
      name: 'stale token: the rejected profile read leads to a new token',
      token: 'stale',
      routes: { [STATUS]: signedIn, [ME]: { status: 401, json: { error: 'invalid token' } }, [MINT]: minted },
      requests: [STATUS, ME, `${MINT} {}`],
      after: { signedIn: true, user: { email: 'ann@example.org', name: 'Ann' }, token: 'fresh', reloaded: true },
    },
    {
      name: 'no token: one is minted straight away',
      token: null,
      routes: { [STATUS]: signedIn, [MINT]: minted },
      requests: [STATUS, `${MINT} {}`],
      after: { signedIn: true, user: { email: 'ann@example.org', name: 'Ann' }, token: 'fresh' },
    },
    {
      name: 'mint failure: the state becomes unknown',
      token: null,
      routes: { [STATUS]: signedIn, [MINT]: { status: 403, json: { error: 'no Corvane account is connected' } } },
      requests: [STATUS, `${MINT} {}`],
      after: { signedIn: null, user: null, token: null },
    },
    {
      name: 'status failure: the state becomes unknown and the token stays',
      token: 'kept',
      routes: { [STATUS]: new TypeError('Failed to fetch') },
      requests: [STATUS],
      after: { signedIn: null, user: null, token: 'kept' },
    },
    {
      name: 'status answered with a page: the state becomes unknown',
      token: null,
      routes: { [STATUS]: { text: '<!doctype html>' } },
      requests: [STATUS],
      after: { signedIn: null, user: null, token: null },
    },
  ])('$name', async ({ token, routes, requests, after }) => {
    if (token !== null) localStorage.setItem(TOKEN_KEY, token)
    const pageLoad = stubPageLoads()
    const daemon = fakeDaemon(routes)

    await useSession.getState().refresh()

    const state = useSession.getState()
    expect(daemon.requests).toEqual(requests)
    expect({ signedIn: state.signedIn, user: state.user, loading: state.loading }).toEqual({
      signedIn: after.signedIn,
      user: after.user,
      loading: false,
    })
    expect(localStorage.getItem(TOKEN_KEY)).toBe(after.token)
    expect(pageLoad.mock.calls).toEqual(after.reloaded ? [['/']] : [])
  })
})

describe('logout', () => {
  test.each([
    { name: 'accepted', reply: { json: { ok: true } } },
    { name: 'refused by the daemon', reply: { status: 500, json: { error: 'could not sign out: disk full' } } },
    { name: 'unreachable daemon', reply: new TypeError('Failed to fetch') },
  ])('signs out locally whatever the daemon says: $name', async ({ reply }) => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    useSession.setState({ user: profile, signedIn: true, loading: false })
    const daemon = fakeDaemon({ 'POST /api/auth/logout': reply })

    await useSession.getState().logout()

    expect(daemon.requests).toEqual(['POST /api/auth/logout {}'])
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull()
    expect(useSession.getState()).toMatchObject({ user: null, signedIn: false })
  })
})
