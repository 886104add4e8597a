import { useCallback, useId, useMemo, useRef, useState, type ReactNode } from 'react'
import { ChevronRight, Folder } from 'lucide-react'
import { errorMessage, type DirEntry, type DirListing } from '../api'
import { Spinner } from '../ui/Loading'

export interface FolderBrowserState {
  /** The level the trail starts at; null until one is chosen. */
  root: DirEntry | null
  /** The folders entered below the root, in order. */
  trail: DirEntry[]
  /** The folder currently open; null until one has been opened. */
  current: string | null
  dirs: DirEntry[]
  loading: boolean
  error: string | null
}

export interface FolderBrowser extends FolderBrowserState {
  /** Starts again at `root`, with an empty trail, and opens it. */
  openRoot: (root: DirEntry) => void
  /** Opens a subfolder of the current folder, adding it to the trail. */
  enter: (dir: DirEntry) => void
  /** Goes back to a level of the trail: -1 for the root, else an index into `trail`. */
  backTo: (level: number) => void
  /** Forgets everything: no root, nothing open. */
  clear: () => void
}

const EMPTY: FolderBrowserState = { root: null, trail: [], current: null, dirs: [], loading: false, error: null }

/**
 * Walks folders one level at a time with `list`, which answers one folder's subfolders.
 * Only the answer to the latest request counts, so quick clicks never show a folder's
 * contents under another folder's name.
 */
export function useFolderBrowser(list: (path: string) => Promise<DirListing>): FolderBrowser {
  const [state, setState] = useState<FolderBrowserState>(EMPTY)
  const latest = useRef(0)
  const listRef = useRef(list)
  listRef.current = list
  // The operations stay the same functions for the picker's effects, and read the state from here.
  const stateRef = useRef(state)
  stateRef.current = state

  const open = useCallback((path: string, next: Pick<FolderBrowserState, 'root' | 'trail'>) => {
    const request = ++latest.current
    setState((s) => ({ ...s, ...next, loading: true, error: null, dirs: [] }))
    listRef.current(path).then(
      (reply) => {
        if (request !== latest.current) return
        setState((s) => ({ ...s, loading: false, current: reply.path ?? path, dirs: reply.dirs ?? [] }))
      },
      (err) => {
        if (request !== latest.current) return
        setState((s) => ({ ...s, loading: false, current: path, dirs: [], error: errorMessage(err, 'Cannot open this folder') }))
      },
    )
  }, [])

  const openRoot = useCallback((root: DirEntry) => open(root.path, { root, trail: [] }), [open])
  const enter = useCallback(
    (dir: DirEntry) => open(dir.path, { root: stateRef.current.root, trail: [...stateRef.current.trail, dir] }),
    [open],
  )
  const backTo = useCallback(
    (level: number) => {
      const { root, trail } = stateRef.current
      if (!root) return
      open(level < 0 ? root.path : trail[level].path, { root, trail: trail.slice(0, level + 1) })
    },
    [open],
  )
  const clear = useCallback(() => {
    latest.current++
    setState(EMPTY)
  }, [])

  return useMemo(() => ({ ...state, openRoot, enter, backTo, clear }), [state, openRoot, enter, backTo, clear])
}

const section = 'text-xs font-semibold tracking-wide text-slate-500 uppercase dark:text-slate-400'

/** A small heading over one part of a picker. */
export function PickerSection({ title, children }: { title: string; children: ReactNode }) {
  const id = useId()
  return (
    <div role="group" aria-labelledby={id} className="space-y-2">
      <p id={id} className={section}>
        {title}
      </p>
      {children}
    </div>
  )
}

/** One of a row of choices (a drive, a volume), pressed while it is the chosen one. */
export function ChoiceChip({ chosen, onChoose, children }: { chosen: boolean; onChoose: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={chosen}
      onClick={onChoose}
      className="inline-flex items-center gap-2 rounded-lg border border-slate-200 px-3 py-1.5 text-sm font-medium text-slate-700 hover:bg-slate-50 aria-pressed:border-primary-500 aria-pressed:bg-primary-50 aria-pressed:text-primary-700 dark:border-ink-600 dark:text-slate-200 dark:hover:bg-ink-800 dark:aria-pressed:bg-primary-500/10 dark:aria-pressed:text-primary-300"
    >
      {children}
    </button>
  )
}

/**
 * The "Select Folder" part of the pickers: a trail of the levels entered (each one a way
 * back to it) above the open folder's subfolders. `rootLabel` names the first level. The
 * browser's error is left to the picker, which shows it where its other errors go.
 */
export function FolderBrowserView({ browser, rootLabel }: { browser: FolderBrowser; rootLabel: string }) {
  const { root, trail, dirs, loading, error, current } = browser
  const listRef = useRef<HTMLUListElement>(null)

  // The button that was clicked goes away with the old listing; keep keyboard users in the list.
  function go(action: () => void) {
    const hadFocus = listRef.current?.contains(document.activeElement)
    action()
    if (hadFocus) listRef.current?.focus()
  }

  const levels = [{ name: rootLabel, path: root?.path ?? '' }, ...trail]
  return (
    <PickerSection title="Select Folder">
      <nav aria-label="Folder trail">
        <ol className="flex flex-wrap items-center gap-1 text-sm">
          {levels.map((level, i) => (
            <li key={`${i}-${level.path}`} className="flex min-w-0 items-center gap-1">
              {i > 0 && <ChevronRight className="size-3.5 shrink-0 text-slate-400" aria-hidden="true" />}
              <button
                type="button"
                disabled={!root}
                aria-current={i === levels.length - 1 && current !== null ? 'location' : undefined}
                onClick={() => browser.backTo(i - 1)}
                className="max-w-[16rem] truncate rounded-md px-2 py-1 font-medium text-primary-700 hover:bg-primary-50 disabled:cursor-default disabled:text-slate-400 disabled:hover:bg-transparent aria-[current=location]:text-slate-900 dark:text-primary-300 dark:hover:bg-primary-500/10 dark:aria-[current=location]:text-white"
              >
                {level.name}
              </button>
            </li>
          ))}
        </ol>
      </nav>
      <ul
        ref={listRef}
        tabIndex={-1}
        aria-label={current === null ? 'Subfolders' : `Subfolders of ${current || rootLabel}`}
        aria-busy={loading}
        className="max-h-64 min-h-24 overflow-y-auto rounded-xl border border-slate-200 p-1 outline-none focus-visible:ring-2 focus-visible:ring-primary-500 dark:border-ink-700"
      >
        {loading ? (
          <li className="flex items-center gap-2 px-3 py-2.5 text-sm text-slate-500 dark:text-slate-400">
            <Spinner className="size-4" />
            Loading folders...
          </li>
        ) : current === null ? null : dirs.length === 0 ? (
          error ? null : (
            <li className="px-3 py-2.5 text-sm text-slate-500 dark:text-slate-400">No subfolders</li>
          )
        ) : (
          dirs.map((dir) => (
            <li key={dir.path}>
              <button
                type="button"
                onClick={() => go(() => browser.enter(dir))}
                className="flex w-full items-center gap-2.5 rounded-lg px-3 py-2 text-left text-sm text-slate-700 hover:bg-slate-100 dark:text-slate-200 dark:hover:bg-ink-800"
              >
                <Folder className="size-4 shrink-0 text-primary-500" aria-hidden="true" />
                <span className="min-w-0 flex-1 truncate">{dir.name}</span>
                <ChevronRight className="size-4 shrink-0 text-slate-400" aria-hidden="true" />
              </button>
            </li>
          ))
        )}
      </ul>
    </PickerSection>
  )
}
