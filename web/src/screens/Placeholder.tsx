import { Construction } from 'lucide-react'
import { Card } from '../ui/Card'
import { PageHeader } from '../ui/PageHeader'

/** Stands in for a screen that is not built yet, inside the shell. */
export function Placeholder({ eyebrow, title }: { eyebrow: string; title: string }) {
  return (
    <div className="space-y-6 animate-rise">
      <PageHeader eyebrow={eyebrow} title={title} />
      <Card className="flex flex-col items-center px-6 py-16 text-center">
        <Construction className="size-8 text-slate-400" aria-hidden="true" />
        <p className="mt-3 text-sm text-slate-500 dark:text-slate-400">This screen is coming in a later update.</p>
      </Card>
    </div>
  )
}
