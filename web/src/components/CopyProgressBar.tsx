import type { CopyProgress } from '../api'
import { formatBytes, formatRate, formatTimeLeft, percentDone } from '../format'

/** What a copy has done so far, in words: "45% · 4.5 MB of 10 MB" or "4.5 MB copied". */
export function doneText(progress: CopyProgress): string {
  const done = progress.bytes_done ?? 0
  const pct = percentDone(done, progress.bytes_total)
  if (pct === null || progress.bytes_total === undefined) return `${formatBytes(done)} copied`
  return `${pct}% · ${formatBytes(done)} of ${formatBytes(progress.bytes_total)}`
}

/** The rate and the time left, as far as they are known: "4.2 MB/s · about 2 min left". */
export function paceText(progress: CopyProgress): string {
  const parts: string[] = []
  if (progress.rate !== undefined && progress.rate > 0) parts.push(formatRate(progress.rate))
  if (progress.eta_seconds !== undefined && progress.eta_seconds >= 0) parts.push(formatTimeLeft(progress.eta_seconds))
  return parts.join(' · ')
}

/**
 * A running copy: a bar that fills when the total is known and sweeps while it is not, and
 * the same in words beneath it, so that nothing rests on the bar alone.
 */
export function CopyProgressBar({ progress, label, className = '' }: { progress: CopyProgress; label: string; className?: string }) {
  const pct = percentDone(progress.bytes_done ?? 0, progress.bytes_total)
  const done = doneText(progress)
  const pace = paceText(progress)
  return (
    <div className={className}>
      <div
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
        aria-valuetext={pace ? `${done}, ${pace}` : done}
        className="relative h-1.5 overflow-hidden rounded-full bg-slate-100 dark:bg-ink-700"
      >
        {pct === null ? (
          <div className="absolute inset-y-0 left-0 w-1/3 rounded-full bg-primary-500 motion-safe:animate-sweep motion-reduce:w-full motion-reduce:opacity-40" />
        ) : (
          <div className="h-full rounded-full bg-primary-500 transition-[width] duration-500" style={{ width: `${pct}%` }} />
        )}
      </div>
      <p className="mt-1.5 flex flex-wrap justify-between gap-x-3 text-xs text-slate-500 tabular-nums dark:text-slate-400" aria-hidden="true">
        <span>{done}</span>
        {pace && <span>{pace}</span>}
      </p>
    </div>
  )
}
