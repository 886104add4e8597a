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

interface EarlyRead {
  reply: Promise<unknown>
  /** Set once the reply has come back well. */
  value?: { of: unknown }
}

let early = new Map<string, EarlyRead>()

/**
 * Starts the profile, version and screen reads of a page load at `path`. Only with a
 * stored token: without one the session mints a token first, and the reads wait for it.
 */
export function startEarlyReads(path: string): void {
  const reads = new Map<string, EarlyRead>()
  early = reads
  if (!getToken()) return
  for (const url of ['/api/me', '/api/version', ...(SCREEN_READS[path] ?? [])]) {
    const read: EarlyRead = { reply: api.get(url) }
    // Not taken, its failure is nobody's business.
    read.reply.then(
      (value) => (read.value = { of: value }),
      () => {},
    )
    reads.set(url, read)
  }
  setTimeout(() => reads.clear(), KEEP_MS)
}

/** GET `url`: the early read of it if there is one not yet taken, else a new request. */
export function getEarly<T>(url: string): Promise<T> {
  const read = early.get(url)
  if (!read) return api.get<T>(url)
  early.delete(url)
  return read.reply as Promise<T>
}

/**
 * The early read of `url`, taken, if it has already come back well; else undefined, and the
 * read stays for getEarly. A screen starts from it so that its first render already shows
 * the data, instead of a placeholder and a second render once an effect has asked.
 */
export function takeEarly<T>(url: string): T | undefined {
  const value = peekEarly<T>(url)
  if (value !== undefined) early.delete(url)
  return value
}

/** As takeEarly, but the read stays, for a value that several parts of the page show. */
export function peekEarly<T>(url: string): T | undefined {
  return early.get(url)?.value?.of as T | undefined
}
