import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { TOKEN_KEY, type SyncedFolder } from '../../api'
import { ABSENT_RETRY_MS, POLL_MS, RETRY_MS } from '../../hooks/useFolderEvents'
import { feed, sse, type Route } from '../../test/fakeDaemon'
import {
  button,
  card,
  dialog,
  fillCreateWizard,
  FOLDER_EVENTS,
  FOLDERS,
  lanDaemon,
  noticeShown,
  openScreen,
} from '../../test/lanScreen'
import { renderApp } from '../../test/renderApp'

const DOCS: SyncedFolder = { id: 'f1', label: 'Docs', path: '/home/ann/Docs', dest_device_id: 'dev-a', dest_source: 'backups', status: 'synced' }
const PHOTOS: SyncedFolder = { id: 'f2', label: 'Photos', path: '/home/ann/Photos', dest_device_id: 'dev-a', dest_source: 'backups', status: 'synced' }

const copying = (progress: SyncedFolder['progress']): SyncedFolder => ({ ...DOCS, status: 'syncing', progress })
const HALF = copying({ started_at: '2025-01-02T03:04:05Z', bytes_done: 4_500_000, bytes_total: 10_000_000, files_done: 3, files_total: 7, rate: 4_213_000, eta_seconds: 100 })

const bar = (label: string) => within(card(label)).getByRole('progressbar')
const requestsOf = (daemon: { requests: string[] }, key: string) => daemon.requests.filter((r) => r === key).length
/** Runs the timers due within `ms` of fake time, and what they set off. */
const elapse = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms))
const fakeTimers = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })

/** A gate that holds a reply back until the test opens it. */
function gate() {
  let open = () => {}
  const until = new Promise((resolve) => (open = () => resolve(null)))
  return { until, open }
}

