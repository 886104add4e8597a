import { useCallback, useEffect, useId, useRef, useState } from 'react'
import { Check, RefreshCw, Server } from 'lucide-react'
import { api, errorMessage, type Connection, type DiscoveredServer } from '../../api'
import { notify } from '../../notices'
import { Badge } from '../../ui/Badge'
import { Button } from '../../ui/Button'
import { SkeletonRow } from '../../ui/Loading'

export interface ChosenServer {
  deviceId: string
  name?: string
}

const rowClass = 'flex w-full items-center gap-3 rounded-xl border px-4 py-3 text-left'

function address(server: DiscoveredServer): string {
  return server.ip ? `${server.ip}:${server.port ?? ''}` : (server.host ?? '')
}

/**
 * The servers a network scan finds. A server the account may use and this computer is
 * connected to can be chosen; one it is not connected to offers "Connect" first; one the
 * account may not use cannot be chosen at all.
 */
export function ServerPicker({ chosen, onChoose }: { chosen: string | null; onChoose: (server: ChosenServer) => void }) {
  const [servers, setServers] = useState<DiscoveredServer[]>([])
  const [scanning, setScanning] = useState(true)
  const [scanned, setScanned] = useState(false)
  const [connected, setConnected] = useState<ReadonlySet<string>>(new Set())
  const [connecting, setConnecting] = useState<string | null>(null)
  const live = useRef(true)

  const readConnections = useCallback(async () => {
    try {
      const reply = await api.get<{ servers?: Connection[] }>('/api/connections')
      if (live.current) setConnected(new Set((reply.servers ?? []).map((s) => s.device_id)))
    } catch {
      // Without the list every server offers "Connect", which still works.
    }
  }, [])

  const scan = useCallback(async () => {
    setScanning(true)
    try {
      const reply = await api.get<{ servers?: DiscoveredServer[] }>('/api/discovery/servers')
      if (live.current) setServers(reply.servers ?? [])
    } catch (err) {
      if (live.current) setServers([])
      notify.error(errorMessage(err, 'Could not scan the network'))
    } finally {
      if (live.current) {
        setScanning(false)
        setScanned(true)
      }
    }
  }, [])

  useEffect(() => {
    live.current = true
    void scan()
    void readConnections()
    return () => {
      live.current = false
    }
  }, [scan, readConnections])

  async function connect(server: DiscoveredServer) {
    const deviceId = server.device_id ?? ''
    setConnecting(deviceId)
    try {
      await api.post('/api/connect', { device_id: deviceId, name: server.name ?? '', host: server.ip ?? '', port: server.port ?? 0 })
      notify.success(`Connected to ${server.name || 'server'}`)
      await readConnections()
      if (live.current) onChoose({ deviceId, name: server.name })
    } catch (err) {
      notify.error(errorMessage(err, 'Could not connect to this server'))
    } finally {
      if (live.current) setConnecting(null)
    }
  }

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold text-slate-900 dark:text-white">Pick a server</h3>
          <p className="mt-0.5 text-sm text-slate-500 dark:text-slate-400">
            Corvane servers on your local network. Keep both devices on the same network for this backup type.
          </p>
        </div>
        <Button variant="secondary" size="sm" onClick={() => void scan()} disabled={scanning}>
          <RefreshCw className={`size-4 ${scanning ? 'motion-safe:animate-spin' : ''}`} aria-hidden="true" />
          {scanning ? 'Scanning…' : 'Scan again'}
        </Button>
      </div>

      {servers.length === 0 ? (
        scanning ? (
          <div className="space-y-2">
            <ul aria-busy="true" aria-label="Servers" className="space-y-2">
              {[0, 1].map((i) => (
                <li key={i} className={`${rowClass} border-slate-200 dark:border-ink-700`}>
                  <SkeletonRow small />
                </li>
              ))}
            </ul>
            <p role="status" className="text-center text-sm text-slate-500 dark:text-slate-400">
              Scanning your network…
            </p>
          </div>
        ) : (
          <div className="rounded-xl border border-dashed border-slate-300 px-5 py-8 text-center dark:border-ink-600">
            <p role="status" className="font-medium text-slate-900 dark:text-white">
              {scanned ? 'No servers found' : 'Scanning your network…'}
            </p>
            <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">
              Make sure a server is running on the same network, or enter its address below.
            </p>
          </div>
        )
      ) : (
        <ul aria-label="Servers" className="space-y-2">
          {servers.map((server, i) => (
            <ServerRow
              key={server.device_id || `no-id-${i}`}
              server={server}
              connected={!!server.device_id && connected.has(server.device_id)}
              chosen={!!server.device_id && server.device_id === chosen}
              connecting={connecting !== null && connecting === server.device_id}
              onChoose={() => onChoose({ deviceId: server.device_id ?? '', name: server.name })}
              onConnect={() => void connect(server)}
            />
          ))}
        </ul>
      )}
    </div>
  )
}

function ServerRow({
  server,
  connected,
  chosen,
  connecting,
  onChoose,
  onConnect,
}: {
  server: DiscoveredServer
  connected: boolean
  chosen: boolean
  connecting: boolean
  onChoose: () => void
  onConnect: () => void
}) {
  const nameId = useId()
  const details = (
    <>
      <span
        className={`flex size-9 shrink-0 items-center justify-center rounded-lg ${
          server.authorized
            ? 'bg-primary-50 text-primary-600 dark:bg-primary-500/10 dark:text-primary-400'
            : 'bg-slate-100 text-slate-400 dark:bg-ink-800 dark:text-slate-500'
        }`}
      >
        <Server className="size-[18px]" aria-hidden="true" />
      </span>
      <span className="min-w-0 flex-1">
        <span id={nameId} className="block truncate text-sm font-medium text-slate-900 dark:text-white">
          {server.name || 'Corvane Server'}
        </span>
        <span className="flex flex-wrap gap-x-1 text-xs text-slate-500 tabular-nums dark:text-slate-400">
          <span className="whitespace-nowrap">{address(server)}</span>
          {server.version && <span className="whitespace-nowrap">· v{server.version}</span>}
        </span>
      </span>
    </>
  )

  if (server.authorized && connected) {
    return (
      <li>
        <button
          type="button"
          aria-pressed={chosen}
          onClick={onChoose}
          className={`${rowClass} transition-colors ${
            chosen
              ? 'border-primary-500 bg-primary-50/70 ring-1 ring-primary-500 dark:bg-primary-500/10'
              : 'border-slate-200 hover:border-primary-300 hover:bg-slate-50 dark:border-ink-700 dark:hover:border-primary-500/40 dark:hover:bg-ink-800'
          }`}
        >
          {details}
          <Badge tone="green">Connected</Badge>
          <span className="flex size-5 shrink-0 items-center justify-center">
            {chosen && <Check className="size-5 text-primary-600 dark:text-primary-400" aria-hidden="true" />}
          </span>
        </button>
      </li>
    )
  }
  return (
    <li className={`${rowClass} border-slate-200 dark:border-ink-700`}>
      {details}
      {server.authorized ? (
        <Button size="sm" onClick={onConnect} disabled={connecting} aria-describedby={nameId}>
          {connecting ? 'Connecting…' : 'Connect'}
        </Button>
      ) : (
        <span className="max-w-28 text-right text-sm text-slate-500 sm:max-w-none dark:text-slate-400">Access not granted</span>
      )}
    </li>
  )
}
