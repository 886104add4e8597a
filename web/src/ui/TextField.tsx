import type { ComponentProps } from 'react'

/** The look of a one-line text field, light and dark. */
export function TextField({ className = '', ...rest }: ComponentProps<'input'>) {
  return (
    <input
      type="text"
      spellCheck={false}
      autoComplete="off"
      className={`h-10 w-full min-w-0 rounded-lg border border-slate-200 bg-white px-3 text-sm text-slate-900 shadow-sm placeholder:text-slate-400 aria-[invalid=true]:border-red-400 dark:border-ink-600 dark:bg-ink-800 dark:text-white dark:placeholder:text-slate-500 dark:aria-[invalid=true]:border-red-500/60 ${className}`}
      {...rest}
    />
  )
}
