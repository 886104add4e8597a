import { create } from 'zustand'
import { api, errorMessage, replyError } from '../../api'
import { openEventStream, readEvents } from '../../events'
import { CLIENT_KEY, RESTARTING, type BinaryProgress } from './rows'

/** The daemon's answer to an upgrade check. */
export interface PxInfo {
  has_update?: boolean
  current_version?: string
  latest_version?: string
  /** Binary key → download URL. */
  binaries?: Record<string, string>
}

export interface ProgressEvent {
  phase?: string
  binary?: string
  pct?: number
}

export interface DoneEvent {
  status?: string
  version?: string
}

export interface UpgradeCallbacks {
  onProgress?: (event: ProgressEvent) => void
  onDone?: (event: DoneEvent) => void
  onError?: (message: string) => void
}

interface UpgradeFields {
  pxInfo: PxInfo | null
  checking: boolean
  /** Stays true after a `done` that announced the daemon's restart. */
  updating: boolean
  phase: string | null
  binaryProgress: Record<string, BinaryProgress>
  stepOrder: string[]
  error: string | null
  done: boolean
  /** The daemon said, in this stream, that it is restarting itself. */
  selfRestarting: boolean
}

export interface UpgradeState extends UpgradeFields {
  checkPxUpdate: () => Promise<void>
  applyBinaryUpdate: (callbacks?: UpgradeCallbacks) => Promise<void>
  reset: () => void
}

const INITIAL: Omit<UpgradeFields, 'checking'> = {
  pxInfo: null,
  updating: false,
  phase: null,
  binaryProgress: {},
  stepOrder: [],
  error: null,
  done: false,
  selfRestarting: false,
}

/** The rows shown before any progress arrives: the daemon itself first, then the rest as the check listed them. */
export function initialStepOrder(binaries: Record<string, string> | undefined): string[] {
  const keys = Object.keys(binaries ?? {})
  const others = keys.filter((k) => k !== CLIENT_KEY)
  return binaries?.[CLIENT_KEY] ? [CLIENT_KEY, ...others] : others
}

const asObject = (data: unknown): Record<string, unknown> =>
  data && typeof data === 'object' ? (data as Record<string, unknown>) : {}

/** The whole page's upgrade state: kept while the app runs, so coming back to the screen shows the last result. */
export const useUpgrade = create<UpgradeState>()((set, get) => ({
  ...INITIAL,
  checking: false,

  async checkPxUpdate() {
    set({ checking: true, error: null, done: false })
    try {
      set({ pxInfo: await api.get<PxInfo>('/api/upgrade/px/check') })
    } catch (err) {
      set({ error: errorMessage(err, 'Could not check for updates') })
    } finally {
      set({ checking: false })
    }
  },

  async applyBinaryUpdate({ onProgress, onDone, onError } = {}) {
    const fail = (message: string) => {
      set({ updating: false, error: message, phase: null })
      onError?.(message)
    }
    set({
      updating: true,
      error: null,
      done: false,
      phase: 'checking',
      binaryProgress: {},
      stepOrder: initialStepOrder(get().pxInfo?.binaries),
      selfRestarting: false,
    })

    // Events after the first `done` or `error` are not acted on: the stream has ended for the user.
    let ended = false
    try {
      const res = await openEventStream('POST', '/api/upgrade/px/binaries')
      if (!res.ok) {
        const text = await res.text().catch(() => '')
        let message: string | undefined
        try {
          message = replyError(JSON.parse(text))
        } catch {
          // Not JSON: the status says enough.
        }
        fail(message ?? `Server error ${res.status}`)
        return
      }
      if (!res.body) throw new Error('')
      await readEvents(res.body, ({ name, data }) => {
        if (ended) return
        const event = asObject(data)
        if (name === 'progress') {
          const progress = event as ProgressEvent
          const phase = typeof progress.phase === 'string' ? progress.phase : null
          const s = get()
          const next: Partial<UpgradeFields> = { phase }
          if (typeof progress.binary === 'string' && progress.binary && typeof progress.pct === 'number') {
            next.binaryProgress = { ...s.binaryProgress, [progress.binary]: { pct: progress.pct, phase: phase ?? '' } }
            if (!s.stepOrder.includes(progress.binary)) next.stepOrder = [...s.stepOrder, progress.binary]
          }
          if (phase === RESTARTING) next.selfRestarting = true
          set(next)
          onProgress?.(progress)
        } else if (name === 'done') {
          ended = true
          const restarting = get().selfRestarting
          set({ done: true, phase: restarting ? RESTARTING : null, updating: restarting })
          onDone?.(event as DoneEvent)
        } else if (name === 'error') {
          ended = true
          fail(typeof event.error === 'string' && event.error ? event.error : 'Upgrade failed')
        }
      })
    } catch (err) {
      if (!ended) fail(errorMessage(err, 'Connection lost during upgrade'))
    }
  },

  reset() {
    set({ ...INITIAL })
  },
}))
