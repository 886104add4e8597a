import { useEffect, useState } from 'react'
import { Database } from 'lucide-react'
import { errorMessage, type DirListing } from '../api'
import { ErrorBox } from '../ui/ErrorBox'
import { Spinner } from '../ui/Loading'
import { ChoiceChip, FolderBrowserView, PickerSection, useFolderBrowser } from './FolderBrowser'

export interface DestinationVolume {
  name: string
  shared?: boolean
}

export interface DestinationPickerProps<V extends DestinationVolume> {
  /** The server's device id and name; nothing is listed without one. */
  server: { deviceId: string; name?: string } | null
  /** The chosen volume's name ("" for none). */
  volume: string
  onVolume: (volume: V) => void
  /** Receives the folder open on the volume, relative to it. */
  onPath: (path: string) => void
  listVolumes: (deviceId: string) => Promise<{ volumes?: V[] }>
  browse: (deviceId: string, volume: string, path: string) => Promise<DirListing>
}

/**
 * Picks where on a server a backup goes: one of its volumes, then a folder on it. Every
 * time the server or the volume changes, browsing starts again at the volume's root.
 */
export function DestinationPicker<V extends DestinationVolume>({
  server,
  volume,
  onVolume,
  onPath,
  listVolumes,
  browse,
}: DestinationPickerProps<V>) {
  const deviceId = server?.deviceId ?? ''
  const [volumes, setVolumes] = useState<V[] | null>(null)
  const [volumesError, setVolumesError] = useState<string | null>(null)
  const browser = useFolderBrowser((path) => browse(deviceId, volume, path))
  const { openRoot, clear, current } = browser

  useEffect(() => {
    setVolumes(null)
    setVolumesError(null)
    if (!deviceId) return
    let live = true
    listVolumes(deviceId).then(
      (reply) => live && setVolumes(reply.volumes ?? []),
      (err) => {
        if (!live) return
        setVolumes([])
        setVolumesError(errorMessage(err, "Could not list this server's disks"))
      },
    )
    return () => {
      live = false
    }
  }, [deviceId, listVolumes])

  useEffect(() => {
    if (deviceId && volume) openRoot({ name: volume, path: '' })
    else clear()
  }, [deviceId, volume, openRoot, clear])

  useEffect(() => {
    onPath(current ?? '')
  }, [current, onPath])

  const error = volumesError || browser.error
  return (
    <div className="space-y-4">
      <div>
        <p className="text-sm font-semibold text-slate-900 dark:text-white">Choose a destination</p>
        <p className="mt-0.5 text-sm break-all text-slate-500 dark:text-slate-400">
          {server?.name || 'Corvane Server'}
          {volume && ` · ${volume}:/${current ?? ''}`}
        </p>
      </div>

      {server && (
        <PickerSection title="Volume">
          {volumes === null ? (
            <p className="flex items-center gap-2 text-sm text-slate-500 dark:text-slate-400">
              <Spinner className="size-4" />
              Loading disks…
            </p>
          ) : volumes.length === 0 ? (
            !volumesError && <p className="text-sm text-slate-500 dark:text-slate-400">No disks found on this server.</p>
          ) : (
            <ul className="flex flex-wrap gap-2">
              {volumes.map((v) => (
                <li key={v.name}>
                  <ChoiceChip chosen={v.name === volume} onChoose={() => onVolume(v)}>
                    <Database className="size-4" aria-hidden="true" />
                    {v.name}
                    {v.shared && <span className="font-normal text-slate-500 dark:text-slate-400">(shared)</span>}
                  </ChoiceChip>
                </li>
              ))}
            </ul>
          )}
        </PickerSection>
      )}

      {volume && <FolderBrowserView browser={browser} rootLabel={volume} />}

      {error && <ErrorBox>{error}</ErrorBox>}
    </div>
  )
}
