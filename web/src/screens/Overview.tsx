import { useEffect, type ReactNode } from 'react'
import { Link } from 'react-router'
import { ArrowRight, ChevronRight, FolderSync, Globe, Inbox, Mail, Network, Tag, type LucideIcon } from 'lucide-react'
import { errorMessage, type CopyProgress, type SyncedFolder, type WanBackup } from '../api'
import { CopyProgressBar } from '../components/CopyProgressBar'
import { getEarly } from '../early'
import { useEarlyState } from '../hooks/useEarlyState'
import { useFolderEvents } from '../hooks/useFolderEvents'
import { useVersion } from '../hooks/useVersion'
import { ROUTES } from '../routes'
import { useSession } from '../session'
import { Badge, PausedBadge } from '../ui/Badge'
import { Card, CardHeader } from '../ui/Card'
import { ErrorBox } from '../ui/ErrorBox'
import { IconBox } from '../ui/IconBox'
import { Skeleton, SkeletonRow } from '../ui/Loading'
import { PageHeader } from '../ui/PageHeader'

interface BackupRow {
  key: string
  title: string
  target: string
  kind: 'LAN' | 'Internet'
  to: string
  paused?: boolean
  progress?: CopyProgress
}

function lanTarget(folder: SyncedFolder): string {
  if (!folder.dest_source) return 'No destination set'
  return folder.dest_path ? `${folder.dest_source}/${folder.dest_path}` : folder.dest_source
}

function toRows(folders: SyncedFolder[], backups: WanBackup[]): BackupRow[] {
  return [
    ...folders.map((f) => ({
      key: `lan-${f.id}`,
      title: f.label ?? '',
      target: lanTarget(f),
      kind: 'LAN' as const,
      to: ROUTES.SYNCED_FOLDERS,
      paused: f.paused === true,
      progress: f.paused ? undefined : f.progress,
    })),
    ...backups.map((b) => ({
      key: `wan-${b.id}`,
      title: b.source_path ?? '',
      target: b.server_name || 'Corvane Server',
      kind: 'Internet' as const,
      to: ROUTES.REMOTE_BACKUPS,
    })),
  ]
}

/** One backup list as read: what it holds, or why it could not be read. */
interface ListRead<T> {
  items: T[]
  error: string | null
}

const WAN_BACKUPS_URL = '/api/wan/backups'

function readBackups(): Promise<ListRead<WanBackup>> {
  return getEarly<{ backups?: WanBackup[] }>(WAN_BACKUPS_URL).then(
    (reply) => ({ items: reply.backups ?? [], error: null }),
    (err) => ({ items: [], error: `Backup via Internet: ${errorMessage(err, 'could not be read')}` }),
  )
}

