import '@testing-library/jest-dom/vitest'
import { cleanup } from '@testing-library/react'
import { toast } from 'sonner'
import { useSession } from '../session'

afterEach(() => {
  cleanup()
  // Notices live in a module-wide store; a new notice area would show the last test's again.
  toast.dismiss()
  localStorage.clear()
  vi.useRealTimers()
  useSession.setState({ user: null, signedIn: null, loading: true, refused: null })
})