describe('live progress from the folder event stream', () => {
  test('the stream keeps the cards current: progress, new, changed and removed folders', async () => {
    const stream = feed()
    // A list read that comes back after the stream has spoken is older than it.
    const slowRead = gate()
    stream.write(sse('folders', { folders: [HALF, PHOTOS] }))
    const daemon = await openScreen({
      [FOLDER_EVENTS]: { body: stream.body },
      [FOLDERS]: { until: slowRead.until, json: { folders: [PHOTOS] } },
    })
    expect(daemon.headers[daemon.requests.indexOf(FOLDER_EVENTS)]).toMatchObject({ Authorization: 'Bearer tok' })

    expect(bar('Docs')).toHaveAttribute('aria-valuenow', '45')
    expect(bar('Docs')).toHaveAttribute('aria-valuemin', '0')
    expect(bar('Docs')).toHaveAttribute('aria-valuemax', '100')
    expect(bar('Docs')).toHaveAccessibleName('Copying Docs')
    expect(bar('Docs')).toHaveAttribute('aria-valuetext', '45% · 4.5 MB of 10 MB, 4.2 MB/s · about 2 min left')
    // The same in words on the card, not only as the bar's length.
    expect(card('Docs')).toHaveTextContent('45% · 4.5 MB of 10 MB4.2 MB/s · about 2 min left')
    expect(within(card('Photos')).queryByRole('progressbar')).toBeNull()

    slowRead.open()
    await act(() => slowRead.until)
    expect(bar('Docs')).toHaveAttribute('aria-valuenow', '45')

    stream.write(sse('folder', copying({ bytes_done: 9_000_000, bytes_total: 10_000_000, rate: 5_000_000, eta_seconds: 1 })))
    await waitFor(() => expect(bar('Docs')).toHaveAttribute('aria-valuenow', '90'))
    expect(card('Docs')).toHaveTextContent('90% · 9.0 MB of 10 MB5.0 MB/s · less than a minute left')

    // Totals not known yet: a sweeping bar without a value, and what was copied so far.
    stream.write(sse('folder', copying({ bytes_done: 1_200_000, rate: 0 })))
    await waitFor(() => expect(bar('Docs')).not.toHaveAttribute('aria-valuenow'))
    expect(bar('Docs')).toHaveAttribute('aria-valuetext', '1.2 MB copied')

    stream.write(sse('folder', { id: 'f3', label: 'Music', path: '/m', dest_device_id: 'dev-a', dest_source: 'backups', status: 'not_syncing' }))
    stream.write(sse('removed', { id: 'f2' }))
    stream.write(sse('folder', { ...DOCS, status: 'synced' }))
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Photos' })).toBeNull())
    expect(within(card('Music')).getByText('Not syncing')).toBeVisible()
    expect(within(card('Docs')).queryByRole('progressbar')).toBeNull()
    expect(within(card('Docs')).getByText('Synced')).toBeVisible()
    const cards = within(screen.getByRole('list', { name: 'Synced folders' })).getAllByRole('listitem')
    expect(cards.map((li) => within(li).getByRole('region').getAttribute('aria-labelledby'))).toEqual([
      'folder-f1',
      'folder-f3',
    ])
  })

  test('a broken stream: the list is read at once and every few seconds, and the stream tried again, sooner at first', async () => {
    const first = feed()
    const second = feed()
    first.write(sse('folders', { folders: [HALF] }))
    const daemon = await openScreen({
      [FOLDER_EVENTS]: [{ body: first.body }, new TypeError('Failed to fetch'), { body: second.body }],
      [FOLDERS]: { json: { folders: [{ ...DOCS, status: 'syncing' }, PHOTOS] } },
    })
    await waitFor(() => expect(bar('Docs')).toHaveAttribute('aria-valuenow', '45'))
    const readsBefore = requestsOf(daemon, FOLDERS)

    fakeTimers()
    first.fail(new TypeError('network error'))
    await elapse(0)
    // What the stream said last may be stale: the list as the daemon has it now.
    expect(requestsOf(daemon, FOLDERS)).toBe(readsBefore + 1)
    expect(within(card('Docs')).queryByRole('progressbar')).toBeNull()
    expect(card('Photos')).toBeVisible()

    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(1)
    await elapse(RETRY_MS[0])
    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(2) // refused
    await elapse(RETRY_MS[1] - 1)
    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(2)
    second.write(sse('folders', { folders: [HALF] }))
    await elapse(1)
    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(3)
    expect(bar('Docs')).toHaveAttribute('aria-valuenow', '45')
    expect(screen.queryByRole('region', { name: 'Photos' })).toBeNull()

    // The stream carries the list again: no more reads.
    const reads = requestsOf(daemon, FOLDERS)
    await elapse(3 * POLL_MS)
    expect(requestsOf(daemon, FOLDERS)).toBe(reads)
  })

  test.each<{ name: string; reply: Route }>([
    { name: 'a 404', reply: { status: 404, json: { error: 'not found' } } },
    { name: 'the index page', reply: { text: '<!doctype html><html></html>' } },
  ])('a daemon that answers $name has no stream: the list is polled, and the stream asked for again only now and then', async ({ reply }) => {
    const answer = gate()
    const later = feed()
    const daemon = await openScreen({
      [FOLDER_EVENTS]: [{ ...(reply as object), until: answer.until }, { body: later.body }],
      [FOLDERS]: [{ json: { folders: [DOCS] } }, { json: { folders: [DOCS, PHOTOS] } }],
    })
    expect(card('Docs')).toBeVisible()

    fakeTimers()
    answer.open()
    await elapse(0)
    expect(requestsOf(daemon, FOLDERS)).toBe(1)
    await elapse(POLL_MS - 1)
    expect(requestsOf(daemon, FOLDERS)).toBe(1)
    await elapse(1)
    expect(requestsOf(daemon, FOLDERS)).toBe(2)
    expect(card('Photos')).toBeVisible()
    await elapse(POLL_MS)
    expect(requestsOf(daemon, FOLDERS)).toBe(3)
    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(1)

    later.write(sse('folders', { folders: [HALF] }))
    await elapse(ABSENT_RETRY_MS - 2 * POLL_MS)
    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(2)
    expect(bar('Docs')).toHaveAttribute('aria-valuenow', '45')
    const reads = requestsOf(daemon, FOLDERS)
    await elapse(3 * POLL_MS)
    expect(requestsOf(daemon, FOLDERS)).toBe(reads)
  })

  test('leaving the screen ends the stream and the polling', async () => {
    const answer = gate()
    const daemon = await openScreen({
      [FOLDER_EVENTS]: { status: 404, json: { error: 'not found' }, until: answer.until },
      [FOLDERS]: { json: { folders: [DOCS] } },
    })
    fakeTimers()
    answer.open()
    await elapse(0)
    fireEvent.click(screen.getByRole('link', { name: 'Upgrade' }))
    const reads = requestsOf(daemon, FOLDERS)
    await elapse(ABSENT_RETRY_MS)
    expect(requestsOf(daemon, FOLDERS)).toBe(reads)
    expect(requestsOf(daemon, FOLDER_EVENTS)).toBe(1)
  })

  test('the overview shows the same progress and the paused badge', async () => {
    const stream = feed()
    stream.write(sse('folders', { folders: [HALF, { ...PHOTOS, paused: true }] }))
    localStorage.setItem(TOKEN_KEY, 'tok')
    lanDaemon({ [FOLDER_EVENTS]: { body: stream.body }, 'GET /api/wan/backups': { json: { backups: [] } } })
    renderApp('/')
    const row = (title: string) => screen.getByText(title).closest('li')!
    await waitFor(() => expect(within(row('Docs')).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '45'))
    expect(row('Docs')).toHaveTextContent('4.2 MB/s · about 2 min left')
    expect(within(row('Photos')).getByText('Paused')).toBeVisible()
    expect(within(row('Photos')).queryByRole('progressbar')).toBeNull()

    stream.write(sse('folder', copying({ bytes_done: 7_000_000, bytes_total: 10_000_000, rate: 1 })))
    await waitFor(() => expect(within(row('Docs')).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '70'))
  })
})

