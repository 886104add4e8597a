import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import type { SyncedFolder } from '../../api'
import {
  button,
  card,
  CONNECTIONS,
  currentStep,
  dialog,
  fillCreateWizard,
  FOLDERS,
  noticeShown,
  openCreateWizard,
  openScreen,
  ROOT_A,
} from '../../test/lanScreen'


describe('folder cards', () => {
  const folders: SyncedFolder[] = [
    { id: 'f1', label: 'Inbox', path: '/home/ann/Inbox', status: 'error', last_error: 'ignored without a destination' },
    { id: 'f2', label: 'Gone', path: '/g', dest_device_id: 'dev-x', dest_source: 'v', status: 'error', last_error: 'x' },
    { id: 'f3', label: 'Broken', path: '/b', dest_device_id: 'dev-a', dest_source: 'backups', status: 'error', last_error: 'disk full' },
    { id: 'f4', label: 'Paused', path: '/p', dest_device_id: 'dev-a', dest_source: 'backups', status: 'not_syncing', last_error: 'Access to this server was removed' },
    { id: 'f5', label: 'Busy', path: '/s', dest_device_id: 'dev-a', dest_source: 'backups', status: 'syncing' },
    { id: 'f6', label: 'Done', path: '/d', dest_device_id: 'dev-a', dest_source: 'backups', dest_path: 'pc/Docs', status: 'synced' },
    { id: 'f7', label: 'Fresh', path: '/f', dest_device_id: 'dev-a', dest_source: 'backups' },
  ]

  test.each<{ label: string; badge: string; tooltip: string | null; server: string; destination: string; edit: string }>([
    { label: 'Inbox', badge: 'No destination', tooltip: null, server: 'Corvane Server', destination: 'No destination set', edit: 'Set destination' },
    { label: 'Gone', badge: 'Not connected', tooltip: 'This server is no longer connected', server: 'Corvane Server', destination: 'v', edit: 'Edit Backup' },
    { label: 'Broken', badge: 'Error', tooltip: 'disk full', server: 'Alpha NAS', destination: 'backups', edit: 'Edit Backup' },
    { label: 'Paused', badge: 'Not syncing', tooltip: 'Access to this server was removed', server: 'Alpha NAS', destination: 'backups', edit: 'Edit Backup' },
    { label: 'Busy', badge: 'Syncing…', tooltip: null, server: 'Alpha NAS', destination: 'backups', edit: 'Edit Backup' },
    { label: 'Done', badge: 'Synced', tooltip: null, server: 'Alpha NAS', destination: 'backups/pc/Docs', edit: 'Edit Backup' },
    { label: 'Fresh', badge: 'Synced', tooltip: null, server: 'Alpha NAS', destination: 'backups', edit: 'Edit Backup' },
  ])('$label: $badge', async ({ label, badge, tooltip, server, destination, edit }) => {
    await openScreen({ [FOLDERS]: { json: { folders } } })

    const c = card(label)
    if (tooltip) {
      // The tooltip is also in the badge's text, for keyboards and screen readers.
      expect(within(c).getByTitle(tooltip)).toHaveTextContent(`${badge}: ${tooltip}`)
    } else {
      expect(within(c).getByText(badge)).not.toHaveAttribute('title')
    }
    expect(within(c).getByText(server)).toBeVisible()
    expect(within(c).getByText(destination)).toBeVisible()
    expect(button(edit, c)).toHaveAttribute('title', edit === 'Edit Backup' ? 'Edit workflow' : 'Set destination')
    expect(button('Remove', c)).toHaveAttribute('title', 'Remove')
  })

  test('without the connections no folder is called disconnected', async () => {
    await openScreen({ [FOLDERS]: { json: { folders } }, [CONNECTIONS]: { status: 500, json: { error: 'could not load connections: EIO' } } })
    expect(within(card('Gone')).getByText(/^Error/)).toHaveAttribute('title', 'x')
    expect(screen.queryByText('Not connected')).toBeNull()
  })

  test('a folder list that cannot be read says so instead of looking empty', async () => {
    const daemon = await openScreen({
      [FOLDERS]: [{ status: 500, json: { error: 'failed to load folders: permission denied' } }, { json: { folders: [] } }],
    })
    expect(screen.getByRole('alert')).toHaveTextContent('failed to load folders: permission denied')
    expect(screen.queryByText('No sync workflows yet')).toBeNull()

    fireEvent.click(screen.getByRole('button', { name: 'Try again' }))
    expect(await screen.findByText('No sync workflows yet')).toBeVisible()
    expect(daemon.requests.filter((r) => r === FOLDERS)).toHaveLength(2)
  })
})

