import { create } from 'zustand'

const THEME_KEY = 'theme'

function prefersDark(): boolean {
  const stored = localStorage.getItem(THEME_KEY)
  if (stored !== null) return stored === 'dark'
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false
}

function applyTheme(isDark: boolean): void {
  document.documentElement.classList.toggle('dark', isDark)
}

interface ThemeState {
  isDark: boolean
  toggleTheme: () => void
}

export const useTheme = create<ThemeState>()((set, get) => {
  const isDark = prefersDark()
  applyTheme(isDark)
  return {
    isDark,
    toggleTheme() {
      const next = !get().isDark
      applyTheme(next)
      localStorage.setItem(THEME_KEY, next ? 'dark' : 'light')
      set({ isDark: next })
    },
  }
})