describe('pause and resume', () => {
  const order = (c: HTMLElement) => within(c).getAllByText(/^(Paused|Synced|Syncing…|Error)/).map((el) => el.textContent)

  test('"Pause" pauses the folder and shows "Paused" before its status; "Resume" undoes it', async () => {
    const daemon = await openScreen({
      [FOLDERS]: { json: { folders: [DOCS, { ...PHOTOS, dest_source: undefined, dest_device_id: undefined }] } },
      'POST /api/folders/f1/pause': { json: { ...DOCS, paused: true } },
      'POST /api/folders/f1/resume': { json: { ...DOCS, status: 'syncing' } },
    })
    // A folder without a destination has nothing to pause.
    expect(within(card('Photos')).queryByRole('button', { name: 'Pause' })).toBeNull()

    const pause = within(card('Docs')).getByRole('button', { name: 'Pause' })
    fireEvent.click(pause)
    await noticeShown('Backup paused')
    expect(order(card('Docs'))).toEqual(['Paused', 'Synced'])
    // The same button, now the other way, keeps the keyboard's place.
    expect(pause).toHaveAccessibleName('Resume')

    fireEvent.click(pause)
    await noticeShown('Backup resumed')
    expect(order(card('Docs'))).toEqual(['Syncing…'])
    expect(pause).toHaveAccessibleName('Pause')
    expect(daemon.requests.filter((r) => r.startsWith('POST '))).toEqual(['POST /api/folders/f1/pause', 'POST /api/folders/f1/resume'])
  })

  test.each([
    { name: "the daemon's message", reply: { status: 404, json: { error: 'folder not found' } }, notice: 'folder not found' },
    { name: 'the default text', reply: new TypeError(''), notice: 'Could not resume this backup' },
  ])('a failure shows $name and changes nothing', async ({ reply, notice }) => {
    await openScreen({ [FOLDERS]: { json: { folders: [{ ...DOCS, paused: true }] } }, 'POST /api/folders/f1/resume': reply })
    fireEvent.click(within(card('Docs')).getByRole('button', { name: 'Resume' }))
    await noticeShown(notice)
    expect(order(card('Docs'))).toEqual(['Paused', 'Synced'])
    expect(within(card('Docs')).getByRole('button', { name: 'Resume' })).toBeEnabled()
  })

  test('a folder paused elsewhere shows it as the stream reports it, without its progress', async () => {
    const stream = feed()
    stream.write(sse('folders', { folders: [HALF] }))
    await openScreen({ [FOLDER_EVENTS]: { body: stream.body } })
    await waitFor(() => expect(bar('Docs')).toBeVisible())
    stream.write(sse('folder', { ...HALF, paused: true }))
    await waitFor(() => expect(order(card('Docs'))).toEqual(['Paused', 'Syncing…']))
    expect(within(card('Docs')).queryByRole('progressbar')).toBeNull()
    expect(within(card('Docs')).getByRole('button', { name: 'Resume' })).toBeVisible()
  })
})

