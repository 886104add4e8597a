import { useId, useRef, useState, type KeyboardEvent } from 'react'
import { Plus, X } from 'lucide-react'
import { Button, IconButton } from '../ui/Button'
import { TextField } from '../ui/TextField'

/** As many patterns as the daemon takes for one folder. */
export const MAX_EXCLUDES = 100

/** Whether two pattern lists say the same, in the same order. */
export function samePatterns(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((p, i) => p === b[i])
}

/**
 * The patterns of files a folder's backup leaves out, one per entry: a field to add one
 * (Enter or "Add") and a remove button on each. What each pattern may hold is the daemon's
 * to judge; this only keeps out empty and repeated entries.
 */
export function ExcludeList({ patterns, onChange }: { patterns: readonly string[]; onChange: (next: string[]) => void }) {
  const [draft, setDraft] = useState('')
  const [hint, setHint] = useState<string | null>(null)
  const field = useRef<HTMLInputElement>(null)
  const list = useRef<HTMLUListElement>(null)
  const titleId = useId()
  const helpId = useId()
  const hintId = useId()
  const full = patterns.length >= MAX_EXCLUDES

  function add() {
    const pattern = draft.trim()
    if (!pattern) return
    if (patterns.includes(pattern)) {
      setHint('This pattern is already in the list')
      return
    }
    onChange([...patterns, pattern])
    setDraft('')
    setHint(null)
  }

  function onKeyDown(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key !== 'Enter') return
    // Enter adds the pattern; it must not also submit or leave the dialog.
    event.preventDefault()
    add()
  }

  function remove(index: number) {
    onChange(patterns.filter((_, i) => i !== index))
    setHint(null)
    // Focus stays in the list, on the entry that moved into this place, else the field.
    requestAnimationFrame(() => {
      const buttons = list.current?.querySelectorAll<HTMLButtonElement>('button') ?? []
      const next = buttons[Math.min(index, buttons.length - 1)]
      ;(next ?? field.current)?.focus()
    })
  }

  return (
    <div role="group" aria-labelledby={titleId} className="space-y-2">
      <p id={titleId} className="text-xs font-semibold tracking-wide text-slate-500 uppercase dark:text-slate-400">
        Exclude
      </p>
      <p id={helpId} className="text-sm text-slate-500 dark:text-slate-400">
        Files and folders that match a pattern are not copied. One pattern per entry, for example{' '}
        <code className="text-slate-700 dark:text-slate-200">*.tmp</code>,{' '}
        <code className="text-slate-700 dark:text-slate-200">node_modules/**</code> or{' '}
        <code className="text-slate-700 dark:text-slate-200">/cache/**</code>.
      </p>
      {patterns.length > 0 && (
        <ul ref={list} aria-label="Excluded patterns" className="flex flex-wrap gap-1.5">
          {patterns.map((pattern, i) => (
            <li
              key={pattern}
              className="flex max-w-full min-w-0 items-center gap-1 rounded-lg border border-slate-200 bg-slate-50 py-0.5 pr-0.5 pl-2.5 dark:border-ink-600 dark:bg-ink-800"
            >
              <code className="min-w-0 truncate text-sm text-slate-700 dark:text-slate-200" title={pattern}>
                {pattern}
              </code>
              <IconButton label={`Remove ${pattern}`} onClick={() => remove(i)} className="size-7">
                <X className="size-3.5" aria-hidden="true" />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
      <div className="flex gap-2">
        <TextField
          ref={field}
          value={draft}
          onChange={(e) => {
            setDraft(e.target.value)
            setHint(null)
          }}
          onKeyDown={onKeyDown}
          disabled={full}
          placeholder="*.tmp"
          aria-label="Exclude pattern"
          aria-describedby={hint ? `${helpId} ${hintId}` : helpId}
        />
        <Button variant="secondary" onClick={add} disabled={full || !draft.trim()}>
          <Plus className="size-4" aria-hidden="true" />
          Add
        </Button>
      </div>
      {(hint || full) && (
        <p id={hintId} role="status" className="text-sm text-amber-700 dark:text-amber-300">
          {hint ?? `At most ${MAX_EXCLUDES} patterns`}
        </p>
      )}
    </div>
  )
}
