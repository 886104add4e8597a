// Reads that a signed-in page load makes anyway, started together as soon as the page
// runs instead of one after another as the session check and then the screen get to them.
import { api, getToken } from './api'
import { ROUTES } from './routes'

/** What each screen reads when it opens, by path. */
const SCREEN_READS: Record<string, string[]> = {
  [ROUTES.OVERVIEW]: ['/api/folders', '/api/wan/backups'],
  [ROUTES.SYNCED_FOLDERS]: ['/api/folders', '/api/connections'],
  [ROUTES.REMOTE_BACKUPS]: ['/api/wan/backups'],
}

// An early read nobody took by then may be out of date.
const KEEP_MS = 10_000

let early = new Map<string, Promise<unknown>>()

/**
 * Starts the profile, version and screen reads of a page load at `path`. Only with a
 * stored token: without one the session mints a token first, and the reads wait for it.
 */
export function startEarlyReads(path: string): void {
  const reads = new Map<string, Promise<unknown>>()
  early = reads
  if (!getToken()) return
  for (const url of ['/api/me', '/api/version', ...(SCREEN_READS[path] ?? [])]) {
    const reply = api.get(url)
    // Not taken, its failure is nobody's business.
    reply.catch(() => {})
    reads.set(url, reply)
  }
  setTimeout(() => reads.clear(), KEEP_MS)
}

/** GET `url`: the early read of it if there is one not yet taken, else a new request. */
export function getEarly<T>(url: string): Promise<T> {
  const reply = early.get(url)
  if (!reply) return api.get<T>(url)
  early.delete(url)
  return reply as Promise<T>
}
