import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { ArrowRight, Check, RefreshCw } from 'lucide-react'
import { keepTabInside } from '../../components/focus'
import { Badge } from '../../ui/Badge'
import { Button } from '../../ui/Button'
import { Card } from '../../ui/Card'
import { ErrorBox } from '../../ui/ErrorBox'
import { Spinner } from '../../ui/Loading'
import { PageHeader } from '../../ui/PageHeader'
import { RestartOverlay } from './RestartOverlay'
import { binaryLabel, phaseText, rowStatus, type RowStatus } from './rows'
import { useUpgrade, type DoneEvent } from './store'

/** The "Upgrade" screen: check for a newer build of the daemon and install it. */
export function Upgrade() {
  const pxInfo = useUpgrade((s) => s.pxInfo)
  const checking = useUpgrade((s) => s.checking)
  const updating = useUpgrade((s) => s.updating)
  const error = useUpgrade((s) => s.error)
  const checkPxUpdate = useUpgrade((s) => s.checkPxUpdate)
  const applyBinaryUpdate = useUpgrade((s) => s.applyBinaryUpdate)

  const [dialogOpen, setDialogOpen] = useState(false)
  const [overlay, setOverlay] = useState(false)
  const [completedVersion, setCompletedVersion] = useState('')
  const [targetVersion, setTargetVersion] = useState('')

  const hasUpdate = pxInfo?.has_update === true

  function startUpdate() {
    setDialogOpen(true)
    void applyBinaryUpdate({
      onDone: (event: DoneEvent) => {
        setCompletedVersion(event.version || pxInfo?.latest_version || '')
        if (useUpgrade.getState().selfRestarting) {
          setTargetVersion(event.version ?? '')
          setDialogOpen(false)
          setOverlay(true)
        }
      },
    })
  }

  function closeAndCheckAgain() {
    setDialogOpen(false)
    useUpgrade.getState().reset()
    void checkPxUpdate()
  }

  return (
    <div className="space-y-6 animate-rise">
      <PageHeader eyebrow="Software" title="Upgrade" description="Keep Corvane Auto Backup up to date on this computer." />

      <Card className="space-y-5 p-5 sm:p-6">
        <div className="flex items-start gap-4">
          <span
            aria-hidden="true"
            className="flex size-12 shrink-0 items-center justify-center rounded-2xl bg-slate-100 text-2xl dark:bg-ink-800"
          >
            {pxInfo ? (hasUpdate ? '🔔' : '✅') : '📦'}
          </span>
          <div className="min-w-0 flex-1">
            <div className="flex flex-wrap items-center gap-2">
              <h2 className="text-base font-semibold text-slate-900 dark:text-white">Corvane Auto Backup</h2>
              {pxInfo &&
                (hasUpdate ? (
                  <Badge tone="amber">Service update available</Badge>
                ) : (
                  <Badge tone="green">
                    <Check className="size-3.5" aria-hidden="true" />
                    Latest
                  </Badge>
                ))}
            </div>
            <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">
              Check whether a newer version of the client is available.
            </p>
          </div>
        </div>

        {pxInfo ? (
          <dl className="flex flex-wrap items-center gap-x-6 gap-y-2 text-sm">
            <div>
              <dt className="text-slate-500 dark:text-slate-400">Installed</dt>
              <dd className="font-semibold text-slate-900 tabular-nums dark:text-white">
                {pxInfo.current_version ? `v${pxInfo.current_version}` : '–'}
              </dd>
            </div>
            {hasUpdate && <ArrowRight className="size-5 text-slate-400" aria-hidden="true" />}
            <div>
              <dt className="text-slate-500 dark:text-slate-400">Latest</dt>
              <dd
                className={`font-semibold tabular-nums ${hasUpdate ? 'text-primary-600 dark:text-primary-400' : 'text-slate-900 dark:text-white'}`}
              >
                v{pxInfo.latest_version ?? ''}
              </dd>
            </div>
          </dl>
        ) : (
          <p className="text-sm text-slate-500 dark:text-slate-400">Click “Check for updates” to see version info.</p>
        )}

        <div className="flex flex-wrap gap-2">
          <Button variant={hasUpdate ? 'secondary' : 'primary'} onClick={() => void checkPxUpdate()} disabled={checking}>
            {checking ? <Spinner className="size-4" /> : <RefreshCw className="size-4" aria-hidden="true" />}
            {checking ? 'Checking…' : 'Check for updates'}
          </Button>
          {hasUpdate && (
            <Button onClick={startUpdate} disabled={updating}>
              Service Update
            </Button>
          )}
        </div>

        {hasUpdate && (
          <p className="text-sm text-slate-500 dark:text-slate-400">
            The backup services restart briefly while the update installs. Your files, settings and credentials stay
            where they are. Corvane Auto Backup restarts itself at the end, and this page reloads on its own.
          </p>
        )}
      </Card>

      {error && !dialogOpen && <ErrorBox>{error}</ErrorBox>}

      {dialogOpen && !overlay && <ProgressDialog completedVersion={completedVersion} onClose={closeAndCheckAgain} />}
      {overlay && <RestartOverlay targetVersion={targetVersion} />}
    </div>
  )
}