export function Overview() {
  // The guard shows this screen only once the session holds the user.
  const me = useSession((s) => s.user)
  const version = useVersion()
  const { folders: folderList } = useFolderEvents()
  const [backups, setBackups, hadBackups] = useEarlyState<{ backups?: WanBackup[] }, ListRead<WanBackup> | null>(
    WAN_BACKUPS_URL,
    (reply) => ({ items: reply.backups ?? [], error: null }),
    null,
  )

  useEffect(() => {
    if (hadBackups) return
    let live = true
    void readBackups().then((read) => live && setBackups(read))
    return () => {
      live = false
    }
  }, [hadBackups, setBackups])

  // Each list stands alone: one failing must not hide the other; both are shown once both are in.
  const folders: ListRead<SyncedFolder> | null =
    folderList.state === 'loading'
      ? null
      : folderList.state === 'ok'
        ? { items: folderList.value, error: null }
        : { items: [], error: `Backup via LAN: ${folderList.error}` }
  const lists = folders && backups && { folders, backups }

  const rows = lists && toRows(lists.folders.items, lists.backups.items)
  const errors = lists ? [lists.folders.error, lists.backups.error].filter((e): e is string => e !== null) : []

  return (
    <div className="space-y-6 animate-rise">
      <PageHeader
        eyebrow="Overview"
        title={`Hi, ${me?.name || 'Corvane Auto Backup'}`}
        description="Your client is running on this computer."
      />

      <Card>
        <div className="flex items-start gap-4 p-5 sm:p-6">
          <span className="relative mt-1.5 flex size-3 shrink-0" aria-hidden="true">
            <span className="absolute inline-flex size-full rounded-full bg-emerald-400 opacity-60 motion-safe:animate-ping" />
            <span className="relative inline-flex size-3 rounded-full bg-emerald-500" />
          </span>
          <div className="min-w-0">
            <div className="flex flex-wrap items-center gap-2.5">
              <h2 className="text-base font-semibold text-slate-900 dark:text-white">Corvane Auto Backup is active</h2>
              <Badge tone="green">Online</Badge>
            </div>
            <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">
              Connected and ready. Choose folders to keep synced with your Corvane server.
            </p>
          </div>
        </div>
      </Card>

      <div className="grid gap-4 sm:grid-cols-3">
        <Tile icon={Mail} label="Signed in as">
          {me?.email || '—'}
        </Tile>
        <Tile icon={FolderSync} label="Synced folders">
          {!lists ? <Skeleton className="h-5 w-8" /> : lists.folders.error ? '—' : lists.folders.items.length}
        </Tile>
        <Tile icon={Tag} label="Version">
          {version ? `v${version}` : '—'}
        </Tile>
      </div>

      <div className="grid items-start gap-6 lg:grid-cols-5">
        <Card className="overflow-hidden lg:col-span-3">
          <CardHeader
            eyebrow="Backups"
            title="Active Backups"
            aside={
              rows && (
                <span className="rounded-full bg-slate-100 px-2.5 py-0.5 text-xs font-semibold text-slate-600 tabular-nums dark:bg-ink-700 dark:text-slate-300">
                  {rows.length}
                </span>
              )
            }
          />
          <BackupList rows={rows} errors={errors} />
        </Card>

        <Card className="lg:col-span-2">
          <CardHeader eyebrow="About" title="How Corvane Auto Backup works" />
          <div className="space-y-5 p-5 sm:p-6">
            <p className="text-sm leading-relaxed text-slate-600 dark:text-slate-300">
              Corvane Auto Backup connects and syncs data to any Corvane device which you have access to.
            </p>
            <ol className="space-y-4">
              {aboutPoints.map(([title, text], i) => (
                <li key={title} className="flex gap-3">
                  <span className="flex size-6 shrink-0 items-center justify-center rounded-full bg-primary-50 text-xs font-semibold text-primary-700 dark:bg-primary-500/15 dark:text-primary-300">
                    {i + 1}
                  </span>
                  <div>
                    <p className="text-sm font-medium text-slate-900 dark:text-white">{title}</p>
                    <p className="mt-0.5 text-sm text-slate-500 dark:text-slate-400">{text}</p>
                  </div>
                </li>
              ))}
            </ol>
            <div className="grid gap-3 pt-1">
              <LinkCard to={ROUTES.SYNCED_FOLDERS} icon={Network} title="Backup via LAN" text="Fast, private syncing over your own network" />
              <LinkCard to={ROUTES.REMOTE_BACKUPS} icon={Globe} title="Backup via Internet" text="Reach any server you own, wherever you are" />
            </div>
          </div>
        </Card>
      </div>
    </div>
  )
}

const aboutPoints: [string, string][] = [
  ['Pick a folder', 'Choose a folder on this computer to keep synced.'],
  ['Stay connected', 'Corvane Auto Backup keeps that folder linked to your server.'],
  ['Your data stays yours', 'Runs on your own network or over the internet — always your choice.'],
]

function Tile({ icon, label, children }: { icon: LucideIcon; label: string; children: ReactNode }) {
  return (
    <Card className="flex items-center gap-4 p-5">
      <IconBox icon={icon} />
      <div className="min-w-0">
        <p className="text-xs font-medium text-slate-500 dark:text-slate-400">{label}</p>
        <div className="mt-0.5 truncate text-base font-semibold text-slate-900 tabular-nums dark:text-white">{children}</div>
      </div>
    </Card>
  )
}

