import type { HTMLAttributes, ReactNode } from 'react'

export function Card({ className = '', ...rest }: HTMLAttributes<HTMLElement>) {
  return (
    <section
      className={`rounded-2xl border border-slate-200 bg-white shadow-sm dark:border-ink-700 dark:bg-ink-900 ${className}`}
      {...rest}
    />
  )
}

/** The small upper-case heading above a title. */
export function Eyebrow({ children, className = '' }: { children: ReactNode; className?: string }) {
  return (
    <p className={`text-sm font-semibold text-primary-600 dark:text-primary-400 ${className}`}>
      {children}
    </p>
  )
}

export function CardHeader({ eyebrow, title, aside }: { eyebrow: string; title: string; aside?: ReactNode }) {
  return (
    <header className="flex items-start justify-between gap-4 border-b border-slate-100 px-5 py-4 sm:px-6 dark:border-ink-700">
      <div className="min-w-0">
        <Eyebrow>{eyebrow}</Eyebrow>
        <h2 className="mt-1 text-base font-semibold text-slate-900 dark:text-white">{title}</h2>
      </div>
      {aside}
    </header>
  )
}
