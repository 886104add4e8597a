import { Toaster, toast } from 'sonner'
import { useTheme } from './theme'

/** Short notices at the top right of the window. */
export function Notices() {
  const isDark = useTheme((s) => s.isDark)
  return <Toaster position="top-right" theme={isDark ? 'dark' : 'light'} richColors closeButton />
}

export const notify = {
  success: (message: string) => void toast.success(message),
  error: (message: string) => void toast.error(message),
}
