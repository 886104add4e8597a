import { useEffect, useState } from 'react'
import { HardDrive, Info } from 'lucide-react'
import { api, errorMessage, withQuery, type DirEntry, type DirListing } from '../api'
import { ErrorBox } from '../ui/ErrorBox'
import { Spinner } from '../ui/Loading'
import { ChoiceChip, FolderBrowserView, PickerSection, useFolderBrowser } from './FolderBrowser'

const listLocal = (path: string) => api.get<DirListing>(withQuery('/api/browse', { path }))

/**
 * Picks a folder on this computer: a drive, then folders one level at a time. The folder
 * currently open is the choice, reported through `onSource` ("" until one is open).
 */
export function LocalFolderPicker({ onSource, note }: { onSource: (path: string) => void; note?: string }) {
  const browser = useFolderBrowser(listLocal)
  const [drives, setDrives] = useState<DirEntry[] | null>(null)
  const [drivesError, setDrivesError] = useState<string | null>(null)
  const { openRoot, current } = browser

  useEffect(() => {
    let live = true
    api.get<DirListing>('/api/browse').then(
      (reply) => {
        if (!live) return
        const found = reply.dirs ?? []
        setDrives(found)
        // A computer without drive letters answers with the folder to start from instead.
        if (found.length === 0 && reply.path) openRoot({ name: reply.path, path: reply.path })
      },
      (err) => {
        if (!live) return
        setDrives([])
        setDrivesError(errorMessage(err, 'Could not list local drives'))
      },
    )
    return () => {
      live = false
    }
  }, [openRoot])

  useEffect(() => {
    onSource(current ?? '')
  }, [current, onSource])

  return (
    <div className="space-y-4">
      <div>
        <p className="text-sm font-semibold text-slate-900 dark:text-white">Source</p>
        <p className="mt-0.5 text-sm break-all text-slate-500 dark:text-slate-400">
          {current || 'Select a folder'}
        </p>
      </div>

      {drives === null ? (
        <p className="flex items-center gap-2 text-sm text-slate-500 dark:text-slate-400">
          <Spinner className="size-4" />
          Loading drives…
        </p>
      ) : (
        drives.length > 0 && (
          <PickerSection title="Drive">
            <ul className="flex flex-wrap gap-2">
              {drives.map((drive) => (
                <li key={drive.path}>
                  <ChoiceChip chosen={browser.root?.path === drive.path} onChoose={() => openRoot(drive)}>
                    <HardDrive className="size-4" aria-hidden="true" />
                    {drive.name}
                  </ChoiceChip>
                </li>
              ))}
            </ul>
          </PickerSection>
        )
      )}

      <FolderBrowserView browser={browser} rootLabel={browser.root?.name ?? '/'} />

      {(drivesError || browser.error) && <ErrorBox>{drivesError || browser.error}</ErrorBox>}

      {note && (
        <p className="flex gap-2.5 rounded-lg bg-slate-50 px-3.5 py-3 text-sm text-slate-600 dark:bg-ink-800 dark:text-slate-300">
          <Info className="mt-0.5 size-4 shrink-0 text-primary-500" aria-hidden="true" />
          <span>{note}</span>
        </p>
      )}
    </div>
  )
}
