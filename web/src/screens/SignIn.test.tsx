import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import { TOKEN_KEY } from '../api'
import { useSession } from '../session'
import { fakeDaemon, type Reply } from '../test/fakeDaemon'
import { renderApp } from '../test/renderApp'
import { SignIn } from './SignIn'

const SIGN_IN_URL = 'http://127.0.0.1:9/client/signin?redirect_uri=x'
const signedOut = { json: { signed_in: false, sign_in_url: SIGN_IN_URL } }
const signedIn = { json: { signed_in: true, sign_in_url: SIGN_IN_URL, email: 'ann@example.org', name: 'Ann' } }

const continueButton = () => screen.getByRole('button', { name: /Continue to Corvane|Waiting for sign-in…/ })

describe('sign-in screen', () => {
  test.each<{ name: string; status: Reply; alert: string | null }>([
    { name: 'a status without a sign-in address', status: { json: { signed_in: false } }, alert: null },
    { name: 'a daemon error', status: { status: 500, json: { error: 'config not loaded' } }, alert: 'config not loaded' },
    { name: 'a failure without a message', status: new TypeError(''), alert: 'Could not reach Corvane Auto Backup' },
  ])('keeps the button disabled after $name', async ({ status, alert }) => {
    useSession.setState({ loading: false, signedIn: false })
    const daemon = fakeDaemon({ 'GET /api/auth/status': status })

    render(<SignIn />, { wrapper: MemoryRouter })

    await waitFor(() => expect(daemon.requests).toEqual(['GET /api/auth/status']))
    if (alert) expect(await screen.findByRole('alert')).toHaveTextContent(alert)
    else expect(screen.queryByRole('alert')).toBeNull()
    expect(continueButton()).toBeDisabled()
  })

  test.each([
    { onboarded: false, lands: '/welcome', shows: 'Meet Corvane Auto Backup' },
    { onboarded: true, lands: '/', shows: 'Hi, Ann' },
  ])('waits for the other tab, then moves on to $lands', async ({ onboarded, lands, shows }) => {
    if (onboarded) localStorage.setItem('cvc_onboarded', '1')
    // Only the poll interval is faked: Testing Library keeps its own timers.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    // With noopener a real browser hands back no window.
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const daemon = fakeDaemon({
      // start-up refresh, screen opens, first poll fails, second poll sees the sign-in, refresh
      'GET /api/auth/status': [signedOut, signedOut, new TypeError('Failed to fetch'), signedIn],
      'POST /api/auth/session': { json: { token: 'fresh', email: 'ann@example.org', name: 'Ann' } },
      'GET /api/me': { json: { user_id: 'u-1', email: 'ann@example.org', name: 'Ann' } },
      'GET /api/version': { json: { version: '2.1.0' } },
      'GET /api/folders': { json: { folders: [] } },
      'GET /api/wan/backups': { json: { backups: [] } },
    })

    renderApp('/connect')
    await waitFor(() => expect(continueButton()).toBeEnabled())
    fireEvent.click(continueButton())

    expect(open).toHaveBeenCalledExactlyOnceWith(SIGN_IN_URL, '_blank', 'noopener,noreferrer')
    expect(continueButton()).toHaveTextContent('Waiting for sign-in…')
    expect(screen.getByText('Finish signing in on the Corvane tab — this page continues on its own.')).toBeVisible()

    await act(() => vi.advanceTimersByTimeAsync(2000))
    expect(continueButton()).toHaveTextContent('Waiting for sign-in…')

    await act(() => vi.advanceTimersByTimeAsync(2000))
    expect(await screen.findByText(shows)).toBeVisible()
    expect(screen.getByTestId('path')).toHaveTextContent(new RegExp(`^${lands}$`))
    expect(localStorage.getItem(TOKEN_KEY)).toBe('fresh')

    // Polling has stopped.
    const seen = [...daemon.requests]
    await act(() => vi.advanceTimersByTimeAsync(6000))
    expect(daemon.requests.filter((r) => r === 'GET /api/auth/status')).toEqual(
      seen.filter((r) => r === 'GET /api/auth/status'),
    )
  })
})

describe('an account the daemon refuses', () => {
  const REFUSAL = "this computer's administrator has not allowed your account to use Corvane Auto Backup"

  test.each(['/', '/connect', '/remote-backups'])('opening %s lands on the sign-in screen with the reason', async (path) => {
    localStorage.setItem(TOKEN_KEY, 'old')
    // Every call is refused alike, the status check included.
    const refusal = { status: 403, json: { error: REFUSAL } }
    fakeDaemon({
      'GET /api/auth/status': refusal,
      'GET /api/me': refusal,
      'GET /api/version': refusal,
      'GET /api/folders': refusal,
      'GET /api/wan/backups': refusal,
    })

    renderApp(path)

    expect(await screen.findByRole('alert')).toHaveTextContent(REFUSAL)
    expect(screen.getByTestId('path')).toHaveTextContent(/^\/connect$/)
    expect(continueButton()).toBeDisabled()
  })
})
