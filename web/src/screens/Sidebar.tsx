import { NavLink, useNavigate } from 'react-router'
import { ArrowUpCircle, Globe, House, LogOut, Moon, Network, Sun, type LucideIcon } from 'lucide-react'
import type { User } from '../api'
import { useVersion } from '../hooks/useVersion'
import { ROUTES } from '../routes'
import { useSession } from '../session'
import { useTheme } from '../theme'
import { AppIcon } from '../ui/brand'
import { IconButton } from '../ui/Button'

const links: { to: string; label: string; icon: LucideIcon; end?: boolean }[] = [
  { to: ROUTES.OVERVIEW, label: 'Home', icon: House, end: true },
  { to: ROUTES.SYNCED_FOLDERS, label: 'Backup via LAN', icon: Network },
  { to: ROUTES.REMOTE_BACKUPS, label: 'Backup via Internet', icon: Globe },
  { to: ROUTES.UPGRADE, label: 'Upgrade', icon: ArrowUpCircle },
]

function initialOf(user: User | null): string {
  return (user?.name || user?.email || '?').charAt(0)
}

export function Sidebar() {
  const navigate = useNavigate()
  const user = useSession((s) => s.user)
  const logout = useSession((s) => s.logout)
  const isDark = useTheme((s) => s.isDark)
  const toggleTheme = useTheme((s) => s.toggleTheme)
  const version = useVersion()

  async function signOut() {
    if (!window.confirm('Sign out of Corvane on this computer?')) return
    await logout()
    navigate(ROUTES.CONNECT, { replace: true })
  }

  return (
    // Below the md breakpoint the bar narrows to a rail of icons; the labels stay
    // readable for screen readers and as tooltips.
    <nav
      aria-label="Main"
      className="flex w-[72px] shrink-0 flex-col border-r border-slate-200 bg-white md:w-64 dark:border-ink-700 dark:bg-ink-900"
    >
      <div className="flex h-16 items-center justify-center gap-3 px-4 md:justify-start md:px-5">
        <AppIcon size={38} />
        <span className="text-[15px] leading-tight font-semibold tracking-tight text-slate-900 max-md:sr-only dark:text-white">
          Corvane Auto Backup
        </span>
      </div>

      <p className="mt-4 px-5 text-xs font-semibold text-slate-400 max-md:sr-only dark:text-slate-500">
        Menu
      </p>
      <ul className="mt-2 flex-1 space-y-1 px-3">
        {links.map(({ to, label, icon: Icon, end }) => (
          <li key={to}>
            <NavLink
              to={to}
              end={end}
              title={label}
              className={({ isActive }) =>
                `relative flex h-10 items-center gap-3 rounded-lg px-3 text-sm font-medium transition-colors max-md:justify-center ${
                  isActive
                    ? 'bg-primary-50 text-primary-700 before:absolute before:inset-y-2 before:-left-3 before:w-1 before:rounded-r-full before:bg-primary-600 dark:bg-primary-500/10 dark:text-primary-300 dark:before:bg-primary-400'
                    : 'text-slate-600 hover:bg-slate-100 hover:text-slate-900 dark:text-slate-400 dark:hover:bg-ink-800 dark:hover:text-white'
                }`
              }
            >
              <Icon className="size-[18px] shrink-0" aria-hidden="true" />
              <span className="truncate max-md:sr-only">{label}</span>
            </NavLink>
          </li>
        ))}
      </ul>

      <div className="border-t border-slate-200 p-3 dark:border-ink-700">
        <div className="flex items-center gap-3 rounded-lg p-1.5 max-md:flex-col">
          <span
            aria-hidden="true"
            className="flex size-9 shrink-0 items-center justify-center rounded-full bg-primary-600 text-sm font-semibold text-white uppercase"
          >
            {initialOf(user)}
          </span>
          <div className="min-w-0 flex-1 max-md:sr-only">
            <p className="truncate text-sm font-medium text-slate-900 dark:text-white">
              {user?.name || user?.email || 'Signed in'}
            </p>
            <p className="truncate text-xs text-slate-500 dark:text-slate-400">{version ? `v${version}` : 'client'}</p>
          </div>
          <div className="flex items-center gap-0.5 max-md:flex-col">
            <IconButton label={isDark ? 'Light mode' : 'Dark mode'} onClick={toggleTheme}>
              {isDark ? <Sun className="size-[18px]" aria-hidden="true" /> : <Moon className="size-[18px]" aria-hidden="true" />}
            </IconButton>
            <IconButton label="Sign out" onClick={signOut}>
              <LogOut className="size-[18px]" aria-hidden="true" />
            </IconButton>
          </div>
        </div>
      </div>
    </nav>
  )
}
