import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { TOKEN_KEY, type WanBackup } from '../../api'
import { fakeDaemon, type Route } from '../../test/fakeDaemon'
import { renderApp } from '../../test/renderApp'

const BACKUPS = 'GET /api/wan/backups'
const SERVERS = 'GET /api/wan/servers'
const VOLUMES = 'GET /api/wan/volumes?device_id=dev-o'
const ROOT = 'GET /api/wan/browse?device_id=dev-o&source=Data%20Disk&path='
const CREATE = 'POST /api/wan/backups'

const ONLINE = { device_id: 'dev-n', name: 'North Vault', status: 'online', org: { id: 'org-1', name: 'Acme' } }
const OFFLINE = { device_id: 'dev-o', name: '', status: 'offline', org: { id: 'org-2', name: 'Beta Ltd' } }

function wanDaemon(routes: Record<string, Route> = {}) {
  return fakeDaemon({
    'GET /api/auth/status': { json: { signed_in: true } },
    'GET /api/me': { json: { user_id: 'u-1', email: 'ann@example.org', name: 'Ann' } },
    'GET /api/version': { json: { version: '2.1.0' } },
    [BACKUPS]: { json: { backups: [] } },
    [SERVERS]: { json: { servers: [ONLINE, OFFLINE] } },
    'GET /api/browse': { json: { path: '', dirs: [{ name: '/', path: '/' }] } },
    'GET /api/browse?path=%2F': { json: { path: '/', dirs: [{ name: 'home', path: '/home' }] } },
    [VOLUMES]: { json: { volumes: [{ name: 'Data Disk', path: '/mnt/data', shared: true }] } },
    [ROOT]: { json: { path: '', dirs: [{ name: 'pcs', path: 'pcs' }] } },
    ...routes,
  })
}

async function openScreen(routes?: Record<string, Route>) {
  localStorage.setItem(TOKEN_KEY, 'tok')
  const daemon = wanDaemon(routes)
  renderApp('/remote-backups')
  await screen.findByRole('heading', { level: 1, name: 'Backup via Internet' })
  await waitFor(() => expect(document.querySelector('[aria-busy="true"]')).toBeNull())
  return daemon
}

const dialog = () => screen.getByRole('dialog')
const card = (label: string) => screen.getByRole('region', { name: label })
const noticeShown = (text: string) => waitFor(() => expect(screen.getByText(text)).toBeVisible())

describe('Internet backup cards', () => {
  const backups: WanBackup[] = [
    { id: 'w1', source_path: '/home/ann/New', server_name: 'North Vault', peer_device_id: '', is_enabled: true },
    { id: 'w2', source_path: '/home/ann/Run', server_name: 'North Vault', peer_device_id: 'PEER', is_enabled: true },
    { id: 'w3', source_path: '/home/ann/Off', peer_device_id: 'PEER', is_enabled: false },
  ]

  test.each([
    ['/home/ann/New', 'Setting up…', 'North Vault'],
    ['/home/ann/Run', 'Active', 'North Vault'],
    ['/home/ann/Off', 'Paused', 'Corvane Server'],
  ])('%s: %s', async (path, badge, server) => {
    await openScreen({ [BACKUPS]: { json: { backups } } })
    const c = card(path)
    expect(within(c).getByText(badge)).toBeVisible()
    expect(within(c).getByText(server)).toBeVisible()
    expect(within(c).getByRole('button', { name: 'Remove' })).toHaveAttribute('title', 'Remove')
  })

  test.each<[string, Route]>([
    ['an empty list', { json: {} }],
    ['a list that cannot be read', { status: 500, json: { error: 'boom' } }],
  ])('%s shows no backups and no error', async (_, reply) => {
    await openScreen({ [BACKUPS]: reply })
    expect(screen.getByText('No backups yet')).toBeVisible()
    expect(screen.queryByRole('alert')).toBeNull()
  })

  test('removal asks first, stops the backup and reads the list again; a failure is a notice', async () => {
    const daemon = await openScreen({
      [BACKUPS]: [{ json: { backups } }, { json: { backups: backups.slice(1) } }],
      'DELETE /api/wan/backups/w1': { json: { deleted: true } },
      // No reply at all: the notice has only its default text.
      'DELETE /api/wan/backups/w2': new TypeError(''),
    })
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValue(true)
    const question =
      'Stop backing up "/home/ann/New"?\n\nThis only stops the backup — files already copied to the server are left exactly as they are, and nothing on this computer is touched.'

    fireEvent.click(within(card('/home/ann/New')).getByRole('button', { name: 'Remove' }))
    expect(confirm).toHaveBeenLastCalledWith(question)
    expect(daemon.requests).not.toContain('DELETE /api/wan/backups/w1')

    fireEvent.click(within(card('/home/ann/New')).getByRole('button', { name: 'Remove' }))
    await noticeShown('Backup stopped')
    await waitFor(() => expect(screen.queryByRole('region', { name: '/home/ann/New' })).toBeNull())
    expect(daemon.requests.filter((r) => r === BACKUPS)).toHaveLength(2)

    fireEvent.click(within(card('/home/ann/Run')).getByRole('button', { name: 'Remove' }))
    await noticeShown('Failed to stop backup')
  })
})

