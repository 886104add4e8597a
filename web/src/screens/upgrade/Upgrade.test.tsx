import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { fakeDaemon, feed, sse as event, type Route } from '../../test/fakeDaemon'
import { useUpgrade } from './store'
import { Upgrade } from './Upgrade'

const CHECK = 'GET /api/upgrade/px/check'
const UPGRADE = 'POST /api/upgrade/px/binaries'
const VERSION = 'GET /api/version'

const withUpdate = {
  json: {
    has_update: true,
    current_version: '2.0.0',
    latest_version: '2.1.0',
    binaries: { sync_tool: 'https://example.org/s', corvane_client: 'https://example.org/c' },
  },
}

function stubReload() {
  const reload = vi.fn()
  vi.stubGlobal('location', { ...window.location, reload })
  return reload
}

async function checkAndUpdate(routes: Record<string, Route>) {
  localStorage.setItem('cvc_token', 'tok')
  const daemon = fakeDaemon({ [CHECK]: withUpdate, ...routes })
  render(<Upgrade />)
  expect(screen.getByText('Click “Check for updates” to see version info.')).toBeVisible()
  fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }))
  expect(await screen.findByText('Service update available')).toBeVisible()
  expect(screen.getByText('v2.0.0')).toBeVisible()
  fireEvent.click(screen.getByRole('button', { name: 'Service Update' }))
  return daemon
}

const rowOf = (label: string) => within(screen.getByRole('list', { name: 'Updates' })).getByText(label).closest('li')!

beforeEach(() => {
  useUpgrade.getState().reset()
})