function ProgressDialog({ completedVersion, onClose }: { completedVersion: string; onClose: () => void }) {
  const phase = useUpgrade((s) => s.phase)
  const error = useUpgrade((s) => s.error)
  const done = useUpgrade((s) => s.done)
  const stepOrder = useUpgrade((s) => s.stepOrder)
  const binaryProgress = useUpgrade((s) => s.binaryProgress)

  if (!error && done) {
    return (
      <Modal
        title="All Updates Installed"
        subtitle="Update complete"
        icon={<Check className="size-5 text-emerald-600" aria-hidden="true" />}
        onEscape={onClose}
        footer={<Button onClick={onClose}>Close</Button>}
      >
        <p className="font-semibold text-slate-900 dark:text-white">All updates done.</p>
        <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">
          {completedVersion
            ? `Your device is ready to use — everything updated to v${completedVersion} and running.`
            : 'Your device is ready to use — everything is up to date and running.'}
        </p>
      </Modal>
    )
  }

  return (
    <Modal
      title={error ? 'Update Failed' : 'Updating Corvane'}
      subtitle={error ? 'Update failed' : phaseText(phase)}
      icon={
        error ? (
          <span className="flex size-6 items-center justify-center rounded-full bg-red-100 font-bold text-red-600 dark:bg-red-500/20 dark:text-red-300" aria-hidden="true">
            !
          </span>
        ) : (
          <Spinner className="size-6" />
        )
      }
      // A running upgrade cannot be stopped halfway: only a failed one is dismissed.
      onEscape={error ? onClose : undefined}
      footer={error ? <Button onClick={onClose}>Dismiss</Button> : undefined}
    >
      {error ? (
        <ErrorBox>{error}</ErrorBox>
      ) : (
        <ul aria-label="Updates" aria-live="polite" className="space-y-2">
          {stepOrder.map((key) => (
            <ProgressRow key={key} binary={key} status={rowStatus(key, phase, binaryProgress[key])} />
          ))}
        </ul>
      )}
    </Modal>
  )
}

function ProgressRow({ binary, status }: { binary: string; status: RowStatus }) {
  const { icon, label } = binaryLabel(binary)
  const bar = status.kind === 'downloading' ? status.pct : status.kind === 'downloaded' ? 100 : null
  return (
    <li className="rounded-xl border border-slate-200 px-4 py-3 dark:border-ink-700">
      <div className="flex items-center gap-3">
        <span aria-hidden="true" className="text-lg">
          {icon}
        </span>
        <span className="min-w-0 flex-1 truncate text-sm font-medium text-slate-900 dark:text-white">{label}</span>
        <span className="flex items-center gap-1.5 text-sm text-slate-500 tabular-nums dark:text-slate-400">
          <StatusText status={status} />
        </span>
      </div>
      {bar !== null && (
        <div
          role="progressbar"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={bar}
          className="mt-2.5 h-1.5 overflow-hidden rounded-full bg-slate-100 dark:bg-ink-700"
        >
          <div className="h-full rounded-full bg-primary-500 transition-[width]" style={{ width: `${bar}%` }} />
        </div>
      )}
    </li>
  )
}

function StatusText({ status }: { status: RowStatus }) {
  switch (status.kind) {
    case 'restarting':
      return (
        <>
          <Spinner className="size-4" />
          Restarting…
        </>
      )
    case 'done':
      return (
        <>
          <Check className="size-4 text-emerald-600" aria-hidden="true" />
          Done
        </>
      )
    case 'downloading':
      return <>{status.pct}%</>
    case 'downloaded':
      return <>Downloaded ✓</>
    case 'waiting':
      return <>Waiting…</>
  }
}

/**
 * A small modal: focus moves into it when it opens and back to whatever had it when it
 * closes; Tab stays inside; Escape does `onEscape` when given.
 */
function Modal({
  title,
  subtitle,
  icon,
  footer,
  onEscape,
  children,
}: {
  title: string
  subtitle: string
  icon: ReactNode
  footer?: ReactNode
  onEscape?: () => void
  children: ReactNode
}) {
  const titleId = useId()
  const subtitleId = useId()
  const panel = useRef<HTMLDivElement>(null)

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
    panel.current?.focus()
    return () => {
      if (opener?.isConnected) opener.focus()
    }
  }, [])

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Escape') {
      event.stopPropagation()
      onEscape?.()
      return
    }
    if (panel.current) keepTabInside(event, panel.current)
  }

  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-3 sm:p-6">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={subtitleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="w-full max-w-md animate-rise overflow-hidden rounded-2xl border border-slate-200 bg-white shadow-2xl outline-none dark:border-ink-700 dark:bg-ink-900"
      >
        <header className="flex items-center gap-3 border-b border-slate-100 px-5 py-4 dark:border-ink-700">
          <span className="flex size-8 shrink-0 items-center justify-center">{icon}</span>
          <div className="min-w-0">
            <h2 id={titleId} className="text-lg font-semibold tracking-tight text-slate-900 dark:text-white">
              {title}
            </h2>
            <p id={subtitleId} aria-live="polite" className="text-sm text-slate-500 dark:text-slate-400">
              {subtitle}
            </p>
          </div>
        </header>
        <div className="px-5 py-4">{children}</div>
        {footer && (
          <footer className="flex justify-end border-t border-slate-100 bg-slate-50/60 px-5 py-3 dark:border-ink-700 dark:bg-ink-950/40">
            {footer}
          </footer>
        )}
      </div>
    </div>,
    document.body,
  )
}