describe('Internet backup wizard', () => {
  test('an offline server can be chosen and the backup created at the volume root', async () => {
    const daemon = await openScreen({
      [BACKUPS]: [{ json: { backups: [] } }, { json: { backups: [{ id: 'w9', source_path: '/home', peer_device_id: '' }] } }],
      [CREATE]: { json: { id: 'w9' } },
    })
    fireEvent.click(screen.getAllByRole('button', { name: 'Create Backup' })[0])
    expect(dialog()).toHaveAccessibleName('Create Backup via Internet')

    const offline = await within(dialog()).findByRole('button', { name: /Corvane Server/ })
    expect(offline).toHaveTextContent('Beta Ltd · Offline right now')
    expect(within(dialog()).getByRole('button', { name: /North Vault/ })).not.toHaveTextContent('Offline')
    fireEvent.click(offline)

    const warning = 'This server is offline right now. You can still set the backup up — it starts on its own once the server is back.'
    expect(within(dialog()).getByText(/syncing resumes on its own/)).toBeVisible()
    fireEvent.click(await within(dialog()).findByRole('button', { name: '/', pressed: false }))
    fireEvent.click(await within(dialog()).findByRole('button', { name: 'home' }))
    fireEvent.click(await within(dialog()).findByRole('button', { name: /^Data Disk ?\(shared\)$/ }))
    await within(dialog()).findByRole('button', { name: 'pcs' })
    await waitFor(() => expect(dialog()).toHaveTextContent('/home → Data Disk:/'))
    expect(daemon.requests).toContain(ROOT)

    // The warning stays with the chosen server.
    fireEvent.click(within(dialog()).getAllByRole('button', { name: 'Back' })[0])
    expect(within(dialog()).getByText(warning)).toBeVisible()
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Next' }))

    fireEvent.click(within(dialog()).getByRole('button', { name: 'Create Backup' }))
    await noticeShown('Backup created')
    expect(daemon.requests).toContain(
      `${CREATE} ${JSON.stringify({ server_device_id: 'dev-o', org_id: 'org-2', source_path: '/home', volume_path: '/mnt/data', rel_path: '' })}`,
    )
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(await screen.findByText('Setting up…')).toBeVisible()
  })

  test.each<{ name: string; routes: Record<string, Route>; shows: string; submit: boolean }>([
    { name: 'servers that cannot be listed', routes: { [SERVERS]: new TypeError('') }, shows: 'Could not load your servers', submit: false },
    { name: 'no servers', routes: { [SERVERS]: { json: {} } }, shows: 'No servers shared with you yet', submit: false },
    { name: 'disks that cannot be listed', routes: { [VOLUMES]: new TypeError('') }, shows: "Could not list this server's disks", submit: false },
    { name: 'a folder that cannot be opened', routes: { [ROOT]: new TypeError('') }, shows: 'Cannot open this folder', submit: false },
    { name: 'a refused create', routes: { [CREATE]: { status: 400, json: { error: 'org_id is required' } } }, shows: 'org_id is required', submit: true },
    { name: 'a failed create without a reason', routes: { [CREATE]: new TypeError('') }, shows: 'Failed to create this backup', submit: true },
  ])('$name: "$shows" inside the dialog', async ({ routes, shows, submit }) => {
    await openScreen(routes)
    fireEvent.click(screen.getAllByRole('button', { name: 'Create Backup' })[0])
    if (SERVERS in routes) {
      expect(await within(dialog()).findByText(shows)).toBeVisible()
      return
    }
    fireEvent.click(await within(dialog()).findByRole('button', { name: /Corvane Server/ }))
    fireEvent.click(await within(dialog()).findByRole('button', { name: '/', pressed: false }))
    if (VOLUMES in routes) {
      expect(await within(dialog()).findByText(shows)).toBeVisible()
      return
    }
    fireEvent.click(await within(dialog()).findByRole('button', { name: /^Data Disk ?\(shared\)$/ }))
    if (!submit) {
      expect(await within(dialog()).findByText(shows)).toBeVisible()
      return
    }
    await waitFor(() => expect(within(dialog()).getByRole('button', { name: 'Create Backup' })).toBeEnabled())
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Create Backup' }))
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent(shows)
    expect(within(dialog()).getByRole('button', { name: 'Create Backup' })).toBeEnabled()
  })
})