describe('wizard steps', () => {
  test('"Next" and the submit button wait for what their step needs', async () => {
    const daemon = await openScreen()
    await openCreateWizard()
    expect(dialog()).toHaveAccessibleName('Create Backup via LAN')
    expect(currentStep()).toHaveTextContent('Server')
    expect(button('Next')).toBeDisabled()
    expect(dialog()).toHaveTextContent('Complete this step to continue')

    // Beta may be used but is not connected; Gamma may not be used at all.
    const gamma = within(dialog()).getByText('Gamma Store').closest('li')!
    expect(gamma).toHaveTextContent('Access not granted')
    expect(within(gamma).queryByRole('button')).toBeNull()
    expect(gamma).toHaveTextContent('gamma.local')
    expect(within(dialog()).getByText('Beta Vault').closest('li')).toContainElement(button('Connect'))

    // Choosing a connected server moves on; coming back, "Next" is open.
    const alpha = button(/Alpha NAS/)
    expect(alpha).toHaveTextContent(/^Alpha NAS\s*10\.0\.0\.5:8080\s*· v1\.2\.0\s*Connected$/)
    fireEvent.click(alpha)
    await waitFor(() => expect(currentStep()).toHaveTextContent('Source & Destination'))
    fireEvent.click(button('Back', within(dialog()).getByRole('contentinfo')))
    expect(currentStep()).toHaveTextContent('Server')
    expect(button(/Alpha NAS/)).toHaveAttribute('aria-pressed', 'true')
    fireEvent.click(button('Next'))

    const submit = button('Create Backup')
    expect(submit).toBeDisabled()
    expect(within(dialog()).getByText('Select a folder')).toBeVisible()
    fireEvent.click(await within(dialog()).findByRole('button', { name: '/' , pressed: false }))
    await waitFor(() => expect(within(dialog()).getAllByText('/')[0]).toBeVisible())
    expect(submit).toBeDisabled() // a source, but no volume yet
    fireEvent.click(await within(dialog()).findByRole('button', { name: /^backups\s*\(shared\)$/ }))
    await waitFor(() => expect(submit).toBeEnabled())
    expect(dialog()).toHaveTextContent('/ → backups:/')
    // A drive's root is a source of its own.
    expect(daemon.requests).toContain('GET /api/browse?path=%2F')
    expect(daemon.requests).toContain(ROOT_A)
  })

  test('"Connect" on a server that may be used connects it and moves on with it', async () => {
    const daemon = await openScreen({
      // Read by the screen, by the server picker, and by the picker again after connecting.
      [CONNECTIONS]: [
        { json: { servers: [{ device_id: 'dev-a', name: 'Alpha NAS' }] } },
        { json: { servers: [{ device_id: 'dev-a', name: 'Alpha NAS' }] } },
        { json: { servers: [{ device_id: 'dev-a', name: 'Alpha NAS' }, { device_id: 'dev-b', name: 'Beta Vault' }] } },
      ],
      'POST /api/connect': { json: { connected: true } },
      'GET /api/destination/volumes?device_id=dev-b': { json: { volumes: [] } },
    })
    await openCreateWizard()
    fireEvent.click(button('Connect'))

    await noticeShown('Connected to Beta Vault')
    await waitFor(() => expect(currentStep()).toHaveTextContent('Source & Destination'))
    expect(within(dialog()).getByText('Choose a destination').nextSibling).toHaveTextContent('Beta Vault')
    expect(await within(dialog()).findByText('No disks found on this server.')).toBeVisible()
    expect(daemon.requests).toContain('POST /api/connect {"device_id":"dev-b","name":"Beta Vault","host":"10.0.0.6","port":8081}')
  })

  test.each([
    { name: 'with the daemon\'s message', reply: { status: 403, json: { error: 'ask your admin' } }, notice: 'ask your admin' },
    { name: 'without one', reply: new TypeError(''), notice: 'Could not connect to this server' },
  ])('a refused connection is an error notice $name, and nothing is chosen', async ({ reply, notice }) => {
    await openScreen({ 'POST /api/connect': reply })
    await openCreateWizard()
    fireEvent.click(button('Connect'))
    await noticeShown(notice)
    expect(currentStep()).toHaveTextContent('Server')
    expect(button('Next')).toBeDisabled()
  })

  test('a failed scan is an error notice and leaves the list empty', async () => {
    await openScreen({ 'GET /api/discovery/servers': { status: 500, json: { error: 'discovery failed: no avahi' } } })
    fireEvent.click(screen.getAllByRole('button', { name: 'Create Backup' })[0])
    await noticeShown('discovery failed: no avahi')
    expect(within(dialog()).getByText('No servers found')).toBeVisible()
    expect(button('Scan again')).toBeEnabled()
  })

  test('Escape closes the dialog, except while it saves, and focus goes back to the opener', async () => {
    let release = () => {}
    const held = new Promise((resolve) => (release = () => resolve(null)))
    await openScreen({
      'POST /api/folders': { json: { id: 'new1', path: '/home' } },
      'PUT /api/folders/new1/destination': { json: { ok: true }, until: held },
    })
    const opener = screen.getAllByRole('button', { name: 'Create Backup' })[0]
    opener.focus()
    await openCreateWizard()
    expect(dialog()).toContainElement(document.activeElement as HTMLElement)
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(opener).toHaveFocus()

    opener.focus()
    await fillCreateWizard()
    fireEvent.click(button('Create Backup'))
    await waitFor(() => expect(button('Creating…')).toBeDisabled())
    fireEvent.keyDown(dialog(), { key: 'Escape' })
    expect(dialog()).toBeVisible()
    release()
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(opener).toHaveFocus()
  })
})

