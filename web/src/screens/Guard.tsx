import type { ReactNode } from 'react'
import { Navigate } from 'react-router'
import { ROUTES } from '../routes'
import { useSession } from '../session'
import { FullPageSpinner } from '../ui/Loading'

/** Keeps signed-out users on the sign-in screen. */
export function Guard({ children }: { children: ReactNode }) {
  const loading = useSession((s) => s.loading)
  const signedIn = useSession((s) => s.signedIn)
  const user = useSession((s) => s.user)

  if (loading) return <FullPageSpinner />
  if (signedIn === false) return <Navigate to={ROUTES.CONNECT} replace />
  if (user) return children
  // Status unknown, or signed in without a profile yet: nothing better to show.
  return <FullPageSpinner />
}
