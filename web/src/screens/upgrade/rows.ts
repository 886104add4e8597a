// What the progress dialog says about each binary and phase of an upgrade.

export const CLIENT_KEY = 'corvane_client'
export const RESTARTING = 'device_admin_restarting'

const PHASE_TEXTS: Record<string, string> = {
  checking: 'Connecting to update server…',
  download: 'Downloading updates…',
  installing: 'Installing updates…',
  [RESTARTING]: 'Restarting Corvane Auto Backup…',
}

export function phaseText(phase: string | null): string {
  return (phase && PHASE_TEXTS[phase]) || 'Preparing…'
}

export function binaryLabel(key: string): { icon: string; label: string } {
  if (key === CLIENT_KEY) return { icon: '⚙️', label: 'Corvane Auto Backup' }
  const label = key
    .split(/[_-]/)
    .filter(Boolean)
    .map((part) => part[0].toUpperCase() + part.slice(1))
    .join(' ')
  return { icon: '📦', label }
}

export interface BinaryProgress {
  pct: number
  phase: string
}

export type RowStatus =
  | { kind: 'restarting' }
  | { kind: 'done' }
  | { kind: 'downloading'; pct: number }
  | { kind: 'downloaded' }
  | { kind: 'waiting' }

/** A row's status from the stream's current phase and what was last reported for its binary. */
export function rowStatus(key: string, phase: string | null, progress: BinaryProgress | undefined): RowStatus {
  if (key === CLIENT_KEY && phase === RESTARTING) return { kind: 'restarting' }
  if (phase === RESTARTING || (phase === 'installing' && key !== CLIENT_KEY)) return { kind: 'done' }
  if (phase === 'download' && progress?.phase === 'download') return { kind: 'downloading', pct: progress.pct }
  if (progress?.pct === 100 || phase === 'installing') return { kind: 'downloaded' }
  return { kind: 'waiting' }
}
