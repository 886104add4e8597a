import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react'
import { ArrowRight, FolderSync, Laptop, Pause, Play, Plus, Server, Trash2, type LucideIcon } from 'lucide-react'
import { api, errorMessage, type Connection, type SyncedFolder } from '../../api'
import { CopyProgressBar } from '../../components/CopyProgressBar'
import { getEarly } from '../../early'
import { useEarlyState } from '../../hooks/useEarlyState'
import { useFolderEvents } from '../../hooks/useFolderEvents'
import { notify } from '../../notices'
import { Badge, PausedBadge, type Tone } from '../../ui/Badge'
import { Button, IconButton } from '../../ui/Button'
import { Card } from '../../ui/Card'
import { ErrorBox } from '../../ui/ErrorBox'
import { Skeleton, SkeletonRow } from '../../ui/Loading'
import { PageHeader } from '../../ui/PageHeader'
import { BandwidthSettings } from './BandwidthSettings'
import { LanWizard, type LanWizardMode } from './LanWizard'

type Dot = 'green' | 'red' | 'pulse'

interface StatusBadge {
  label: string
  tone: Tone
  dot?: Dot
  tooltip?: string
}

/** The badge of a folder, by the first rule that matches; `connected` is null when unknown. */
function folderBadge(folder: SyncedFolder, connected: ReadonlySet<string> | null): StatusBadge {
  if (!folder.dest_source) return { label: 'No destination', tone: 'gray' }
  if (folder.dest_device_id && connected && !connected.has(folder.dest_device_id)) {
    return { label: 'Not connected', tone: 'amber', tooltip: 'This server is no longer connected' }
  }
  switch (folder.status) {
    case 'error':
      return { label: 'Error', tone: 'red', dot: 'red', tooltip: folder.last_error }
    case 'not_syncing':
      return { label: 'Not syncing', tone: 'gray', tooltip: folder.last_error }
    case 'syncing':
      return { label: 'Syncing…', tone: 'blue', dot: 'pulse' }
    default:
      return { label: 'Synced', tone: 'green', dot: 'green' }
  }
}

function destinationOf(folder: SyncedFolder): string {
  if (!folder.dest_source) return 'No destination set'
  return folder.dest_path ? `${folder.dest_source}/${folder.dest_path}` : folder.dest_source
}

function removeQuestion(folder: SyncedFolder): string {
  return `Remove "${folder.label ?? ''}" from sync?\n\nThis only removes it from Corvane Auto Backup — your files on disk are not touched.`
}

const CONNECTIONS_URL = '/api/connections'