describe('upgrade screen', () => {
  test('progress rows follow the stream, then the overlay waits for the new version and reloads', async () => {
    const stream = feed()
    const reload = stubReload()
    const daemon = await checkAndUpdate({
      [UPGRADE]: { body: stream.body },
      [VERSION]: [new TypeError('Failed to fetch'), { json: { version: '2.0.0' } }, { json: { version: '2.1.0' } }],
    })

    const dialog = await screen.findByRole('dialog', { name: 'Updating Corvane' })
    expect(dialog).toHaveFocus()
    expect(dialog).toHaveAccessibleDescription('Connecting to update server…')
    expect(daemon.headers[daemon.requests.indexOf(UPGRADE)]).toMatchObject({ Authorization: 'Bearer tok' })
    // The daemon's own row first, whatever order the check listed them in.
    expect(within(dialog).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '⚙️Corvane Auto BackupWaiting…',
      '📦Sync ToolWaiting…',
    ])

    stream.write(event('progress', { binary: 'corvane_client', pct: 40, phase: 'download' }))
    // Half an event: nothing changes until its blank line.
    stream.write('event: progress\ndata: {"binary":"extra_tool","pct":5,"phase":"download"}\n')
    await waitFor(() => expect(within(rowOf('Corvane Auto Backup')).getByText('40%')).toBeVisible())
    expect(dialog).toHaveAccessibleDescription('Downloading updates…')
    expect(within(rowOf('Corvane Auto Backup')).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '40')
    expect(within(rowOf('Sync Tool')).getByText('Waiting…')).toBeVisible()
    expect(screen.queryByText('Extra Tool')).toBeNull()

    stream.write('\n')
    // A binary the check did not list gets a row at the end.
    await waitFor(() => expect(within(rowOf('Extra Tool')).getByText('5%')).toBeVisible())

    stream.write(event('progress', { binary: 'corvane_client', pct: 100, phase: 'download' }))
    stream.write(event('progress', { phase: 'installing' }))
    await waitFor(() => expect(dialog).toHaveAccessibleDescription('Installing updates…'))
    expect(within(rowOf('Corvane Auto Backup')).getByText('Downloaded ✓')).toBeVisible()
    expect(within(rowOf('Sync Tool')).getByText('Done')).toBeVisible()

    stream.write(event('progress', { phase: 'device_admin_restarting' }))
    await waitFor(() => expect(within(rowOf('Corvane Auto Backup')).getByText('Restarting…')).toBeVisible())
    expect(within(rowOf('Extra Tool')).getByText('Done')).toBeVisible()

    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
    stream.write(event('done', { status: 'ok', version: '2.1.0', self_update: true }))
    // The restarting daemon cuts the connection: that is no failure.
    stream.fail(new TypeError('network error'))
    await act(() => vi.advanceTimersByTimeAsync(0))

    const overlay = screen.getByRole('alertdialog')
    expect(overlay).toHaveTextContent('Corvane Auto Backup is restarting.')
    expect(overlay).toHaveTextContent('Waiting for Corvane Auto Backup to answer with version 2.1.0')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(screen.queryByRole('alert')).toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(overlay).toHaveTextContent('Corvane Auto Backup is restarting...')

    // Down, then still the old build, then the new one.
    await act(() => vi.advanceTimersByTimeAsync(3500 + 4500))
    expect(daemon.requests.filter((r) => r === VERSION)).toHaveLength(2)
    expect(overlay).toHaveTextContent('Please wait, this takes a few seconds.')
    await act(() => vi.advanceTimersByTimeAsync(4500))
    expect(overlay).toHaveTextContent('Connected! Reloading…')
    expect(overlay).toHaveTextContent('All updates applied successfully.')
    await act(() => vi.advanceTimersByTimeAsync(799))
    expect(reload).not.toHaveBeenCalled()
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(reload).toHaveBeenCalledOnce()
    // Polling has stopped.
    await act(() => vi.advanceTimersByTimeAsync(20_000))
    expect(daemon.requests.filter((r) => r === VERSION)).toHaveLength(3)
  })

  test('the overlay gives up after 20 attempts; Retry waits again; a done without version accepts any answer', async () => {
    const stream = feed()
    const reload = stubReload()
    const daemon = await checkAndUpdate({
      [UPGRADE]: { body: stream.body },
      [VERSION]: [...Array<Error>(20).fill(new TypeError('Failed to fetch')), { json: { version: '9.9.9' } }],
    })
    await screen.findByRole('dialog')
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
    stream.write(event('progress', { phase: 'device_admin_restarting' }) + event('done', { status: 'ok' }))
    stream.end()
    await act(() => vi.advanceTimersByTimeAsync(0))

    await act(() => vi.advanceTimersByTimeAsync(20 * 4500))
    expect(screen.getByRole('alertdialog')).toHaveTextContent("Couldn't reconnect automatically")
    expect(screen.getByRole('button', { name: 'Retry' })).toHaveFocus()
    await act(() => vi.advanceTimersByTimeAsync(9000))
    expect(daemon.requests.filter((r) => r === VERSION)).toHaveLength(20)

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    expect(screen.getByRole('alertdialog')).toHaveTextContent('Corvane Auto Backup is restarting')
    await act(() => vi.advanceTimersByTimeAsync(4500))
    expect(screen.getByRole('alertdialog')).toHaveTextContent('Connected! Reloading…')
    await act(() => vi.advanceTimersByTimeAsync(800))
    expect(reload).toHaveBeenCalledOnce()
  })

  test.each<{ name: string; reply: Route; shows: string }>([
    { name: 'an error event', reply: { text: event('error', { error: 'an upgrade is already in progress' }) }, shows: 'an upgrade is already in progress' },
    { name: 'an error event without text', reply: { text: event('error', {}) }, shows: 'Upgrade failed' },
    { name: 'a refusal with a reason', reply: { status: 409, json: { error: 'busy' } }, shows: 'busy' },
    { name: 'a refusal without one', reply: { status: 502, text: 'Bad gateway' }, shows: 'Server error 502' },
    { name: 'no connection', reply: new TypeError(''), shows: 'Connection lost during upgrade' },
  ])('$name fails the dialog; Dismiss forgets the result and checks again', async ({ reply, shows }) => {
    const daemon = await checkAndUpdate({ [UPGRADE]: reply })
    const dialog = await screen.findByRole('dialog', { name: 'Update Failed' })
    expect(dialog).toHaveAccessibleDescription('Update failed')
    expect(within(dialog).getByRole('alert')).toHaveTextContent(shows)

    fireEvent.click(within(dialog).getByRole('button', { name: 'Dismiss' }))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(screen.getByText('Click “Check for updates” to see version info.')).toBeVisible()
    await waitFor(() => expect(daemon.requests.filter((r) => r === CHECK)).toHaveLength(2))
    expect(await screen.findByRole('button', { name: 'Service Update' })).toBeEnabled()
    // The failure is not shown twice under the card.
    expect(screen.queryByRole('alert')).toBeNull()
  })

  test('a stream that ends already up to date shows the completion panel; Escape closes it', async () => {
    await checkAndUpdate({ [UPGRADE]: { text: event('done', { status: 'already_latest', version: '2.0.0' }) } })
    const dialog = await screen.findByRole('dialog', { name: 'All Updates Installed' })
    expect(dialog).toHaveTextContent('Your device is ready to use — everything updated to v2.0.0 and running.')
    fireEvent.keyDown(dialog, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  test('a failed check stands under the card; no check runs on opening', async () => {
    const daemon = fakeDaemon({ [CHECK]: { status: 500, json: { error: 'console unreachable' } } })
    render(<Upgrade />)
    expect(daemon.requests).toEqual([])
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }))
    expect(screen.getByRole('button', { name: 'Checking…' })).toBeDisabled()
    expect(await screen.findByRole('alert')).toHaveTextContent('console unreachable')
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeEnabled()
  })
})
