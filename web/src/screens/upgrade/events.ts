// Reading the daemon's upgrade reply: server-sent events, which arrive in pieces that
// need not end at an event's end, nor even at a character's end.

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
 * Reads `body` to its end, calling `onEvent` for each complete event block whose data is
 * JSON. A block counts once its blank line has arrived; text after the last blank line
 * is not an event.
 */
export async function readEvents(body: ReadableStream<Uint8Array>, onEvent: (event: StreamEvent) => void): Promise<void> {
  const reader = body.getReader()
  const decoder = new TextDecoder()
  let buffer = ''
  for (;;) {
    const { done, value } = await reader.read()
    if (done) return
    buffer += decoder.decode(value, { stream: true })
    const blocks = buffer.split('\n\n')
    buffer = blocks.pop() ?? ''
    for (const block of blocks) {
      if (!block.trim()) continue
      const event = parseBlock(block)
      if (event) onEvent(event)
    }
  }
}
