import type { ReactNode } from 'react'
import iconUrl from '../assets/corvane-icon.png'

export function AppIcon({ size, className = '' }: { size: number; className?: string }) {
  return <img src={iconUrl} alt="Corvane" width={size} height={size} className={`shrink-0 ${className}`} draggable={false} />
}

/** The icon with the product name beside it. */
export function BrandMark({ size, className = '' }: { size: number; className?: string }) {
  return (
    <div className={`flex items-center gap-3 ${className}`}>
      <AppIcon size={size} />
      <span className="text-[15px] leading-tight font-semibold tracking-tight">Corvane Auto Backup</span>
    </div>
  )
}

/** The dark panel at the left of the sign-in and welcome screens; hidden on narrow windows. */
export function BrandPanel({ iconSize, children, footer }: { iconSize: number; children: ReactNode; footer: ReactNode }) {
  return (
    <aside className="relative hidden w-[42%] max-w-xl shrink-0 flex-col overflow-hidden border-r border-white/5 bg-ink-950 p-10 text-white lg:flex xl:p-12">
      <div aria-hidden="true" className="pointer-events-none absolute inset-0">
        <div className="absolute -top-40 -left-32 size-[28rem] rounded-full bg-primary-600/25 blur-3xl" />
        <div className="absolute -right-40 -bottom-48 size-[26rem] rounded-full bg-primary-500/15 blur-3xl" />
        <div className="absolute inset-0 bg-[linear-gradient(to_right,rgb(255_255_255/0.04)_1px,transparent_1px),linear-gradient(to_bottom,rgb(255_255_255/0.04)_1px,transparent_1px)] bg-[size:44px_44px] [mask-image:radial-gradient(ellipse_at_30%_40%,black,transparent_75%)]" />
      </div>
      <BrandMark size={iconSize} className="relative" />
      <div className="relative flex flex-1 flex-col justify-center py-12">{children}</div>
      <div className="relative text-sm text-slate-400">{footer}</div>
    </aside>
  )
}