describe('saving', () => {
  const put = (id: string, body: object) => `PUT /api/folders/${id}/destination ${JSON.stringify(body)}`
  const toOffice = { dest_device_id: 'dev-a', dest_source: 'backups', dest_path: 'office' }

  test('create: the folder is added, then its destination set, then both lists are read again', async () => {
    const daemon = await openScreen({
      'POST /api/folders': { json: { id: 'new1', path: '/home', label: 'home', status: 'not_syncing' } },
      'PUT /api/folders/new1/destination': { json: { ok: true } },
    })
    await fillCreateWizard()
    const before = daemon.requests.length
    fireEvent.click(button('Create Backup'))

    await noticeShown('Backup created')
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    await waitFor(() => expect(daemon.requests.slice(before).sort()).toEqual(
      ['POST /api/folders {"path":"/home"}', put('new1', toOffice), CONNECTIONS, FOLDERS].sort(),
    ))
    expect(daemon.requests.slice(before, before + 2)).toEqual(['POST /api/folders {"path":"/home"}', put('new1', toOffice)])
  })

  test('create: a failed destination leaves the new folder listed and the error in the dialog; saving again only sets it', async () => {
    const created = { id: 'new1', label: 'home', path: '/home', status: 'not_syncing' }
    const daemon = await openScreen({
      [FOLDERS]: [{ json: { folders: [] } }, { json: { folders: [created] } }],
      'POST /api/folders': { json: created },
      'PUT /api/folders/new1/destination': [
        { status: 400, json: { error: 'not connected to that server: not connected to device "dev-a"' } },
        new TypeError(''),
        { json: { ok: true } },
      ],
    })
    await fillCreateWizard()
    fireEvent.click(button('Create Backup'))

    expect(await within(dialog()).findByRole('alert')).toHaveTextContent('not connected to that server: not connected to device "dev-a"')
    expect(button('Create Backup')).toBeEnabled()
    // Behind the dialog, the folder is there without a destination.
    expect(await within(card('home')).findByText('No destination')).toBeInTheDocument()

    fireEvent.click(button('Create Backup'))
    await waitFor(() => expect(within(dialog()).getByRole('alert')).toHaveTextContent('Failed to save this workflow'))
    fireEvent.click(button('Create Backup'))
    await noticeShown('Backup created')
    expect(daemon.requests.filter((r) => r.startsWith('POST /api/folders'))).toHaveLength(1)
    expect(daemon.requests.filter((r) => r.startsWith('PUT '))).toEqual([put('new1', toOffice), put('new1', toOffice), put('new1', toOffice)])
  })

  test('edit: only the destination is sent, from the volume root, and only the folders are read again', async () => {
    const folder = { id: 'f1', label: 'Docs', path: '/home/ann/Docs', dest_device_id: 'dev-a', dest_source: 'backups', dest_path: 'office', status: 'synced' }
    const daemon = await openScreen({
      [FOLDERS]: { json: { folders: [folder] } },
      'PUT /api/folders/f1/destination': { json: { ok: true } },
    })
    fireEvent.click(button('Edit Backup', card('Docs')))
    expect(dialog()).toHaveAccessibleName('Edit Backup')
    expect(within(dialog()).queryByRole('list', { name: 'Steps' })).toBeNull() // one step only
    expect(within(dialog()).getByText('/home/ann/Docs')).toBeVisible()
    expect(within(dialog()).getByText(/can't be changed after a workflow is created/)).toBeVisible()
    await waitFor(() => expect(dialog()).toHaveTextContent('/home/ann/Docs → backups:/'))
    expect(await within(dialog()).findByRole('button', { name: /^backups\s*\(shared\)$/ })).toHaveAttribute('aria-pressed', 'true')

    const before = daemon.requests.length
    fireEvent.click(button('Save Backup'))
    await noticeShown('Backup updated')
    await waitFor(() => expect(daemon.requests.slice(before)).toEqual([
      put('f1', { dest_device_id: 'dev-a', dest_source: 'backups', dest_path: '' }),
      FOLDERS,
    ]))
  })

  test('"Set destination" on a folder without a server starts at the server step', async () => {
    const folder = { id: 'f9', label: 'Loose', path: '/loose', status: 'not_syncing' }
    const daemon = await openScreen({
      [FOLDERS]: { json: { folders: [folder] } },
      'PUT /api/folders/f9/destination': { json: { ok: true } },
    })
    fireEvent.click(button('Set destination', card('Loose')))
    expect(dialog()).toHaveAccessibleName('Edit Backup')
    expect(currentStep()).toHaveTextContent('Server')
    fireEvent.click(await within(dialog()).findByRole('button', { name: /Alpha NAS/ }))
    fireEvent.click(await within(dialog()).findByRole('button', { name: /^backups\s*\(shared\)$/ }))
    await waitFor(() => expect(button('Save Backup')).toBeEnabled())
    fireEvent.click(button('Save Backup'))
    await noticeShown('Backup updated')
    expect(daemon.requests).toContain(put('f9', { dest_device_id: 'dev-a', dest_source: 'backups', dest_path: '' }))
    expect(daemon.requests.some((r) => r.startsWith('POST /api/folders'))).toBe(false)
  })
})

describe('removing', () => {
  const folder = { id: 'f1', label: 'Docs', path: '/d', dest_device_id: 'dev-a', dest_source: 'backups', status: 'synced' }
  const question = 'Remove "Docs" from sync?\n\nThis only removes it from Corvane Auto Backup — your files on disk are not touched.'

  test('asks first, then removes and reads the list again', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true)
    const daemon = await openScreen({
      [FOLDERS]: [{ json: { folders: [folder] } }, { json: { folders: [] } }],
      'DELETE /api/folders/f1': { json: { ok: true } },
    })
    fireEvent.click(button('Remove', card('Docs')))
    expect(confirm).toHaveBeenLastCalledWith(question)
    expect(daemon.requests).not.toContain('DELETE /api/folders/f1')

    fireEvent.click(button('Remove', card('Docs')))
    await noticeShown('Folder removed')
    expect(await screen.findByText('No sync workflows yet')).toBeVisible()
    expect(daemon.requests.filter((r) => r === 'DELETE /api/folders/f1')).toHaveLength(1)
    // Focus does not fall out of the page with the removed card.
    expect(screen.getAllByRole('button', { name: 'Create Backup' })[0]).toHaveFocus()
  })

  test.each([
    { name: "the daemon's message", reply: { status: 404, json: { error: 'folder not found' } }, notice: 'folder not found' },
    { name: 'the default text', reply: new TypeError(''), notice: 'Failed to remove folder' },
  ])('a failure shows $name', async ({ reply, notice }) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    await openScreen({ [FOLDERS]: { json: { folders: [folder] } }, 'DELETE /api/folders/f1': reply })
    fireEvent.click(button('Remove', card('Docs')))
    await noticeShown(notice)
    expect(card('Docs')).toBeVisible()
  })
})
