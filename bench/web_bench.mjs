// Browser side of web_bench.py: opens a screen in headless Chromium, each time in a fresh
// profile (empty HTTP cache) that is signed in and past the welcome slides.
import { serve, withContext } from '../web/e2e/driver.mjs'

/**
 * Milliseconds from the start of navigation to `path` until the frame after the screen
 * shows the heading `heading` with nothing left loading (and, with `rows`, that many
 * entries in the list named `list`), measured inside the page so that the browser's remote
 * control adds nothing.
 */
async function openScreen(browser, { daemon, token, path, heading, list = null, rows = null, runs }) {
  const times = []
  for (let i = 0; i < runs; i++) {
    const storage = { [daemon]: { cvc_token: token, cvc_onboarded: '1' } }
    times.push(
      await withContext(
        browser,
        async (context) => {
          await context.addInitScript(
            ({ heading, list, rows }) => {
              const shown = () =>
                document.querySelector('h1')?.textContent === heading &&
                !document.querySelector('[aria-busy="true"]') &&
                (list === null || document.querySelectorAll(`[aria-label="${list}"] > li`).length === rows)
              const observer = new MutationObserver(() => {
                if (!shown()) return
                observer.disconnect()
                requestAnimationFrame(() => {
                  window.screenShownAt = performance.now()
                })
              })
              observer.observe(document, { childList: true, subtree: true, characterData: true })
            },
            { heading, list, rows },
          )
          const page = await context.newPage()
          await page.goto(daemon + path)
          return page.evaluate(async () => {
            while (window.screenShownAt === undefined) await new Promise((r) => setTimeout(r, 10))
            return window.screenShownAt
          })
        },
        storage,
      ),
    )
  }
  return times
}

await serve({ openScreen })
