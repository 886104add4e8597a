// The one way the web UI talks to the daemon. Every screen goes through `api`, so the
// session token, the sign-out on 401 and the error texts behave the same everywhere.

export const TOKEN_KEY = 'cvc_token'

export function getToken(): string | null {
  return localStorage.getItem(TOKEN_KEY)
}

export function setToken(token: string): void {
  localStorage.setItem(TOKEN_KEY, token)
}

export function clearToken(): void {
  localStorage.removeItem(TOKEN_KEY)
}

/** The message of a failed call, or `fallback` when the failure carries no text. */
export function errorMessage(err: unknown, fallback: string): string {
  return err instanceof Error && err.message ? err.message : fallback
}

/** A call the daemon answered with a status outside 200–299. */
export class ApiError extends Error {
  readonly status: number

  constructor(message: string, status: number) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }
}

/** Whether `err` is the daemon refusing this computer's account outright (not a sign-in matter). */
export function isRefusal(err: unknown): err is ApiError {
  return err instanceof ApiError && err.status === 403
}

export function replyError(reply: unknown): string | undefined {
  if (reply && typeof reply === 'object' && 'error' in reply) {
    const { error } = reply as { error: unknown }
    if (typeof error === 'string' && error) return error
  }
  return undefined
}

/** The headers of every call to the daemon: JSON, and the session token when there is one. */
export function requestHeaders(): Record<string, string> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  const token = getToken()
  if (token) headers.Authorization = `Bearer ${token}`
  return headers
}

async function request<T>(method: string, url: string, body?: object): Promise<T> {
  const res = await fetch(url, {
    method,
    headers: requestHeaders(),
    body: body === undefined ? undefined : JSON.stringify(body),
  })

  if (res.status === 401) {
    // The daemon no longer accepts this token. A full page load starts the app
    // over, which mints a new token if the account is still signed in.
    clearToken()
    window.location.assign('/')
    throw new Error('Unauthorized')
  }

  // Unknown routes come back as the index page; JSON.parse then fails with its own
  // message, which is what the caller shows.
  const text = await res.text()
  const reply: unknown = text ? JSON.parse(text) : {}
  if (!res.ok) throw new ApiError(replyError(reply) ?? `Request failed: ${res.status}`, res.status)
  return reply as T
}

/** `url` with the given query values, each URL-encoded; a missing value is sent as empty. */
export function withQuery(url: string, values: Record<string, string | undefined>): string {
  const query = Object.entries(values)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(value ?? '')}`)
    .join('&')
  return query ? `${url}?${query}` : url
}

export const api = {
  get: <T>(url: string) => request<T>('GET', url),
  post: <T>(url: string, body?: object) => request<T>('POST', url, body),
  put: <T>(url: string, body?: object) => request<T>('PUT', url, body),
  delete: <T>(url: string) => request<T>('DELETE', url),
}

// Replies of the daemon, with the keys the screens read. Unknown keys are ignored.

export interface User {
  user_id?: string
  email?: string
  name?: string
}

export interface AuthStatus {
  signed_in: boolean
  sign_in_url?: string
  email?: string
  name?: string
}

export interface LocalSession {
  token: string
  email?: string
  name?: string
}

export interface VersionInfo {
  version?: string
  app_dir?: string
}

export interface SyncedFolder {
  id: string
  label?: string
  path?: string
  dest_device_id?: string
  dest_source?: string
  dest_path?: string
  status?: string
  last_error?: string
  /** Present (true) only while the user has paused the folder. */
  paused?: boolean
  /** Patterns of files not copied; absent when there are none. */
  excludes?: string[]
  /** Present only while a copy pass runs. */
  progress?: CopyProgress
}

/** A running copy pass; the totals and the time left are absent while unknown. */
export interface CopyProgress {
  started_at?: string
  bytes_done?: number
  bytes_total?: number
  files_done?: number
  files_total?: number
  /** Bytes per second. */
  rate?: number
  eta_seconds?: number
}

export interface WanBackup {
  id: string
  source_path?: string
  server_name?: string
  peer_device_id?: string
  is_enabled?: boolean
}

/** A server shared with the account, reached over the Internet. */
export interface WanServer {
  device_id: string
  name?: string
  status?: string
  org?: { id?: string; name?: string }
}

/** A disk of a server reached over the Internet; `path` is what a new backup sends. */
export interface WanVolume {
  name: string
  path?: string
  shared?: boolean
}

/** A LAN server this computer is connected to. */
export interface Connection {
  device_id: string
  name?: string
  host?: string
  port?: number
}

/** A LAN server found by a network scan. */
export interface DiscoveredServer {
  device_id?: string
  name?: string
  ip?: string
  port?: number
  host?: string
  version?: string
  /** The account may use this server. */
  authorized?: boolean
}

/** A disk of a LAN server. */
export interface Volume {
  name: string
  shared?: boolean
}

export interface DirEntry {
  name: string
  path: string
}

/** One folder's subfolders, from the local browse or a server's. */
export interface DirListing {
  path?: string
  dirs?: DirEntry[]
}
