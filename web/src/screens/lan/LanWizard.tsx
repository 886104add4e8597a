import { useCallback, useState } from 'react'
import { FolderLock } from 'lucide-react'
import { api, errorMessage, withQuery, type Connection, type DirListing, type SyncedFolder, type Volume } from '../../api'
import { DestinationPicker } from '../../components/DestinationPicker'
import { ExcludeList, samePatterns } from '../../components/ExcludeList'
import { LocalFolderPicker } from '../../components/LocalFolderPicker'
import { StepPanels, WizardDialog, type WizardStep } from '../../components/WizardDialog'
import { notify } from '../../notices'
import { ServerPicker, type ChosenServer } from './ServerPicker'

export type LanWizardMode = { kind: 'create' } | { kind: 'edit'; folder: SyncedFolder }

type StepKey = 'server' | 'source-dest'

const SERVER_STEP: WizardStep<StepKey> = { key: 'server', label: 'Server' }
const SOURCE_DEST_STEP: WizardStep<StepKey> = { key: 'source-dest', label: 'Source & Destination' }

const SAME_NETWORK_NOTE =
  'Keep both devices on the same Wi-Fi or network while backing up. Syncing pauses while this computer sleeps or is off the network.'

const listVolumes = (deviceId: string) =>
  api.get<{ volumes?: Volume[] }>(withQuery('/api/destination/volumes', { device_id: deviceId }))

const browseServer = (deviceId: string, source: string, path: string) =>
  api.get<DirListing>(withQuery('/api/destination/browse', { device_id: deviceId, source, path }))

function stepsFor(mode: LanWizardMode): WizardStep<StepKey>[] {
  // A folder that never had a destination has no server to start from: its user picks one first.
  if (mode.kind === 'create' || !mode.folder.dest_device_id) return [SERVER_STEP, SOURCE_DEST_STEP]
  return [SOURCE_DEST_STEP]
}

/**
 * Creates a LAN backup (server, then source and destination), or changes where an existing
 * folder goes. `onDone` fires once everything is saved; `onFolderAdded` when a new folder
 * was added but setting its destination failed, so that it stays on the daemon without one.
 */
export function LanWizard({
  mode,
  connections,
  onClose,
  onDone,
  onFolderAdded,
}: {
  mode: LanWizardMode
  connections: readonly Connection[]
  onClose: () => void
  onDone: () => void
  onFolderAdded: () => void
}) {
  const editing = mode.kind === 'edit' ? mode.folder : null
  const steps = stepsFor(mode)
  const [step, setStep] = useState<StepKey>(steps[0].key)
  const [server, setServer] = useState<ChosenServer | null>(() =>
    editing?.dest_device_id
      ? { deviceId: editing.dest_device_id, name: connections.find((c) => c.device_id === editing.dest_device_id)?.name }
      : null,
  )
  const [source, setSource] = useState(editing?.path ?? '')
  const [volume, setVolume] = useState(editing?.dest_source ?? '')
  const [destPath, setDestPath] = useState('')
  const [excludes, setExcludes] = useState<string[]>(editing?.excludes ?? [])
  const [submitting, setSubmitting] = useState(false)
  const [error, setError] = useState<string | null>(null)
  // The folder an earlier, half-failed submit created: submitting again only sets its destination
  // (and its exclusions, if they were changed since).
  const [created, setCreated] = useState<{ path: string; id: string; excludes: string[] } | null>(null)

  const index = steps.findIndex((s) => s.key === step)
  const canAdvance = step === 'server' ? server !== null : Boolean(source && server && volume)

  function chooseServer(chosen: ChosenServer) {
    // Another server has other volumes.
    if (server?.deviceId !== chosen.deviceId) setVolume('')
    setServer(chosen)
    setStep('source-dest')
  }
  const chooseVolume = useCallback((v: Volume) => setVolume(v.name), [])

  async function submit() {
    if (!server) return
    setError(null)
    setSubmitting(true)
    let added = false
    try {
      let id: string
      let savedExcludes: string[]
      if (editing) {
        id = editing.id
        savedExcludes = editing.excludes ?? []
      } else if (created?.path === source) {
        id = created.id
        savedExcludes = created.excludes
      } else {
        // An old daemon knows no exclusions: without any, the request is the one it knows.
        const folder = await api.post<SyncedFolder>('/api/folders', excludes.length ? { path: source, excludes } : { path: source })
        id = folder.id
        savedExcludes = excludes
        setCreated({ path: source, id, excludes })
        added = true
      }
      if (!samePatterns(excludes, savedExcludes)) {
        await api.put(`/api/folders/${encodeURIComponent(id)}/excludes`, { excludes })
        if (created?.id === id) setCreated({ ...created, excludes })
      }
      await api.put(`/api/folders/${encodeURIComponent(id)}/destination`, {
        dest_device_id: server.deviceId,
        dest_source: volume,
        dest_path: destPath,
      })
      notify.success(editing ? 'Backup updated' : 'Backup created')
      onDone()
    } catch (err) {
      if (added) onFolderAdded()
      setError(errorMessage(err, 'Failed to save this workflow'))
      setSubmitting(false)
    }
  }

  return (
    <WizardDialog
      title={editing ? 'Edit Backup' : 'Create Backup via LAN'}
      subtitle={
        editing
          ? 'Change where this folder syncs to.'
          : 'Pick a server on your network, then a folder on this computer and where it should sync to.'
      }
      steps={steps}
      step={step}
      canAdvance={canAdvance}
      submitting={submitting}
      submitLabel={editing ? 'Save Backup' : 'Create Backup'}
      error={error}
      summary={step === 'source-dest' && source && volume ? `${source} → ${volume}:/${destPath}` : undefined}
      onBack={() => setStep(steps[Math.max(0, index - 1)].key)}
      onNext={() => setStep(steps[Math.min(steps.length - 1, index + 1)].key)}
      onSubmit={() => void submit()}
      onClose={onClose}
    >
      <StepPanels
        step={step}
        panels={{
          server: () => <ServerPicker chosen={server?.deviceId ?? null} onChoose={chooseServer} />,
          'source-dest': () => (
            <div className="grid grid-cols-1 gap-6 md:grid-cols-2 md:gap-8">
              <div className="space-y-6">
                {editing ? (
                  <FixedSource path={editing.path ?? ''} />
                ) : (
                  <LocalFolderPicker onSource={setSource} note={SAME_NETWORK_NOTE} />
                )}
                <ExcludeList patterns={excludes} onChange={setExcludes} />
              </div>
              <DestinationPicker
                server={server}
                volume={volume}
                onVolume={chooseVolume}
                onPath={setDestPath}
                listVolumes={listVolumes}
                browse={browseServer}
              />
            </div>
          ),
        }}
      />
    </WizardDialog>
  )
}

function FixedSource({ path }: { path: string }) {
  return (
    <div className="space-y-3">
      <p className="text-sm font-semibold text-slate-900 dark:text-white">Source</p>
      <p className="flex items-center gap-2.5 rounded-lg border border-slate-200 bg-slate-50 px-3.5 py-2.5 text-sm break-all text-slate-700 dark:border-ink-700 dark:bg-ink-800 dark:text-slate-200">
        <FolderLock className="size-4 shrink-0 text-slate-400" aria-hidden="true" />
        {path}
      </p>
      <p className="text-sm text-slate-500 dark:text-slate-400">
        The source folder can&apos;t be changed after a workflow is created — remove this folder and add it again to
        sync a different one.
      </p>
    </div>
  )
}
