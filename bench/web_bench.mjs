// Browser side of web_bench.py: opens the overview in headless Chromium, each time in a
// fresh profile (empty HTTP cache) that is signed in and past the welcome slides.
import { serve, withContext } from '../web/e2e/driver.mjs'

/**
 * Milliseconds from the start of navigation until the frame after the overview shows the
 * user's greeting with its backup list settled, measured inside the page so that the
 * browser's remote control adds nothing.
 */
async function openOverview(browser, { daemon, token, name, runs, acceptEncoding }) {
  const times = []
  for (let i = 0; i < runs; i++) {
    const storage = { [daemon]: { cvc_token: token, cvc_onboarded: '1' } }
    times.push(
      await withContext(
        browser,
        async (context) => {
          await context.addInitScript((greeting) => {
            const shown = () =>
              document.querySelector('h1')?.textContent === greeting &&
              !document.querySelector('[aria-busy="true"]')
            const observer = new MutationObserver(() => {
              if (!shown()) return
              observer.disconnect()
              requestAnimationFrame(() => {
                window.overviewShownAt = performance.now()
              })
            })
            observer.observe(document, { childList: true, subtree: true, characterData: true })
          }, `Hi, ${name}`)
          // Narrowing what the browser accepts tells the UI's own cost apart from the server's compression.
          if (acceptEncoding) await context.setExtraHTTPHeaders({ 'Accept-Encoding': acceptEncoding })
          const page = await context.newPage()
          await page.goto(daemon + '/')
          return page.evaluate(async () => {
            while (window.overviewShownAt === undefined) await new Promise((r) => setTimeout(r, 10))
            return window.overviewShownAt
          })
        },
        storage,
      ),
    )
  }
  return times
}

await serve({ openOverview })
