import { useEffect, useState } from 'react'
import { useNavigate } from 'react-router'
import { ArrowUpRight } from 'lucide-react'
import { api, errorMessage, type AuthStatus } from '../api'
import { isOnboarded } from '../onboarding'
import { ROUTES } from '../routes'
import { useSession } from '../session'
import { AppIcon, BrandPanel } from '../ui/brand'
import { Button } from '../ui/Button'
import { ErrorBox } from '../ui/ErrorBox'
import { FullPageSpinner, Spinner } from '../ui/Loading'

const POLL_MS = 2000

export function SignIn() {
  const navigate = useNavigate()
  const loading = useSession((s) => s.loading)
  const signedIn = useSession((s) => s.signedIn)
  const refresh = useSession((s) => s.refresh)
  const refused = useSession((s) => s.refused)

  const [signInUrl, setSignInUrl] = useState('')
  const [error, setError] = useState<string | null>(null)
  const [waiting, setWaiting] = useState(false)

  useEffect(() => {
    if (!loading && signedIn === true) {
      navigate(isOnboarded() ? ROUTES.OVERVIEW : ROUTES.WELCOME, { replace: true })
    }
  }, [loading, signedIn, navigate])

  useEffect(() => {
    let live = true
    api.get<AuthStatus>('/api/auth/status').then(
      (status) => live && setSignInUrl(status.sign_in_url ?? ''),
      (err) => live && setError(errorMessage(err, 'Could not reach Corvane Auto Backup')),
    )
    return () => {
      live = false
    }
  }, [])

  // The sign-in finishes in the other tab, whose callback page stores the token; this
  // tab only learns about it by asking the daemon.
  useEffect(() => {
    if (!waiting) return
    let done = false
    const timer = setInterval(async () => {
      try {
        const status = await api.get<AuthStatus>('/api/auth/status')
        if (done || status.signed_in !== true) return
        done = true
        clearInterval(timer)
        await refresh()
        // Without a usable session the button must work again; with one, the
        // redirect above takes over.
        if (useSession.getState().signedIn !== true) setWaiting(false)
      } catch {
        // A missed poll is harmless; the next one follows shortly.
      }
    }, POLL_MS)
    return () => {
      done = true
      clearInterval(timer)
    }
  }, [waiting, refresh])

  function startSignIn() {
    // With noopener there is no handle to the tab; the callback page closes it itself.
    window.open(signInUrl, '_blank', 'noopener,noreferrer')
    setWaiting(true)
  }

  // Until the first status check is in, a signed-in user may be about to leave.
  if (loading) return <FullPageSpinner />

  return (
    <div className="flex min-h-dvh">
      <BrandPanel iconSize={42} footer={<RunsLocally />}>
        <p className="text-sm font-medium text-primary-300">Sync it once. Trust it always.</p>
        <h2 className="mt-4 max-w-md text-4xl leading-tight font-semibold tracking-tight text-balance xl:text-5xl">
          Your files, safe on a server you own.
        </h2>
        <p className="mt-5 max-w-md text-base leading-relaxed text-slate-300">
          No new hardware and no new accounts. Corvane Auto Backup keeps a folder you choose synced to your
          organisation&apos;s central server.
        </p>
      </BrandPanel>

      <main className="flex flex-1 items-center justify-center px-6 py-12 sm:px-10">
        <div className="w-full max-w-sm animate-rise">
          <div className="mb-10 flex flex-col items-center gap-3 text-center lg:hidden">
            <AppIcon size={52} />
            <span className="text-lg font-semibold tracking-tight">Corvane Auto Backup</span>
          </div>

          <h1 className="text-2xl font-semibold tracking-tight text-slate-900 dark:text-white">Sign in to Corvane</h1>
          <p className="mt-2 text-sm leading-relaxed text-slate-500 dark:text-slate-400">
            Connect this computer to your Corvane account to choose folders to sync.
          </p>

          {(error || refused) && <ErrorBox className="mt-6">{error || refused}</ErrorBox>}

          <Button size="lg" className="mt-8 w-full" disabled={!signInUrl} onClick={startSignIn}>
            {waiting ? (
              <>
                <Spinner className="size-4 text-white" />
                Waiting for sign-in…
              </>
            ) : (
              <>
                Continue to Corvane
                <ArrowUpRight className="size-5" aria-hidden="true" />
              </>
            )}
          </Button>

          {waiting && (
            <p
              role="status"
              className="mt-4 text-center text-sm text-slate-500 motion-safe:animate-pulse dark:text-slate-400"
            >
              Finish signing in on the Corvane tab — this page continues on its own.
            </p>
          )}
        </div>
      </main>
    </div>
  )
}

function RunsLocally() {
  return (
    <span className="inline-flex items-center gap-2">
      <span className="size-2 rounded-full bg-emerald-400 shadow-[0_0_0_4px_rgb(52_211_153/0.15)]" aria-hidden="true" />
      Runs locally on this computer
    </span>
  )
}
