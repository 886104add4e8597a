import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { ArrowLeft, Check, X } from 'lucide-react'
import { Button, IconButton } from '../ui/Button'
import { ErrorBox } from '../ui/ErrorBox'
import { Spinner } from '../ui/Loading'
import { keepTabInside } from './focus'

export interface WizardStep<K extends string> {
  key: K
  label: string
}

export interface WizardDialogProps<K extends string> {
  title: string
  subtitle: string
  steps: readonly WizardStep<K>[]
  step: K
  /** Whether the current step may be left forwards ("Next", or the submit button on the last step). */
  canAdvance: boolean
  submitting: boolean
  submitLabel?: string
  error?: string | null
  /** What the wizard has gathered so far, at the left of the footer. */
  summary?: ReactNode
  children: ReactNode
  onBack: () => void
  onNext: () => void
  onSubmit: () => void
  onClose: () => void
}

/**
 * A modal, multi-step dialog. The steps' bodies and what the buttons do belong to the
 * caller; this part draws the frame, keeps keyboard focus inside while it is open, and
 * gives focus back to whatever opened it when it closes.
 */
export function WizardDialog<K extends string>({
  title,
  subtitle,
  steps,
  step,
  canAdvance,
  submitting,
  submitLabel = 'Create Backup',
  error,
  summary,
  children,
  onBack,
  onNext,
  onSubmit,
  onClose,
}: WizardDialogProps<K>) {
  const titleId = useId()
  const subtitleId = useId()
  const panel = useRef<HTMLDivElement>(null)
  const body = useRef<HTMLDivElement>(null)
  const index = Math.max(0, steps.findIndex((s) => s.key === step))
  const first = index === 0
  const last = index === steps.length - 1

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
    panel.current?.focus()
    return () => {
      if (opener?.isConnected) opener.focus()
    }
  }, [])

  // A new step replaces the control that had focus; start the new one from its top.
  const shownStep = useRef(step)
  useEffect(() => {
    if (shownStep.current === step) return
    shownStep.current = step
    body.current?.focus()
  }, [step])

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Escape') {
      event.stopPropagation()
      if (!submitting) onClose()
      return
    }
    if (panel.current) keepTabInside(event, panel.current)
  }

  return createPortal(
    // Clicking the backdrop does nothing: a half-filled wizard is not lost by a stray click.
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-3 sm:p-6">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={subtitleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="flex max-h-[85dvh] w-full max-w-4xl animate-rise flex-col overflow-hidden rounded-2xl border border-slate-200 bg-white shadow-2xl outline-none dark:border-ink-700 dark:bg-ink-900"
      >
        <header className="flex items-start gap-3 border-b border-slate-100 px-4 py-4 sm:px-6 dark:border-ink-700">
          {!first && (
            <IconButton label="Back" onClick={onBack} disabled={submitting} className="-ml-1.5">
              <ArrowLeft className="size-[18px]" aria-hidden="true" />
            </IconButton>
          )}
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-lg font-semibold tracking-tight text-slate-900 dark:text-white">
              {title}
            </h2>
            <p id={subtitleId} className="mt-0.5 text-sm text-slate-500 dark:text-slate-400">
              {subtitle}
            </p>
          </div>
          <IconButton label="Close" onClick={onClose} disabled={submitting} className="-mr-1.5">
            <X className="size-[18px]" aria-hidden="true" />
          </IconButton>
        </header>

        <StepStrip steps={steps} index={index} />

        {error && <ErrorBox className="mx-4 mt-4 sm:mx-6">{error}</ErrorBox>}

        <div
          ref={body}
          tabIndex={-1}
          aria-label={steps[index]?.label}
          role="group"
          className="min-h-0 flex-1 overflow-y-auto px-4 py-5 outline-none sm:px-6"
        >
          {children}
        </div>

        <footer className="flex flex-col gap-3 border-t border-slate-100 bg-slate-50/60 px-4 py-3.5 sm:flex-row sm:items-center sm:px-6 dark:border-ink-700 dark:bg-ink-950/40">
          <div className="line-clamp-2 min-w-0 flex-1 text-sm break-all text-slate-500 dark:text-slate-400" aria-live="polite">
            {summary || 'Complete this step to continue'}
          </div>
          <div className="flex items-center justify-end gap-2">
            {first ? (
              <Button variant="secondary" onClick={onClose} disabled={submitting}>
                Cancel
              </Button>
            ) : (
              <Button variant="secondary" onClick={onBack} disabled={submitting}>
                Back
              </Button>
            )}
            {last ? (
              <Button onClick={onSubmit} disabled={submitting || !canAdvance}>
                {submitting && <Spinner className="size-4 text-white" />}
                {submitting ? 'Creating…' : submitLabel}
              </Button>
            ) : (
              <Button onClick={onNext} disabled={!canAdvance}>
                Next
              </Button>
            )}
          </div>
        </footer>
      </div>
    </div>,
    document.body,
  )
}

function StepStrip<K extends string>({ steps, index }: { steps: readonly WizardStep<K>[]; index: number }) {
  if (steps.length < 2) return null
  return (
    <ol aria-label="Steps" className="flex items-center gap-3 border-b border-slate-100 px-4 py-3 sm:px-6 dark:border-ink-700">
      {steps.map((s, i) => (
        <li key={s.key} aria-current={i === index ? 'step' : undefined} className="flex min-w-0 items-center gap-3">
          {i > 0 && (
            <span
              aria-hidden="true"
              className={`h-px w-6 shrink-0 sm:w-12 ${i <= index ? 'bg-primary-500' : 'bg-slate-200 dark:bg-ink-600'}`}
            />
          )}
          <span
            className={`flex size-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold ${
              i < index
                ? 'bg-primary-600 text-white'
                : i === index
                  ? 'bg-primary-600 text-white shadow-[0_0_0_4px_rgb(59_130_246/0.2)]'
                  : 'border border-slate-300 text-slate-500 dark:border-ink-600 dark:text-slate-400'
            }`}
          >
            {i < index ? <Check className="size-4" aria-hidden="true" /> : i + 1}
          </span>
          <span
            className={`truncate text-sm ${
              i === index ? 'font-medium text-slate-900 dark:text-white' : 'text-slate-500 dark:text-slate-400'
            }`}
          >
            {s.label}
            {i < index && <span className="sr-only"> (done)</span>}
          </span>
        </li>
      ))}
    </ol>
  )
}

/**
 * The bodies of a wizard's steps. A step's body is made when the step is first shown and
 * then kept (hidden while another step is shown), so going back and forth keeps what the
 * user picked in it.
 */
export function StepPanels<K extends string>({ step, panels }: { step: K; panels: Record<K, () => ReactNode> }) {
  const [seen, setSeen] = useState<ReadonlySet<K>>(() => new Set([step]))
  if (!seen.has(step)) setSeen(new Set([...seen, step]))
  return (
    <>
      {(Object.keys(panels) as K[])
        .filter((key) => key === step || seen.has(key))
        .map((key) => (
          <div key={key} hidden={key !== step}>
            {panels[key]()}
          </div>
        ))}
    </>
  )
}
