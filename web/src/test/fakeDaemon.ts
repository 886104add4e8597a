// A stand-in for the daemon's HTTP API at the fetch boundary: each route answers
// from a table, and every request is recorded as "METHOD /path body".

/**
 * `until`: the reply is held back until this promise settles (to look at the page meanwhile).
 * `body`: an event stream that arrives as the test feeds it (see `feed`).
 */
export type Reply =
  | {
      status?: number
      json?: unknown
      text?: string
      body?: ReadableStream<Uint8Array>
      until?: Promise<unknown>
    }
  | Error

/** One reply for every call, or a list answered in turn (the last one repeats). */
export type Route = Reply | Reply[]

export function fakeDaemon(routes: Record<string, Route>) {
  const requests: string[] = []
  const headers: Record<string, string>[] = []
  const served = new Map<string, number>()

  const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const method = init.method ?? 'GET'
    const key = `${method} ${String(input)}`
    requests.push(init.body === undefined ? key : `${key} ${String(init.body)}`)
    headers.push({ ...(init.headers as Record<string, string>) })

    const route = routes[key]
    if (route === undefined) {
      // What the daemon does for a path it has no handler for: the index page.
      return new Response('<!doctype html><html></html>', { status: 200 })
    }
    const n = served.get(key) ?? 0
    served.set(key, n + 1)
    const reply = Array.isArray(route) ? route[Math.min(n, route.length - 1)] : route
    if (reply instanceof Error) throw reply
    if (reply.until) await reply.until
    if (reply.body) {
      return new Response(reply.body, { status: reply.status ?? 200, headers: { 'Content-Type': 'text/event-stream' } })
    }
    const text = reply.text ?? (reply.json === undefined ? '' : JSON.stringify(reply.json))
    return new Response(text === '' ? null : text, { status: reply.status ?? 200 })
  })
  vi.stubGlobal('fetch', fetch)
  return { requests, headers }
}

/** Replaces window.location so that full page loads can be observed instead of performed. */
export function stubPageLoads() {
  const assign = vi.fn()
  vi.stubGlobal('location', { ...window.location, assign })
  return assign
}

/** A reply body the test writes piece by piece, ends, or breaks off. */
export function feed() {
  let controller!: ReadableStreamDefaultController<Uint8Array>
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) })
  const encoder = new TextEncoder()
  return {
    body,
    write: (text: string) => controller.enqueue(encoder.encode(text)),
    end: () => controller.close(),
    fail: (err: Error) => controller.error(err),
  }
}

/** One event of an event stream, as the daemon frames it. */
export const sse = (name: string, data: unknown) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`
