import { useEffect, useState } from 'react'
import { Check, Server } from 'lucide-react'
import { api, errorMessage, type WanServer } from '../../api'
import { ErrorBox } from '../../ui/ErrorBox'
import { SkeletonRow } from '../../ui/Loading'

const rowClass = 'flex w-full items-center gap-3 rounded-xl border px-4 py-3 text-left'

/** The servers shared with the account, wherever they are; an offline one can be chosen too. */
export function WanServerPicker({ chosen, onChoose }: { chosen: WanServer | null; onChoose: (server: WanServer) => void }) {
  const [servers, setServers] = useState<WanServer[] | null>(null)
  const [error, setError] = useState<string | null>(null)

  useEffect(() => {
    let live = true
    api.get<{ servers?: WanServer[] }>('/api/wan/servers').then(
      (reply) => live && setServers(reply.servers ?? []),
      (err) => {
        if (!live) return
        setServers([])
        setError(errorMessage(err, 'Could not load your servers'))
      },
    )
    return () => {
      live = false
    }
  }, [])

  return (
    <div className="space-y-4">
      <div>
        <h3 className="text-sm font-semibold text-slate-900 dark:text-white">Pick a server</h3>
        <p className="mt-0.5 text-sm text-slate-500 dark:text-slate-400">Any Corvane server shared with your account, wherever it is.</p>
      </div>

      {error && <ErrorBox>{error}</ErrorBox>}

      {servers === null ? (
        <ul aria-busy="true" aria-label="Servers" className="space-y-2">
          {[0, 1].map((i) => (
            <li key={i} className={`${rowClass} border-slate-200 dark:border-ink-700`}>
              <SkeletonRow small />
            </li>
          ))}
        </ul>
      ) : servers.length === 0 ? (
        !error && (
          <div className="rounded-xl border border-dashed border-slate-300 px-5 py-8 text-center dark:border-ink-600">
            <p className="font-medium text-slate-900 dark:text-white">No servers shared with you yet</p>
            <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">Ask the server&apos;s owner to share access with your account.</p>
          </div>
        )
      ) : (
        <ul aria-label="Servers" className="space-y-2">
          {servers.map((server) => {
            const isChosen = server.device_id === chosen?.device_id
            const online = server.status === 'online'
            return (
              <li key={server.device_id}>
                <button
                  type="button"
                  aria-pressed={isChosen}
                  onClick={() => onChoose(server)}
                  className={`${rowClass} transition-colors ${
                    isChosen
                      ? 'border-primary-500 bg-primary-50/70 ring-1 ring-primary-500 dark:bg-primary-500/10'
                      : 'border-slate-200 hover:border-primary-300 hover:bg-slate-50 dark:border-ink-700 dark:hover:border-primary-500/40 dark:hover:bg-ink-800'
                  }`}
                >
                  <span className="relative flex size-9 shrink-0 items-center justify-center rounded-lg bg-primary-50 text-primary-600 dark:bg-primary-500/10 dark:text-primary-400">
                    <Server className="size-[18px]" aria-hidden="true" />
                    <span
                      aria-hidden="true"
                      className={`absolute -right-0.5 -bottom-0.5 size-2.5 rounded-full ring-2 ring-white dark:ring-ink-900 ${online ? 'bg-emerald-500' : 'bg-slate-400'}`}
                    />
                  </span>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm font-medium text-slate-900 dark:text-white">
                      {server.name || 'Corvane Server'}
                    </span>
                    <span className="block text-xs text-slate-500 dark:text-slate-400">
                      {server.org?.name ?? ''}
                      {!online && ' · Offline right now'}
                    </span>
                  </span>
                  <span className="flex size-5 shrink-0 items-center justify-center">
                    {isChosen && <Check className="size-5 text-primary-600 dark:text-primary-400" aria-hidden="true" />}
                  </span>
                </button>
              </li>
            )
          })}
        </ul>
      )}

      {chosen && chosen.status !== 'online' && (
        <p role="status" className="rounded-lg border border-amber-200 bg-amber-50 px-3.5 py-3 text-sm text-amber-800 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-300">
          This server is offline right now. You can still set the backup up — it starts on its own once the server is back.
        </p>
      )}
    </div>
  )
}
