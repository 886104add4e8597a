import { useCallback, useEffect, useRef, useState } from 'react'
import { ArrowRight, Globe, Laptop, Plus, Server, Trash2 } from 'lucide-react'
import { api, errorMessage, type WanBackup } from '../../api'
import { getEarly } from '../../early'
import { notify } from '../../notices'
import { Badge } from '../../ui/Badge'
import { Button, IconButton } from '../../ui/Button'
import { Card } from '../../ui/Card'
import { Skeleton, SkeletonRow } from '../../ui/Loading'
import { PageHeader } from '../../ui/PageHeader'
import { End } from '../lan/LanBackups'
import { WanWizard } from './WanWizard'

function backupBadge(backup: WanBackup) {
  // Until the console names the server's side, the backup cannot run, whatever its switch says.
  if (!backup.peer_device_id) return <Badge tone="amber">Setting up…</Badge>
  if (backup.is_enabled) {
    return (
      <Badge tone="green">
        <span className="size-1.5 rounded-full bg-emerald-500" aria-hidden="true" />
        Active
      </Badge>
    )
  }
  return <Badge tone="gray">Paused</Badge>
}

function removeQuestion(backup: WanBackup): string {
  return `Stop backing up "${backup.source_path ?? ''}"?\n\nThis only stops the backup — files already copied to the server are left exactly as they are, and nothing on this computer is touched.`
}

/** The "Backup via Internet" screen: backups to servers shared with the account, wherever they are. */
export function WanBackups() {
  const [backups, setBackups] = useState<WanBackup[] | null>(null)
  const [wizard, setWizard] = useState(false)
  const createButton = useRef<HTMLButtonElement>(null)
  const live = useRef(true)

  /** `afterChange`: the user just changed the list, and the control they used may be gone. */
  const readBackups = useCallback(async (afterChange = false) => {
    try {
      const reply = await getEarly<{ backups?: WanBackup[] }>('/api/wan/backups')
      if (live.current) setBackups(reply.backups ?? [])
    } catch {
      // An unreadable list shows as empty.
      if (live.current) setBackups([])
    }
    if (afterChange && live.current && document.activeElement === document.body) createButton.current?.focus()
  }, [])

  useEffect(() => {
    live.current = true
    void readBackups()
    return () => {
      live.current = false
    }
  }, [readBackups])

  async function remove(backup: WanBackup) {
    if (!window.confirm(removeQuestion(backup))) return
    try {
      await api.delete(`/api/wan/backups/${encodeURIComponent(backup.id)}`)
      notify.success('Backup stopped')
      await readBackups(true)
    } catch (err) {
      notify.error(errorMessage(err, 'Failed to stop backup'))
    }
  }

  function finished() {
    setWizard(false)
    void readBackups(true)
  }

  const openCreate = () => setWizard(true)

  return (
    <div className="space-y-6 animate-rise">
      <PageHeader
        eyebrow="Backup"
        title="Backup via Internet"
        description="Back up folders to a Corvane server anywhere — no need to be on the same network."
        actions={
          <Button ref={createButton} onClick={openCreate}>
            <Plus className="size-4" aria-hidden="true" />
            Create Backup
          </Button>
        }
      />

      {backups === null ? (
        <div className="space-y-4" aria-busy="true">
          {[0, 1].map((i) => (
            <Card key={i} className="flex items-center gap-4 p-5">
              <SkeletonRow />
              <Skeleton className="h-8 w-28" />
            </Card>
          ))}
        </div>
      ) : backups.length === 0 ? (
        <Card className="flex flex-col items-center px-6 py-14 text-center">
          <span className="flex size-12 items-center justify-center rounded-2xl bg-primary-50 text-primary-600 dark:bg-primary-500/10 dark:text-primary-400">
            <Globe className="size-6" aria-hidden="true" />
          </span>
          <p className="mt-4 font-medium text-slate-900 dark:text-white">No backups yet</p>
          <p className="mt-1 max-w-sm text-sm text-slate-500 dark:text-slate-400">
            Pick a folder on this computer and a Corvane server to keep it backed up to, wherever it is.
          </p>
          <Button className="mt-6" onClick={openCreate}>
            <Plus className="size-4" aria-hidden="true" />
            Create Backup
          </Button>
        </Card>
      ) : (
        <ul className="space-y-4" aria-label="Internet backups">
          {backups.map((backup) => {
            const labelId = `wan-${backup.id}`
            return (
              <li key={backup.id}>
                <Card aria-labelledby={labelId} className="p-4 sm:p-5">
                  <div className="flex flex-col gap-4 lg:flex-row lg:items-center">
                    <div className="grid min-w-0 flex-1 items-center gap-3 sm:grid-cols-[minmax(0,1fr)_auto_minmax(0,1fr)] sm:gap-4">
                      <End icon={Laptop} caption="This computer" titleId={labelId} title={backup.source_path ?? ''} />
                      <ArrowRight
                        className="ml-2.5 size-5 shrink-0 rotate-90 text-slate-300 sm:mx-auto sm:rotate-0 dark:text-slate-600"
                        aria-hidden="true"
                      />
                      <End icon={Server} caption="Server" title={backup.server_name || 'Corvane Server'} />
                    </div>
                    <div className="flex items-center gap-2 border-t border-slate-100 pt-3 lg:border-0 lg:pt-0 dark:border-ink-700">
                      {backupBadge(backup)}
                      <IconButton
                        label="Remove"
                        onClick={() => void remove(backup)}
                        className="ml-auto hover:bg-red-50 hover:text-red-600 dark:hover:bg-red-500/10 dark:hover:text-red-400"
                      >
                        <Trash2 className="size-[18px]" aria-hidden="true" />
                      </IconButton>
                    </div>
                  </div>
                </Card>
              </li>
            )
          })}
        </ul>
      )}

      {wizard && <WanWizard onClose={() => setWizard(false)} onDone={finished} />}
    </div>
  )
}