function BackupList({ rows, errors }: { rows: BackupRow[] | null; errors: string[] }) {
  if (!rows) {
    return (
      <ul className="divide-y divide-slate-100 dark:divide-ink-700" aria-busy="true">
        {[0, 1, 2].map((i) => (
          <li key={i} className="flex items-center gap-4 px-5 py-4 sm:px-6">
            <SkeletonRow />
          </li>
        ))}
      </ul>
    )
  }
  if (errors.length > 0) {
    return (
      <>
        <div className="space-y-2 px-5 py-4 sm:px-6">
          {errors.map((error) => (
            <ErrorBox key={error}>{error}</ErrorBox>
          ))}
        </div>
        <Rows rows={rows} />
      </>
    )
  }
  if (rows.length === 0) {
    return (
      <div className="flex flex-col items-center px-6 py-14 text-center">
        <span className="flex size-12 items-center justify-center rounded-2xl bg-slate-100 text-slate-400 dark:bg-ink-800 dark:text-slate-500">
          <Inbox className="size-6" aria-hidden="true" />
        </span>
        <p className="mt-4 font-medium text-slate-900 dark:text-white">No backups yet</p>
        <p className="mt-1 max-w-xs text-sm text-slate-500 dark:text-slate-400">
          Create one from Backup via LAN or Backup via Internet to see it here.
        </p>
      </div>
    )
  }
  return <Rows rows={rows} />
}

function Rows({ rows }: { rows: BackupRow[] }) {
  return (
    <ul className="divide-y divide-slate-100 dark:divide-ink-700">
      {rows.map((row) => {
        return (
          <li key={row.key}>
            <Link
              to={row.to}
              className="group block px-5 py-4 transition-colors hover:bg-slate-50 focus-visible:-outline-offset-2 sm:px-6 dark:hover:bg-ink-800"
            >
              <div className="flex items-center gap-4">
                <IconBox icon={row.kind === 'LAN' ? Network : Globe} tone="muted" />
                <div className="min-w-0 flex-1">
                  <p className="truncate text-sm font-medium text-slate-900 dark:text-white">{row.title}</p>
                  <p className="mt-0.5 truncate text-sm text-slate-500 dark:text-slate-400">→ {row.target}</p>
                </div>
                <div className="flex flex-col items-end gap-1.5 sm:flex-row sm:items-center">
                  {row.paused && <PausedBadge />}
                  <Badge tone={row.kind === 'LAN' ? 'blue' : 'violet'}>{row.kind}</Badge>
                </div>
                <ChevronRight
                  className="size-4 shrink-0 text-slate-300 transition-transform group-hover:translate-x-0.5 dark:text-slate-600"
                  aria-hidden="true"
                />
              </div>
              {/* Under the whole row, lined up with the title: narrow windows leave the title column too tight for it. */}
              {row.progress && <CopyProgressBar progress={row.progress} label={`Copying ${row.title}`} className="mt-3 sm:ml-14 sm:mr-8" />}
            </Link>
          </li>
        )
      })}
    </ul>
  )
}

function LinkCard({ to, icon, title, text }: { to: string; icon: LucideIcon; title: string; text: string }) {
  return (
    <Link
      to={to}
      className="group flex items-center gap-3 rounded-xl border border-slate-200 p-3.5 transition-colors hover:border-primary-300 hover:bg-primary-50/50 dark:border-ink-700 dark:hover:border-primary-500/40 dark:hover:bg-primary-500/5"
    >
      <IconBox icon={icon} tone="solid" small />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium text-slate-900 dark:text-white">{title}</p>
        <p className="text-xs text-slate-500 dark:text-slate-400">{text}</p>
      </div>
      <ArrowRight
        className="size-4 shrink-0 text-slate-400 transition-transform group-hover:translate-x-0.5 group-hover:text-primary-600"
        aria-hidden="true"
      />
    </Link>
  )
}
