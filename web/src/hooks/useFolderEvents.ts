import { useCallback, useEffect, useRef } from 'react'
import { errorMessage, type SyncedFolder } from '../api'
import { getEarly } from '../early'
import { isEventStream, openEventStream, readEvents, type StreamEvent } from '../events'
import { useEarlyState } from './useEarlyState'

export type Loaded<T> = { state: 'loading' } | { state: 'ok'; value: T } | { state: 'failed'; error: string }

export const FOLDERS_URL = '/api/folders'
export const FOLDER_EVENTS_URL = '/api/folders/events'

/** How often the list is read while no event stream carries it. */
export const POLL_MS = 5_000
/** Waits before each new attempt at the stream after it broke or ended, the last one repeating. */
export const RETRY_MS = [1_000, 2_000, 5_000, 10_000, 30_000]
/** A daemon that answered without a stream has none to give; it is asked again only now and then. */
export const ABSENT_RETRY_MS = 60_000

export interface FolderList {
  folders: Loaded<SyncedFolder[]>
  /** Reads the list again (after a change the user made), unless the stream already carries it. */
  reload: () => Promise<void>
  /** Puts an entry the daemon answered with into the list, in place of the one with its id. */
  put: (folder: SyncedFolder) => void
}

const isFolder = (value: unknown): value is SyncedFolder =>
  typeof value === 'object' && value !== null && typeof (value as { id?: unknown }).id === 'string'

function upsert(list: SyncedFolder[], folder: SyncedFolder): SyncedFolder[] {
  const at = list.findIndex((f) => f.id === folder.id)
  if (at < 0) return [...list, folder]
  const next = [...list]
  next[at] = folder
  return next
}

/** The list after one event of the stream; null for an event that says nothing about it. */
function applyEvent(list: SyncedFolder[], { name, data }: StreamEvent): SyncedFolder[] | null {
  if (name === 'folder' && isFolder(data)) return upsert(list, data)
  if (name === 'removed' && isFolder(data)) return list.filter((f) => f.id !== data.id)
  return null
}

/**
 * The LAN folders, kept current by the daemon's folder event stream: the first event brings
 * the whole list, later ones each changed, added or removed folder. While there is no stream
 * (it broke, or the daemon has none) the list is read every few seconds instead, and the
 * stream is tried again, sooner after a break than when the daemon answered without one.
 */
export function useFolderEvents(): FolderList {
  const [folders, setFolders, hadList] = useEarlyState<{ folders?: SyncedFolder[] }, Loaded<SyncedFolder[]>>(
    FOLDERS_URL,
    (reply) => ({ state: 'ok', value: reply.folders ?? [] }),
    { state: 'loading' },
  )
  // The stream has delivered its whole list and is still open: it, not a read, is current.
  const live = useRef(false)
  const mounted = useRef(false)

  const reload = useCallback(async () => {
    try {
      const reply = await getEarly<{ folders?: SyncedFolder[] }>(FOLDERS_URL)
      if (mounted.current && !live.current) setFolders({ state: 'ok', value: reply.folders ?? [] })
    } catch (err) {
      // A failed poll does not hide a list already shown.
      if (mounted.current && !live.current) {
        setFolders((prev) => (prev.state === 'ok' ? prev : { state: 'failed', error: errorMessage(err, 'Could not load your folders') }))
      }
    }
  }, [])

  const put = useCallback((folder: SyncedFolder) => {
    setFolders((prev) => (prev.state === 'ok' ? { state: 'ok', value: upsert(prev.value, folder) } : prev))
  }, [])

  useEffect(() => {
    mounted.current = true
    const stop = new AbortController()
    let pollTimer: ReturnType<typeof setTimeout> | undefined
    let retryTimer: ReturnType<typeof setTimeout> | undefined
    let failures = 0

    const poll = () => {
      clearTimeout(pollTimer)
      pollTimer = setTimeout(async () => {
        await reload()
        if (!stop.signal.aborted && !live.current) poll()
      }, POLL_MS)
    }

    const onEvent = (event: StreamEvent) => {
      if (event.name === 'folders') {
        const list = (event.data as { folders?: unknown } | null)?.folders
        live.current = true
        failures = 0
        clearTimeout(pollTimer)
        setFolders({ state: 'ok', value: Array.isArray(list) ? list.filter(isFolder) : [] })
        return
      }
      setFolders((prev) => {
        if (prev.state !== 'ok') return prev
        const next = applyEvent(prev.value, event)
        return next ? { state: 'ok', value: next } : prev
      })
    }

    const connect = async () => {
      let absent = false
      try {
        const res = await openEventStream('GET', FOLDER_EVENTS_URL, stop.signal)
        if (isEventStream(res)) {
          await readEvents(res.body!, onEvent, stop.signal)
        } else {
          absent = true
          await res.body?.cancel()
        }
      } catch {
        // A refused or broken connection: read the list instead, and try again below.
      }
      if (stop.signal.aborted) return
      const wasLive = live.current
      live.current = false
      // Changes may have happened while nobody listened.
      if (wasLive) void reload()
      poll()
      const wait = absent ? ABSENT_RETRY_MS : RETRY_MS[Math.min(failures, RETRY_MS.length - 1)]
      failures += 1
      retryTimer = setTimeout(() => void connect(), wait)
    }

    if (!hadList) void reload()
    void connect()
    return () => {
      mounted.current = false
      live.current = false
      stop.abort()
      clearTimeout(pollTimer)
      clearTimeout(retryTimer)
    }
  }, [reload, hadList])

  return { folders, reload, put }
}
