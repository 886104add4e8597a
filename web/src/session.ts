import { create } from 'zustand'
import { api, clearToken, isRefusal, getToken, setToken, type AuthStatus, type LocalSession, type User } from './api'
import { getEarly, startEarlyReads } from './early'

export interface SessionState {
  user: User | null
  /** What the daemon last said; null while that is unknown because the status request failed. */
  signedIn: boolean | null
  /** True until the first status check has finished. */
  loading: boolean
  /** Why the daemon refuses this computer's account, when it does; signing in cannot change that. */
  refused: string | null
  refresh: () => Promise<void>
  logout: () => Promise<void>
}

export const useSession = create<SessionState>()((set) => ({
  user: null,
  signedIn: null,
  loading: true,
  refused: null,

  async refresh() {
    try {
      let status: AuthStatus
      try {
        status = await api.get<AuthStatus>('/api/auth/status')
      } catch (err) {
        // Only the status check tells a refused account; minting a token is refused for other reasons too.
        if (isRefusal(err)) {
          set({ signedIn: false, user: null, refused: err.message })
          return
        }
        throw err
      }
      set({ signedIn: status.signed_in === true, refused: null })
      if (status.signed_in !== true) {
        clearToken()
        set({ user: null })
        return
      }
      if (getToken()) {
        try {
          set({ user: await getEarly<User>('/api/me') })
          return
        } catch {
          // A stale or rejected token: fall through and mint a new one.
        }
      }
      const session = await api.post<LocalSession>('/api/auth/session', {})
      setToken(session.token)
      set({ user: { email: session.email, name: session.name } })
    } catch {
      set({ signedIn: null, user: null })
    } finally {
      set({ loading: false })
    }
  },

  async logout() {
    try {
      await api.post('/api/auth/logout', {})
    } catch {
      // Signing out locally must work even when the daemon could not forget the account.
    } finally {
      clearToken()
      set({ user: null, signedIn: false })
    }
  },
}))

/**
 * What a page load does first, once: start the reads it will need, and check the session.
 * Outside React, so that development double-renders do not repeat it.
 */
export function startPageLoad(path: string): void {
  startEarlyReads(path)
  void useSession.getState().refresh()
}
