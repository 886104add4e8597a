// The daemon's event streams (the upgrade reply, the folder list): server-sent events, which
// arrive in pieces that need not end at an event's end, nor even at a character's end.
import { requestHeaders } from './api'

export interface StreamEvent {
  name: string
  data: unknown
}

/** One event block's name and JSON data; null when its data is not JSON. */
export function parseBlock(block: string): StreamEvent | null {
  let name = 'message'
  let data = ''
  for (const line of block.split('\n')) {
    if (line.startsWith('event:')) name = line.slice('event:'.length).trim()
    // A later data line replaces an earlier one.
    else if (line.startsWith('data:')) data = line.slice('data:'.length).trim()
  }
  try {
    return { name, data: JSON.parse(data) }
  } catch {
    return null
  }
}

/**
 * Starts a call whose reply is an event stream. Not through `api`: the reply is read as it
 * arrives, not as one JSON document; the caller looks at the status itself.
 */
export function openEventStream(method: string, url: string, signal?: AbortSignal): Promise<Response> {
  return fetch(url, { method, headers: requestHeaders(), signal })
}

/** Whether `res` is an event stream (and not, say, the index page of a daemon without the route). */
export function isEventStream(res: Response): boolean {
  return res.ok && res.body !== null && (res.headers.get('Content-Type') ?? '').startsWith('text/event-stream')
}

/**
 * Reads `body` to its end, or until `signal` aborts, calling `onEvent` for each complete
 * event block whose data is JSON. A block counts once its blank line has arrived; text
 * after the last blank line is not an event.
 */
export async function readEvents(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: StreamEvent) => void,
  signal?: AbortSignal,
): Promise<void> {
  const reader = body.getReader()
  // Cancelling ends the pending read as if the stream had ended.
  const cancel = () => void reader.cancel().catch(() => {})
  if (signal?.aborted) cancel()
  signal?.addEventListener('abort', cancel, { once: true })
  const decoder = new TextDecoder()
  let buffer = ''
  try {
    for (;;) {
      const { done, value } = await reader.read()
      if (done || signal?.aborted) return
      buffer += decoder.decode(value, { stream: true })
      const blocks = buffer.split('\n\n')
      buffer = blocks.pop() ?? ''
      for (const block of blocks) {
        if (!block.trim()) continue
        const event = parseBlock(block)
        if (event) onEvent(event)
      }
    }
  } finally {
    signal?.removeEventListener('abort', cancel)
  }
}