/** The "Backup via LAN" screen: the folders copied to LAN servers, and the wizard that sets them up. */
export function LanBackups() {
  const { folders, reload, put } = useFolderEvents()
  // Without the connections, no folder is called disconnected on a guess.
  const [connections, setConnections, hadConnections] = useEarlyState<
    { servers?: Connection[] },
    Connection[] | 'loading' | 'failed'
  >(CONNECTIONS_URL, (reply) => reply.servers ?? [], 'loading')
  const [wizard, setWizard] = useState<LanWizardMode | null>(null)
  // The folders whose pause or resume is on its way.
  const [switching, setSwitching] = useState<ReadonlySet<string>>(new Set())
  const createButton = useRef<HTMLButtonElement>(null)
  const live = useRef(true)

  /** `afterChange`: the user just changed the list, and the control they used may be gone. */
  const readFolders = useCallback(
    async (afterChange = false) => {
      await reload()
      // Keyboard focus must not fall out of the page with a removed card's button.
      if (afterChange && live.current && document.activeElement === document.body) createButton.current?.focus()
    },
    [reload],
  )

  const readConnections = useCallback(async () => {
    try {
      const reply = await getEarly<{ servers?: Connection[] }>(CONNECTIONS_URL)
      if (live.current) setConnections(reply.servers ?? [])
    } catch {
      if (live.current) setConnections('failed')
    }
  }, [])

  useEffect(() => {
    live.current = true
    if (!hadConnections) void readConnections()
    return () => {
      live.current = false
    }
  }, [readConnections, hadConnections])

  async function setPaused(folder: SyncedFolder, pause: boolean) {
    setSwitching((s) => new Set(s).add(folder.id))
    try {
      const entry = await api.post<SyncedFolder>(`/api/folders/${encodeURIComponent(folder.id)}/${pause ? 'pause' : 'resume'}`)
      if (entry && typeof entry.id === 'string') put(entry)
      notify.success(pause ? 'Backup paused' : 'Backup resumed')
    } catch (err) {
      notify.error(errorMessage(err, pause ? 'Could not pause this backup' : 'Could not resume this backup'))
    } finally {
      if (live.current) {
        setSwitching((s) => {
          const next = new Set(s)
          next.delete(folder.id)
          return next
        })
      }
    }
  }

  async function remove(folder: SyncedFolder) {
    if (!window.confirm(removeQuestion(folder))) return
    try {
      await api.delete(`/api/folders/${encodeURIComponent(folder.id)}`)
      notify.success('Folder removed')
      await readFolders(true)
    } catch (err) {
      notify.error(errorMessage(err, 'Failed to remove folder'))
    }
  }

  function finished(mode: LanWizardMode) {
    setWizard(null)
    if (mode.kind === 'create') void readConnections()
    void readFolders(true)
  }

  const connectionList = Array.isArray(connections) ? connections : []
  const connected = Array.isArray(connections) ? new Set(connections.map((c) => c.device_id)) : null
  const openCreate = () => setWizard({ kind: 'create' })

  return (
    <div className="space-y-6 animate-rise">
      <PageHeader
        eyebrow="Sync"
        title="Backup via LAN"
        description="Keep a folder on this computer synced to a Corvane server on your local network."
        actions={
          <Button ref={createButton} onClick={openCreate}>
            <Plus className="size-4" aria-hidden="true" />
            Create Backup
          </Button>
        }
      />

      {folders.state === 'loading' || connections === 'loading' ? (
        <div className="space-y-4" aria-busy="true">
          {[0, 1].map((i) => (
            <Card key={i} className="flex items-center gap-4 p-5">
              <SkeletonRow />
              <Skeleton className="h-8 w-28" />
            </Card>
          ))}
        </div>
      ) : folders.state === 'failed' ? (
        <Card className="space-y-4 p-5 sm:p-6">
          <ErrorBox>{folders.error}</ErrorBox>
          <Button variant="secondary" onClick={() => void readFolders(true)}>
            Try again
          </Button>
        </Card>
      ) : folders.value.length === 0 ? (
        <Card className="flex flex-col items-center px-6 py-14 text-center">
          <span className="flex size-12 items-center justify-center rounded-2xl bg-primary-50 text-primary-600 dark:bg-primary-500/10 dark:text-primary-400">
            <FolderSync className="size-6" aria-hidden="true" />
          </span>
          <p className="mt-4 font-medium text-slate-900 dark:text-white">No sync workflows yet</p>
          <p className="mt-1 max-w-sm text-sm text-slate-500 dark:text-slate-400">
            Create a backup to keep a folder on this computer in sync with a server on your network.
          </p>
          <Button className="mt-6" onClick={openCreate}>
            <Plus className="size-4" aria-hidden="true" />
            Create Backup
          </Button>
        </Card>
      ) : (
        <ul className="space-y-4" aria-label="Synced folders">
          {folders.value.map((folder) => (
            <FolderCard
              key={folder.id}
              folder={folder}
              serverName={connectionList.find((c) => c.device_id === folder.dest_device_id)?.name}
              badge={folderBadge(folder, connected)}
              switching={switching.has(folder.id)}
              onPause={(pause) => void setPaused(folder, pause)}
              onEdit={() => setWizard({ kind: 'edit', folder })}
              onRemove={() => void remove(folder)}
            />
          ))}
        </ul>
      )}

      <BandwidthSettings />

      {wizard && (
        <LanWizard
          mode={wizard}
          connections={connectionList}
          onClose={() => setWizard(null)}
          onDone={() => finished(wizard)}
          onFolderAdded={() => void readFolders()}
        />
      )}
    </div>
  )
}

