import type { LucideIcon } from 'lucide-react'

type Tone = 'soft' | 'muted' | 'solid'

const tones: Record<Tone, string> = {
  soft: 'bg-primary-50 text-primary-600 dark:bg-primary-500/10 dark:text-primary-400',
  muted: 'bg-slate-100 text-slate-500 dark:bg-ink-800 dark:text-slate-400',
  solid: 'bg-primary-600 text-white',
}

/** An icon on a small rounded tile, as used at the head of rows and cards. */
export function IconBox({ icon: Icon, tone = 'soft', small = false }: { icon: LucideIcon; tone?: Tone; small?: boolean }) {
  return (
    <span
      className={`flex shrink-0 items-center justify-center ${small ? 'size-9 rounded-lg' : 'size-10 rounded-xl'} ${tones[tone]}`}
    >
      <Icon className={small ? 'size-[18px]' : 'size-5'} aria-hidden="true" />
    </span>
  )
}
