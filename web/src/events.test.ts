import { readEvents, type StreamEvent } from './events'

/** A body that arrives in exactly these pieces. */
function body(...pieces: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder()
  return new ReadableStream({
    start(controller) {
      for (const piece of pieces) controller.enqueue(typeof piece === 'string' ? encoder.encode(piece) : piece)
      controller.close()
    },
  })
}

async function eventsOf(stream: ReadableStream<Uint8Array>): Promise<StreamEvent[]> {
  const seen: StreamEvent[] = []
  await readEvents(stream, (event) => seen.push(event))
  return seen
}

describe('reading an event stream', () => {
  test('a block split across reads, even inside a character, counts once its blank line arrives', async () => {
    const bytes = new TextEncoder().encode('event: error\ndata: {"error":"déjà vu"}\n\n')
    const cut = bytes.indexOf(0xc3) + 1 // between the two bytes of "é"
    const seen: StreamEvent[] = []
    let delivered = 0
    const pieces = [
      'event: progress\ndata: {"phase":"down',
      'load","binary":"corvane_client","pct":40}\n',
      '\nevent: progress\ndata: {"phase":"installing"}\n\n',
      bytes.slice(0, cut),
      bytes.slice(cut),
    ]
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        // What had arrived before each read: nothing may be reported from a half block.
        expect(seen.length).toBe([0, 0, 0, 2, 2, 3][delivered])
        const piece = pieces[delivered++]
        if (piece === undefined) controller.close()
        else controller.enqueue(typeof piece === 'string' ? new TextEncoder().encode(piece) : piece)
      },
    }, { highWaterMark: 0 }) // one piece per read, none fetched ahead
    await readEvents(stream, (event) => seen.push(event))
    expect(seen).toEqual([
      { name: 'progress', data: { phase: 'download', binary: 'corvane_client', pct: 40 } },
      { name: 'progress', data: { phase: 'installing' } },
      { name: 'error', data: { error: 'déjà vu' } },
    ])
  })

  test('blocks without JSON data are skipped; names and data lines are read as sent', async () => {
    expect(
      await eventsOf(
        body(
          ': a comment\n\n',
          'event: progress\ndata: not json\n\n',
          'data: {"a":1}\n\n', // no name: "message"
          'event:   done  \ndata: {"old":1}\ndata:  {"status":"ok"} \n\n',
          '\n\n\n\n',
          'event: done\ndata: {"status":"ok"}', // no blank line: never finished
        ),
      ),
    ).toEqual([
      { name: 'message', data: { a: 1 } },
      { name: 'done', data: { status: 'ok' } },
    ])
  })
})
