import { useEffect, useState } from 'react'
import { createPortal } from 'react-dom'
import { Check } from 'lucide-react'
import { api, type VersionInfo } from '../../api'
import { Button } from '../../ui/Button'

export const DOTS_MS = 500
export const POLL_MS = 4500
export const RELOAD_MS = 800
export const MAX_ATTEMPTS = 20

type OverlayState = 'waiting' | 'back' | 'timed-out'

/**
 * Covers the page while the daemon restarts, and asks it for its version until it answers
 * with `targetVersion` (any version when that is empty); then reloads the page.
 */
export function RestartOverlay({ targetVersion }: { targetVersion: string }) {
  const [state, setState] = useState<OverlayState>('waiting')
  const [dots, setDots] = useState(1)
  // Bumped by "Retry" to start the waiting again from zero attempts.
  const [round, setRound] = useState(0)

  useEffect(() => {
    if (state !== 'waiting') return
    let attempts = 0
    let stopped = false
    const stop = () => {
      stopped = true
      clearInterval(dotTimer)
      clearInterval(pollTimer)
    }
    const dotTimer = setInterval(() => setDots((d) => (d % 3) + 1), DOTS_MS)
    const pollTimer = setInterval(async () => {
      if (stopped) return
      attempts += 1
      const attempt = attempts
      try {
        const reply = await api.get<VersionInfo>('/api/version')
        if (stopped) return
        if (!targetVersion || reply.version === targetVersion) {
          stop()
          setState('back')
          return
        }
      } catch {
        // The daemon is still down; the next attempt follows.
      }
      if (!stopped && attempt >= MAX_ATTEMPTS) {
        stop()
        setState('timed-out')
      }
    }, POLL_MS)
    return stop
  }, [state, round, targetVersion])

  useEffect(() => {
    if (state !== 'back') return
    const reload = setTimeout(() => window.location.reload(), RELOAD_MS)
    return () => clearTimeout(reload)
  }, [state])

  function retry() {
    setDots(1)
    setState('waiting')
    setRound((r) => r + 1)
  }

  return createPortal(
    <div
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="restart-title"
      aria-describedby="restart-text"
      className="fixed inset-0 z-[100] flex items-center justify-center bg-white/95 p-6 text-center dark:bg-ink-950/95"
    >
      <div className="max-w-xl" aria-live="polite">
        {state === 'waiting' && (
          <>
            <h2 id="restart-title" className="text-2xl font-semibold tracking-tight text-slate-900 dark:text-white">
              Corvane Auto Backup is{' '}
              {/* The dots stay on the line of the word they follow, and take the same room at any count. */}
              <span className="whitespace-nowrap">
                restarting
                <span aria-hidden="true" className="inline-block w-6 text-left">
                  {'.'.repeat(dots)}
                </span>
              </span>
            </h2>
            <p id="restart-text" className="mt-2 text-slate-500 dark:text-slate-400">
              Please wait, this takes a few seconds.
              <span className="sr-only"> Waiting for Corvane Auto Backup to answer{targetVersion && ` with version ${targetVersion}`}.</span>
            </p>
            <div className="mt-6 flex justify-center gap-2" aria-hidden="true">
              {[0, 150, 300].map((delay) => (
                <span
                  key={delay}
                  className="size-2.5 rounded-full bg-primary-500 motion-safe:animate-bounce"
                  style={{ animationDelay: `${delay}ms` }}
                />
              ))}
            </div>
          </>
        )}
        {state === 'back' && (
          <>
            <span className="mx-auto flex size-12 items-center justify-center rounded-full bg-emerald-100 dark:bg-emerald-500/20">
              <Check className="size-6 text-emerald-600 dark:text-emerald-300" aria-hidden="true" />
            </span>
            <h2 id="restart-title" className="mt-4 text-2xl font-semibold tracking-tight text-slate-900 dark:text-white">
              Connected! Reloading…
            </h2>
            <p id="restart-text" className="mt-2 text-slate-500 dark:text-slate-400">
              All updates applied successfully.
            </p>
          </>
        )}
        {state === 'timed-out' && (
          <>
            <h2 id="restart-title" className="text-2xl font-semibold tracking-tight text-slate-900 dark:text-white">
              Couldn&apos;t reconnect automatically
            </h2>
            <p id="restart-text" className="mt-2 text-slate-500 dark:text-slate-400">
              The device is taking longer than expected to come back online.
            </p>
            <div className="mt-6 flex justify-center gap-2">
              <Button autoFocus onClick={retry}>
                Retry
              </Button>
              <Button variant="secondary" onClick={() => window.location.reload()}>
                Reload page
              </Button>
            </div>
          </>
        )}
      </div>
    </div>,
    document.body,
  )
}