describe('bandwidth limit', () => {
  const PUT = 'PUT /api/settings/bandwidth'
  const panel = () => screen.getByRole('region', { name: 'Bandwidth limit' })
  const field = () => within(panel()).getByRole('textbox', { name: 'Limit for LAN backups' })
  const save = () => within(panel()).getByRole('button', { name: 'Save' })

  test('saves what is typed, shows a refusal beside the field, and an empty field means no limit', async () => {
    const daemon = await openScreen({
      'GET /api/settings/bandwidth': { json: { lan_bandwidth_limit: '10M' } },
      [PUT]: [
        { json: { lan_bandwidth_limit: '08:00,2M 18:00,off' } },
        { status: 400, json: { error: 'invalid bandwidth limit: unknown unit "fast"' } },
        { json: {} },
      ],
    })
    await waitFor(() => expect(field()).toHaveValue('10M'))
    expect(save()).toBeDisabled() // nothing changed
    expect(field()).toHaveAccessibleDescription(/Leave empty for no limit.*08:00,2M 18:00,off/)

    fireEvent.change(field(), { target: { value: ' 08:00,2M 18:00,off ' } })
    fireEvent.submit(field().closest('form')!) // Enter in the field
    await noticeShown('Bandwidth limit saved')
    expect(field()).toHaveValue('08:00,2M 18:00,off')

    fireEvent.change(field(), { target: { value: 'fast' } })
    fireEvent.click(save())
    expect(await within(panel()).findByRole('alert')).toHaveTextContent('invalid bandwidth limit: unknown unit "fast"')
    expect(field()).toHaveAttribute('aria-invalid', 'true')
    expect(field()).toHaveAccessibleDescription(/^invalid bandwidth limit: unknown unit "fast"/)
    expect(field()).toHaveValue('fast')
    fireEvent.change(field(), { target: { value: 'fast1' } })
    expect(within(panel()).queryByRole('alert')).toBeNull()

    fireEvent.change(field(), { target: { value: '' } })
    fireEvent.click(save())
    await noticeShown('Bandwidth limit removed')
    expect(daemon.requests.filter((r) => r.startsWith(PUT))).toEqual([
      `${PUT} {"lan_bandwidth_limit":"08:00,2M 18:00,off"}`,
      `${PUT} {"lan_bandwidth_limit":"fast"}`,
      `${PUT} {"lan_bandwidth_limit":""}`,
    ])
  })

  test('a limit that cannot be read says so, and can be read again', async () => {
    await openScreen({
      'GET /api/settings/bandwidth': [{ status: 500, json: { error: 'could not read settings: EIO' } }, { json: { lan_bandwidth_limit: '512k' } }],
    })
    expect(await within(panel()).findByRole('alert')).toHaveTextContent('could not read settings: EIO')
    expect(within(panel()).queryByRole('textbox')).toBeNull()
    fireEvent.click(within(panel()).getByRole('button', { name: 'Try again' }))
    await waitFor(() => expect(field()).toHaveValue('512k'))
  })
})

describe('the list starts from the stream alone', () => {
  test('with the list read failing, the stream still fills the screen', async () => {
    const stream = feed()
    stream.write(sse('folders', { folders: [DOCS] }))
    localStorage.setItem(TOKEN_KEY, 'tok')
    lanDaemon({ [FOLDERS]: { status: 500, json: { error: 'failed to load folders: EIO' } }, [FOLDER_EVENTS]: { body: stream.body } })
    renderApp('/folders')
    expect(await screen.findByRole('region', { name: 'Docs' })).toBeVisible()
    expect(screen.queryByText('failed to load folders: EIO')).toBeNull()
  })
})

