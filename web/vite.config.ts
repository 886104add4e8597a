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

// The page's first script starts the daemon reads and then imports the app, which is the
// bulk of the code. Announcing that chunk in the page lets the browser fetch it alongside
// the first script instead of after it has run.
function preloadApp(): Plugin {
  return {
    name: 'corvane-preload-app',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, { bundle }) {
        const app = Object.values(bundle ?? {}).find(
          (out) => out.type === 'chunk' && out.facadeModuleId?.endsWith('/src/render.tsx'),
        )
        if (!app) throw new Error('the app chunk (src/render.tsx) is missing from the build')
        return [{ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${app.fileName}` }, injectTo: 'head' }]
      },
    },
  }
}

export default defineConfig({
  plugins: [react(), tailwindcss(), emitWordMark(), preloadApp()],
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
    // The screen tests click through whole wizards; on a busy two-core machine that can take
    // longer than the default five seconds without anything being wrong.
    testTimeout: 20_000,
  },
})
