import '@testing-library/jest-dom/vitest'
import { cleanup } from '@testing-library/react'
import { useSession } from '../session'

afterEach(() => {
  cleanup()
  localStorage.clear()
  vi.useRealTimers()
  useSession.setState({ user: null, signedIn: null, loading: true })
})
