import { useCallback, useEffect, useId, useState, type FormEvent } from 'react'
import { api, errorMessage } from '../../api'
import { notify } from '../../notices'
import { Button } from '../../ui/Button'
import { Card, CardHeader } from '../../ui/Card'
import { ErrorBox } from '../../ui/ErrorBox'
import { Spinner } from '../../ui/Loading'
import { TextField } from '../../ui/TextField'

export const BANDWIDTH_URL = '/api/settings/bandwidth'

interface BandwidthReply {
  lan_bandwidth_limit?: string
}

const EXAMPLES: [string, string][] = [
  ['10M', 'at most 10 MiB/s'],
  ['512k', 'at most 512 KiB/s'],
  ['08:00,2M 18:00,off', '2 MiB/s from 8:00, no limit from 18:00'],
  ['1M:512k', 'upload:download'],
]

/**
 * How fast LAN backups may copy: one limit in the copy tool's own syntax, which the daemon
 * checks. Empty means no limit. A refused value stays in the field with the daemon's reason.
 */
export function BandwidthSettings() {
  const [saved, setSaved] = useState<string | null>(null)
  const [loadError, setLoadError] = useState<string | null>(null)
  const [value, setValue] = useState('')
  const [saving, setSaving] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const fieldId = useId()
  const helpId = useId()
  const errorId = useId()

  const load = useCallback(async (live: () => boolean) => {
    setLoadError(null)
    try {
      const reply = await api.get<BandwidthReply>(BANDWIDTH_URL)
      if (!live()) return
      const limit = reply.lan_bandwidth_limit ?? ''
      setSaved(limit)
      setValue(limit)
    } catch (err) {
      if (live()) setLoadError(errorMessage(err, 'Could not read the bandwidth limit'))
    }
  }, [])

  useEffect(() => {
    let live = true
    void load(() => live)
    return () => {
      live = false
    }
  }, [load])

  async function save(event: FormEvent) {
    event.preventDefault()
    const limit = value.trim()
    setError(null)
    setSaving(true)
    try {
      const reply = await api.put<BandwidthReply>(BANDWIDTH_URL, { lan_bandwidth_limit: limit })
      const stored = reply.lan_bandwidth_limit ?? limit
      setSaved(stored)
      setValue(stored)
      notify.success(stored ? 'Bandwidth limit saved' : 'Bandwidth limit removed')
    } catch (err) {
      setError(errorMessage(err, 'Could not save the bandwidth limit'))
    } finally {
      setSaving(false)
    }
  }

  return (
    <Card aria-label="Bandwidth limit">
      <CardHeader eyebrow="Settings" title="Bandwidth limit" />
      <div className="space-y-4 p-5 sm:p-6">
        {saved === null ? (
          loadError ? (
            <div className="space-y-3">
              <ErrorBox>{loadError}</ErrorBox>
              <Button variant="secondary" onClick={() => void load(() => true)}>
                Try again
              </Button>
            </div>
          ) : (
            <p className="flex items-center gap-2 text-sm text-slate-500 dark:text-slate-400">
              <Spinner className="size-4" />
              Loading…
            </p>
          )
        ) : (
          <form onSubmit={(e) => void save(e)} className="space-y-3">
            <label htmlFor={fieldId} className="block text-sm font-medium text-slate-900 dark:text-white">
              Limit for LAN backups
            </label>
            <div className="flex flex-col gap-2 sm:flex-row">
              <TextField
                id={fieldId}
                value={value}
                onChange={(e) => {
                  setValue(e.target.value)
                  setError(null)
                }}
                placeholder="No limit"
                aria-invalid={error ? true : undefined}
                aria-describedby={error ? `${errorId} ${helpId}` : helpId}
                className="sm:max-w-sm"
              />
              <Button type="submit" disabled={saving || value.trim() === saved}>
                {saving && <Spinner className="size-4 text-white" />}
                {saving ? 'Saving…' : 'Save'}
              </Button>
            </div>
            {error && (
              <div id={errorId}>
                <ErrorBox>{error}</ErrorBox>
              </div>
            )}
            <div id={helpId} className="text-sm text-slate-500 dark:text-slate-400">
              <p>Leave empty for no limit. Examples:</p>
              <ul className="mt-1.5 space-y-1">
                {EXAMPLES.map(([example, meaning]) => (
                  <li key={example} className="flex flex-wrap gap-x-2">
                    <code className="text-slate-700 dark:text-slate-200">{example}</code>
                    <span>{meaning}</span>
                  </li>
                ))}
              </ul>
            </div>
          </form>
        )}
      </div>
    </Card>
  )
}
