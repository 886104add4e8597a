/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs'
import { defineConfig, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

// The word-mark is shipped for anyone who wants the brand artwork, but no screen
// imports it, so it has to be emitted by hand to land in assets/ with a hashed name.
function emitWordMark(): Plugin {
  return {
    name: 'corvane-word-mark',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        name: 'corvane-logo.png',
        source: readFileSync(new URL('./src/assets/corvane-logo.png', import.meta.url)),
      })
    },
  }
}

export default defineConfig({
  plugins: [react(), tailwindcss(), emitWordMark()],
  build: {
    // Images must stay files under assets/ (the daemon serves them by name),
    // never data: URLs inside the script.
    assetsInlineLimit: 0,
  },
  server: {
    host: '127.0.0.1',
    // During development the daemon on its default port answers the API.
    proxy: { '/api': 'http://127.0.0.1:9002' },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['src/test/setup.ts'],
    css: false,
    unstubGlobals: true,
    restoreMocks: true,
  },
})
