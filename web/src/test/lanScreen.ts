// The "Backup via LAN" screen against a fake daemon: its routes, and the steps and queries the
// screen's tests share.
import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { TOKEN_KEY } from '../api'
import { fakeDaemon, type Route } from './fakeDaemon'
import { renderApp } from './renderApp'

export const signedIn: Record<string, Route> = {
  'GET /api/auth/status': { json: { signed_in: true } },
  'GET /api/me': { json: { user_id: 'u-1', email: 'ann@example.org', name: 'Ann' } },
  'GET /api/version': { json: { version: '2.1.0' } },
}

const ALPHA = { device_id: 'dev-a', name: 'Alpha NAS', ip: '10.0.0.5', port: 8080, version: '1.2.0', authorized: true }
const BETA = { device_id: 'dev-b', name: 'Beta Vault', ip: '10.0.0.6', port: 8081, authorized: true }
const GAMMA = { device_id: 'dev-g', name: 'Gamma Store', host: 'gamma.local', authorized: false }

export const VOLUMES_A = 'GET /api/destination/volumes?device_id=dev-a'
export const ROOT_A = 'GET /api/destination/browse?device_id=dev-a&source=backups&path='
export const FOLDERS = 'GET /api/folders'
export const FOLDER_EVENTS = 'GET /api/folders/events'
export const CONNECTIONS = 'GET /api/connections'
export const BANDWIDTH = 'GET /api/settings/bandwidth'

/**
 * A signed-in daemon with one connected server (Alpha) among three on the network. Its folder
 * event stream is never answered, so the screen shows what GET /api/folders says.
 */
export function lanDaemon(routes: Record<string, Route> = {}) {
  return fakeDaemon({
    ...signedIn,
    [FOLDERS]: { json: { folders: [] } },
    [FOLDER_EVENTS]: { until: new Promise(() => {}) },
    [BANDWIDTH]: { json: {} },
    [CONNECTIONS]: { json: { servers: [{ device_id: 'dev-a', name: 'Alpha NAS', host: '10.0.0.5', port: 8080 }] } },
    'GET /api/discovery/servers': { json: { servers: [ALPHA, BETA, GAMMA], authorization_checked: true } },
    'GET /api/browse': { json: { path: '', dirs: [{ name: '/', path: '/' }] } },
    'GET /api/browse?path=%2F': { json: { path: '/', dirs: [{ name: 'home', path: '/home' }] } },
    'GET /api/browse?path=%2Fhome': { json: { path: '/home', dirs: [] } },
    [VOLUMES_A]: { json: { volumes: [{ name: 'backups', shared: true }, { name: 'archive' }] } },
    [ROOT_A]: { json: { path: '', dirs: [{ name: 'office', path: 'office' }] } },
    'GET /api/destination/browse?device_id=dev-a&source=backups&path=office': { json: { path: 'office', dirs: [] } },
    ...routes,
  })
}

export async function openScreen(routes?: Record<string, Route>) {
  localStorage.setItem(TOKEN_KEY, 'tok')
  const daemon = lanDaemon(routes)
  renderApp('/folders')
  await screen.findByRole('heading', { level: 1, name: 'Backup via LAN' })
  await waitFor(() => expect(document.querySelector('[aria-busy="true"]')).toBeNull())
  return daemon
}

export const dialog = () => screen.getByRole('dialog')
export const button = (name: string | RegExp, within_: HTMLElement = dialog()) => within(within_).getByRole('button', { name })
export const card = (label: string) => screen.getByRole('region', { name: label })
/** A notice (toast) has appeared; they fade in, so this waits until it can be seen. */
export const noticeShown = (text: string) => waitFor(() => expect(screen.getByText(text)).toBeVisible())
export const currentStep = () => within(dialog()).getByRole('list', { name: 'Steps' }).querySelector('[aria-current="step"]')

export async function openCreateWizard() {
  fireEvent.click(screen.getAllByRole('button', { name: 'Create Backup' })[0])
  await within(dialog()).findByRole('button', { name: /Alpha NAS/ })
}

/** Server step: choose Alpha; then the root drive, /home, and the backups volume's office folder. */
export async function fillCreateWizard() {
  await openCreateWizard()
  fireEvent.click(within(dialog()).getByRole('button', { name: /Alpha NAS/ }))
  fireEvent.click(await within(dialog()).findByRole('button', { name: '/', pressed: false }))
  fireEvent.click(await within(dialog()).findByRole('button', { name: 'home' }))
  await within(dialog()).findByText('No subfolders')
  fireEvent.click(await within(dialog()).findByRole('button', { name: /backups/ }))
  fireEvent.click(await within(dialog()).findByRole('button', { name: 'office' }))
  await waitFor(() => expect(dialog()).toHaveTextContent('/home → backups:/office'))
}
