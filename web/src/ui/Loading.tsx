export function Spinner({ className = 'size-6' }: { className?: string }) {
  return (
    <svg className={`animate-spin text-primary-500 ${className}`} viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <circle cx="12" cy="12" r="10" stroke="currentColor" strokeOpacity="0.2" strokeWidth="3" />
      <path d="M22 12a10 10 0 0 0-10-10" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
    </svg>
  )
}

export function FullPageSpinner() {
  return (
    <div role="status" className="flex min-h-dvh items-center justify-center">
      <Spinner className="size-8" />
      <span className="sr-only">Loading</span>
    </div>
  )
}

/** A grey stand-in shape while data is on its way. */
export function Skeleton({ className = '' }: { className?: string }) {
  return <div aria-hidden="true" className={`rounded-md bg-slate-200 motion-safe:animate-pulse dark:bg-ink-700 ${className}`} />
}

/** Stand-ins for the icon and two lines of text at the head of a row or card. */
export function SkeletonRow({ small = false }: { small?: boolean }) {
  return (
    <>
      <Skeleton className={small ? 'size-9 rounded-lg' : 'size-10 rounded-xl'} />
      <div className="flex-1 space-y-2">
        <Skeleton className="h-4 w-1/3" />
        <Skeleton className="h-3 w-1/2" />
      </div>
    </>
  )
}
