import { useCallback, useState } from 'react'
import { api, errorMessage, withQuery, type DirListing, type WanServer, type WanVolume } from '../../api'
import { DestinationPicker } from '../../components/DestinationPicker'
import { LocalFolderPicker } from '../../components/LocalFolderPicker'
import { StepPanels, WizardDialog, type WizardStep } from '../../components/WizardDialog'
import { notify } from '../../notices'
import { WanServerPicker } from './WanServerPicker'

type StepKey = 'server' | 'source-dest'

const STEPS: WizardStep<StepKey>[] = [
  { key: 'server', label: 'Server' },
  { key: 'source-dest', label: 'Source & Destination' },
]

const INTERNET_NOTE =
  'This backup works from anywhere, but how fast it goes depends on your internet connection’s speed and stability. Going online and offline day to day is fine — syncing resumes on its own. Avoid cutting power or forcing sleep in the middle of backing up a large folder.'

const listVolumes = (deviceId: string) =>
  api.get<{ volumes?: WanVolume[] }>(withQuery('/api/wan/volumes', { device_id: deviceId }))

const browseServer = (deviceId: string, source: string, path: string) =>
  api.get<DirListing>(withQuery('/api/wan/browse', { device_id: deviceId, source, path }))

/** Sets up a backup to a server shared with the account: the server, then the source and the destination. */
export function WanWizard({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const [step, setStep] = useState<StepKey>('server')
  const [server, setServer] = useState<WanServer | null>(null)
  const [source, setSource] = useState('')
  const [volume, setVolume] = useState<WanVolume | null>(null)
  const [relPath, setRelPath] = useState('')
  const [submitting, setSubmitting] = useState(false)
  const [error, setError] = useState<string | null>(null)

  const canAdvance = step === 'server' ? server !== null : Boolean(source && server && volume?.name && volume.path)

  function chooseServer(chosen: WanServer) {
    // Another server has other volumes.
    if (server?.device_id !== chosen.device_id) setVolume(null)
    setServer(chosen)
    setStep('source-dest')
  }
  const chooseVolume = useCallback((v: WanVolume) => setVolume(v), [])

  async function submit() {
    if (!server || !volume) return
    setError(null)
    setSubmitting(true)
    try {
      await api.post('/api/wan/backups', {
        server_device_id: server.device_id,
        org_id: server.org?.id ?? '',
        source_path: source,
        volume_path: volume.path ?? '',
        rel_path: relPath,
      })
      notify.success('Backup created')
      onDone()
    } catch (err) {
      setError(errorMessage(err, 'Failed to create this backup'))
      setSubmitting(false)
    }
  }

  const pickerServer = server ? { deviceId: server.device_id, name: server.name } : null
  return (
    <WizardDialog
      title="Create Backup via Internet"
      subtitle="Pick a server, then a folder on this computer and where it should back up to — the server can be on any network."
      steps={STEPS}
      step={step}
      canAdvance={canAdvance}
      submitting={submitting}
      submitLabel="Create Backup"
      error={error}
      summary={step === 'source-dest' && source && volume ? `${source} → ${volume.name}:/${relPath}` : undefined}
      onBack={() => setStep('server')}
      onNext={() => setStep('source-dest')}
      onSubmit={() => void submit()}
      onClose={onClose}
    >
      <StepPanels
        step={step}
        panels={{
          server: () => <WanServerPicker chosen={server} onChoose={chooseServer} />,
          'source-dest': () => (
            <div className="grid grid-cols-1 gap-6 md:grid-cols-2 md:gap-8">
              <LocalFolderPicker onSource={setSource} note={INTERNET_NOTE} />
              <DestinationPicker
                server={pickerServer}
                volume={volume?.name ?? ''}
                onVolume={chooseVolume}
                onPath={setRelPath}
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