function FolderCard({
  folder,
  serverName,
  badge,
  switching,
  onPause,
  onEdit,
  onRemove,
}: {
  folder: SyncedFolder
  serverName?: string
  badge: StatusBadge
  switching: boolean
  onPause: (pause: boolean) => void
  onEdit: () => void
  onRemove: () => void
}) {
  const labelId = `folder-${folder.id}`
  const hasDestination = Boolean(folder.dest_source)
  const paused = folder.paused === true
  return (
    <li>
      <Card aria-labelledby={labelId} className="p-4 sm:p-5">
        <div className="flex flex-col gap-4 lg:flex-row lg:items-center">
          <div className="grid min-w-0 flex-1 items-center gap-3 sm:grid-cols-[minmax(0,1fr)_auto_minmax(0,1fr)] sm:gap-4">
            <End icon={Laptop} caption="This computer" titleId={labelId} title={folder.label ?? ''} detail={folder.path} />
            <ArrowRight
              className="ml-2.5 size-5 shrink-0 rotate-90 text-slate-300 sm:mx-auto sm:rotate-0 dark:text-slate-600"
              aria-hidden="true"
            />
            <End icon={Server} caption={serverName || 'Corvane Server'} title={destinationOf(folder)} muted={!hasDestination} />
          </div>
          <div className="flex flex-wrap items-center gap-2 border-t border-slate-100 pt-3 lg:border-0 lg:pt-0 dark:border-ink-700">
            {paused && <PausedBadge />}
            <FolderStatus badge={badge} />
            <div className="ml-auto flex items-center gap-1.5">
              {hasDestination && (
                <Button variant="secondary" size="sm" onClick={() => onPause(!paused)} disabled={switching} title={paused ? 'Resume' : 'Pause'}>
                  {paused ? <Play className="size-4" aria-hidden="true" /> : <Pause className="size-4" aria-hidden="true" />}
                  {/* On narrow windows the icon stands alone; the name stays for screen readers. */}
                  <span className="max-sm:sr-only">{paused ? 'Resume' : 'Pause'}</span>
                </Button>
              )}
              <Button
                variant="secondary"
                size="sm"
                onClick={onEdit}
                title={hasDestination ? 'Edit workflow' : 'Set destination'}
              >
                {hasDestination ? 'Edit Backup' : 'Set destination'}
              </Button>
              <IconButton label="Remove" onClick={onRemove} className="hover:bg-red-50 hover:text-red-600 dark:hover:bg-red-500/10 dark:hover:text-red-400">
                <Trash2 className="size-[18px]" aria-hidden="true" />
              </IconButton>
            </div>
          </div>
        </div>
        {folder.progress && !paused && (
          <CopyProgressBar progress={folder.progress} label={`Copying ${folder.label ?? ''}`} className="mt-4" />
        )}
      </Card>
    </li>
  )
}

/** One end of a backup card: an icon, a caption, and what it is. */
export function End({
  icon: Icon,
  caption,
  title,
  titleId,
  detail,
  muted = false,
}: {
  icon: LucideIcon
  caption: string
  title: string
  titleId?: string
  detail?: string
  muted?: boolean
}) {
  return (
    <div className="flex min-w-0 items-center gap-3">
      <span className="flex size-10 shrink-0 items-center justify-center rounded-xl bg-slate-100 text-slate-500 dark:bg-ink-800 dark:text-slate-400">
        <Icon className="size-5" aria-hidden="true" />
      </span>
      <div className="min-w-0">
        <p className="truncate text-xs font-medium text-slate-500 dark:text-slate-400">{caption}</p>
        <p
          id={titleId}
          title={title}
          className={`truncate text-sm font-semibold ${muted ? 'text-slate-400 dark:text-slate-500' : 'text-slate-900 dark:text-white'}`}
        >
          {title}
        </p>
        {detail && (
          <p className="line-clamp-2 text-xs break-all text-slate-500 dark:text-slate-400">
            {detail}
          </p>
        )}
      </div>
    </div>
  )
}

const dots: Record<Dot, ReactNode> = {
  green: <span className="size-1.5 rounded-full bg-emerald-500" aria-hidden="true" />,
  red: <span className="size-1.5 rounded-full bg-red-500" aria-hidden="true" />,
  pulse: <span className="size-1.5 rounded-full bg-primary-500 motion-safe:animate-pulse" aria-hidden="true" />,
}

function FolderStatus({ badge }: { badge: StatusBadge }) {
  return (
    <Badge tone={badge.tone} title={badge.tooltip}>
      {badge.dot && dots[badge.dot]}
      {badge.label}
      {/* A tooltip alone reaches neither keyboards nor screen readers. */}
      {badge.tooltip && <span className="sr-only">: {badge.tooltip}</span>}
    </Badge>
  )
}