describe('exclusions', () => {
  const patterns = () => within(dialog()).queryAllByRole('listitem').filter((li) => li.closest('[aria-label="Excluded patterns"]'))
  const patternField = () => within(dialog()).getByRole('textbox', { name: 'Exclude pattern' })
  const typePattern = (text: string) => fireEvent.change(patternField(), { target: { value: text } })

  test('create: patterns added by Enter or "Add", repeats refused, one removed; the rest go with the new folder', async () => {
    const daemon = await openScreen({
      'POST /api/folders': { json: { id: 'new1', path: '/home' } },
      'PUT /api/folders/new1/destination': { json: { ok: true } },
    })
    await fillCreateWizard()
    typePattern(' *.tmp ')
    fireEvent.keyDown(patternField(), { key: 'Enter' })
    expect(dialog()).toBeVisible() // Enter added the pattern; it did not submit
    typePattern('node_modules/**')
    fireEvent.click(button('Add'))
    typePattern('/cache/**')
    fireEvent.keyDown(patternField(), { key: 'Enter' })
    typePattern('*.tmp')
    fireEvent.keyDown(patternField(), { key: 'Enter' })
    expect(within(dialog()).getByRole('status')).toHaveTextContent('This pattern is already in the list')
    expect(patternField()).toHaveValue('*.tmp')
    expect(patterns().map((li) => li.textContent)).toEqual(['*.tmp', 'node_modules/**', '/cache/**'])

    fireEvent.click(button('Remove node_modules/**'))
    expect(patterns().map((li) => li.textContent)).toEqual(['*.tmp', '/cache/**'])
    // Focus moves to the entry that took the removed one's place.
    await waitFor(() => expect(button('Remove /cache/**')).toHaveFocus())

    fireEvent.click(button('Create Backup'))
    await noticeShown('Backup created')
    expect(daemon.requests).toContain('POST /api/folders {"path":"/home","excludes":["*.tmp","/cache/**"]}')
    expect(daemon.requests.some((r) => r.includes('/excludes'))).toBe(false)
  })

  test('edit: the folder\'s patterns are shown, and only a changed list is sent, before the destination', async () => {
    const folder = { ...DOCS, excludes: ['*.log', '*.bak'] }
    const daemon = await openScreen({
      [FOLDERS]: { json: { folders: [folder] } },
      'PUT /api/folders/f1/excludes': [
        { status: 400, json: { error: 'invalid exclude pattern: control character in "a\\tb"' } },
        { json: { ...folder, excludes: ['*.bak', 'tmp/'] } },
      ],
      'PUT /api/folders/f1/destination': { json: { ok: true } },
    })
    fireEvent.click(button('Edit Backup', card('Docs')))
    expect(patterns().map((li) => li.textContent)).toEqual(['*.log', '*.bak'])
    fireEvent.click(button('Remove *.log'))
    typePattern('tmp/')
    fireEvent.click(button('Add'))
    await waitFor(() => expect(button('Save Backup')).toBeEnabled())

    fireEvent.click(button('Save Backup'))
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent('invalid exclude pattern: control character in "a\\tb"')
    expect(daemon.requests.some((r) => r.startsWith('PUT /api/folders/f1/destination'))).toBe(false)

    fireEvent.click(button('Save Backup'))
    await noticeShown('Backup updated')
    expect(daemon.requests.filter((r) => r.startsWith('PUT '))).toEqual([
      'PUT /api/folders/f1/excludes {"excludes":["*.bak","tmp/"]}',
      'PUT /api/folders/f1/excludes {"excludes":["*.bak","tmp/"]}',
      'PUT /api/folders/f1/destination {"dest_device_id":"dev-a","dest_source":"backups","dest_path":""}',
    ])
  })

  test('create: after a half-failed save, patterns changed since are sent for the folder already made', async () => {
    const daemon = await openScreen({
      'POST /api/folders': { json: { id: 'new1', path: '/home' } },
      'PUT /api/folders/new1/destination': [{ status: 400, json: { error: 'not connected to that server' } }, { json: { ok: true } }],
      'PUT /api/folders/new1/excludes': { json: { id: 'new1', excludes: ['*.tmp', '*.iso'] } },
    })
    await fillCreateWizard()
    typePattern('*.tmp')
    fireEvent.click(button('Add'))
    fireEvent.click(button('Create Backup'))
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent('not connected to that server')

    typePattern('*.iso')
    fireEvent.click(button('Add'))
    fireEvent.click(button('Create Backup'))
    await noticeShown('Backup created')
    expect(daemon.requests.filter((r) => r.startsWith('POST /api/folders') || r.startsWith('PUT '))).toEqual([
      'POST /api/folders {"path":"/home","excludes":["*.tmp"]}',
      'PUT /api/folders/new1/destination {"dest_device_id":"dev-a","dest_source":"backups","dest_path":"office"}',
      'PUT /api/folders/new1/excludes {"excludes":["*.tmp","*.iso"]}',
      'PUT /api/folders/new1/destination {"dest_device_id":"dev-a","dest_source":"backups","dest_path":"office"}',
    ])
  })
})
