import { screen, waitFor } from '@testing-library/react'
import { TOKEN_KEY } from './api'
import { peekEarly } from './early'
import { fakeDaemon, type Route } from './test/fakeDaemon'
import { renderApp } from './test/renderApp'

const signedIn = { json: { signed_in: true, sign_in_url: 'http://127.0.0.1:9/signin' } }
const signedOut = { json: { signed_in: false, sign_in_url: 'http://127.0.0.1:9/signin' } }

const daemonSignedInAs = (me: object, lists: { folders?: Route; backups?: Route } = {}): Record<string, Route> => ({
  'GET /api/auth/status': signedIn,
  'GET /api/me': { json: me },
  'GET /api/version': { json: { version: '2.1.0', app_dir: '/opt/CorvaneAutoBackup' } },
  'GET /api/folders': lists.folders ?? { json: { folders: [] } },
  'GET /api/wan/backups': lists.backups ?? { json: { backups: [] } },
})

/** The value shown on the overview tile with this label. */
const tile = (label: string) => screen.getByText(label).nextElementSibling?.textContent

describe('routes', () => {
  test.each<{
    name: string
    path: string
    daemon: Record<string, Route>
    lands: string
    texts: (string | RegExp)[]
    tiles?: Record<string, string>
    absent?: string[]
  }>([
    {
      name: 'a guarded screen without sign-in ends on the sign-in screen',
      path: '/folders',
      daemon: { 'GET /api/auth/status': signedOut },
      lands: '/connect',
      texts: ['Sign in to Corvane'],
    },
    {
      name: 'the welcome screens open without sign-in',
      path: '/welcome',
      daemon: { 'GET /api/auth/status': signedOut },
      lands: '/welcome',
      texts: ['Meet Corvane Auto Backup'],
    },
    {
      name: 'a user without name or e-mail, and no backups',
      path: '/',
      daemon: daemonSignedInAs({ user_id: 'u-1' }),
      lands: '/',
      texts: ['No backups yet', 'Hi, Corvane Auto Backup', '?', 'Signed in'],
      tiles: { 'Synced folders': '0', 'Signed in as': '—', Version: 'v2.1.0' },
    },
    {
      name: 'LAN folders and Internet backups are listed together',
      path: '/',
      daemon: daemonSignedInAs(
        { user_id: 'u-1', email: 'ann@example.org', name: 'Ann' },
        {
          folders: { json: { folders: [
            { id: 'f1', label: 'Photos', dest_source: 'Vol1', dest_path: 'Backups/Photos' },
            { id: 'f2', label: 'Music', dest_source: 'Vol2', dest_path: '' },
            { id: 'f3', label: 'Notes' },
          ] } },
          backups: { json: { backups: [{ id: 'b1', source_path: '/home/ann/Docs', server_name: '' }] } },
        },
      ),
      lands: '/',
      texts: ['Hi, Ann', 'Photos', '→ Vol1/Backups/Photos', '→ Vol2', '→ No destination set', '/home/ann/Docs', '→ Corvane Server'],
      tiles: { 'Synced folders': '3', 'Signed in as': 'ann@example.org' },
    },
    {
      name: 'a failed list shows its error and leaves the other one standing',
      path: '/',
      daemon: daemonSignedInAs(
        { name: 'Ann' },
        {
          folders: { status: 500, json: { error: 'failed to load folders: permission denied' } },
          backups: { json: { backups: [{ id: 'b1', source_path: 'C:\\Work', server_name: 'Archive' }] } },
        },
      ),
      lands: '/',
      texts: ['Backup via LAN: failed to load folders: permission denied', 'C:\\Work', '→ Archive', 'Internet'],
      tiles: { 'Synced folders': '—' },
      absent: ['No backups yet'],
    },
    {
      name: 'failed lists are not mistaken for no backups',
      path: '/',
      daemon: daemonSignedInAs(
        { name: 'Ann' },
        {
          folders: new TypeError('Failed to fetch'),
          // What the daemon answers on a route it does not have: its index page.
          backups: { text: '<!doctype html>' },
        },
      ),
      lands: '/',
      texts: ['Backup via LAN: Failed to fetch', /^Backup via Internet: .*JSON/],
      tiles: { 'Synced folders': '—' },
      absent: ['No backups yet'],
    },
  ])('$name', async ({ path, daemon, lands, texts, tiles = {}, absent = [] }) => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    const requests = fakeDaemon(daemon).requests

    renderApp(path)

    await waitFor(() => {
      for (const text of texts) expect(screen.getAllByText(text)[0]).toBeVisible()
      for (const [label, value] of Object.entries(tiles)) expect(tile(label)).toBe(value)
    })
    expect(screen.getByTestId('path')).toHaveTextContent(lands)
    for (const text of absent) expect(screen.queryByText(text)).toBeNull()
    // The profile that the session read is not read again.
    expect(requests.filter((r) => r === 'GET /api/me').length).toBeLessThanOrEqual(1)
  })

  test('a signed-in page load sends its reads together, and each once', async () => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    let answer = () => {}
    const status = new Promise((resolve) => (answer = () => resolve(null)))
    const daemon = fakeDaemon({
      ...daemonSignedInAs({ user_id: 'u-1', name: 'Ann' }, { folders: { json: { folders: [{ id: 'f1', label: 'Photos' }] } } }),
      'GET /api/auth/status': { ...signedIn, until: status },
    })

    renderApp('/')
    // Before the daemon has even said whether it is signed in.
    await waitFor(() =>
      expect([...daemon.requests].sort()).toEqual(
        ['GET /api/auth/status', 'GET /api/folders', 'GET /api/me', 'GET /api/version', 'GET /api/wan/backups'],
      ),
    )
    answer()
    await waitFor(() => expect(screen.getByText('Photos')).toBeVisible())
    expect(screen.getByText('Hi, Ann')).toBeVisible()
    for (const read of ['GET /api/auth/status', 'GET /api/me', 'GET /api/folders', 'GET /api/wan/backups']) {
      expect(daemon.requests.filter((r) => r === read)).toHaveLength(1)
    }
  })

  test.each([
    { path: '/', heading: 'Hi, Ann', reads: ['/api/version', '/api/folders', '/api/wan/backups'] },
    { path: '/folders', heading: 'Backup via LAN', reads: ['/api/version', '/api/folders', '/api/connections'] },
  ])('$path: reads already in when the screen opens are in its first render, and not read again', async ({ path, heading, reads }) => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    let answer = () => {}
    const status = new Promise((resolve) => (answer = () => resolve(null)))
    const daemon = fakeDaemon({
      ...daemonSignedInAs({ user_id: 'u-1', name: 'Ann' }, { folders: { json: { folders: [{ id: 'f1', label: 'Photos' }] } } }),
      'GET /api/connections': { json: { servers: [] } },
      'GET /api/auth/status': { ...signedIn, until: status },
    })

    renderApp(path)
    // Every read but the held status is back before the screen can open.
    await waitFor(() => expect(reads.filter((url) => peekEarly(url) === undefined)).toEqual([]))
    const placeholders: Element[] = []
    const watch = new MutationObserver(() => placeholders.push(...document.querySelectorAll('[aria-busy="true"]')))
    watch.observe(document.body, { childList: true, subtree: true, attributes: true })
    answer()
    await waitFor(() => expect(screen.getByText('Photos')).toBeVisible())
    watch.disconnect()
    expect(screen.getAllByText(heading)[0]).toBeVisible()
    expect(placeholders).toEqual([])
    for (const read of ['GET /api/folders', 'GET /api/version', 'GET /api/connections', 'GET /api/wan/backups']) {
      expect(daemon.requests.filter((r) => r === read).length).toBeLessThanOrEqual(1)
    }
  })

  test('an unknown path renders nothing', async () => {
    fakeDaemon({ 'GET /api/auth/status': signedIn, 'POST /api/auth/session': { json: { token: 't' } } })
    renderApp('/no/such/screen')
    await waitFor(() => expect(localStorage.getItem(TOKEN_KEY)).toBe('t'))
    expect(document.body).toHaveTextContent(/^\/no\/such\/screen$/)
  })
})
