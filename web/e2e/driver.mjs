// Drives Debian's Chromium for the browser tests and the web benchmark. A Python caller
// (driver.py beside this file) owns the daemon and the console stand-in; it starts this
// process once, sends one JSON line per routine to run and reads one JSON line back. One
// browser thus serves a whole test module, while every routine gets a fresh profile.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

const CHROMIUM = '/usr/bin/chromium'
// Nothing but the pages under test may touch the network.
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

/** Playwright gives the browser a new, empty, temporary user data directory. */
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS })
}

/**
 * Runs fn with a fresh browser context (its own storage), closed afterwards. `storage`
 * maps an origin to the local storage entries its pages start with.
 */
export async function withContext(browser, fn, storage = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 1000 },
    storageState: {
      cookies: [],
      origins: Object.entries(storage).map(([origin, values]) => ({
        origin,
        localStorage: Object.entries(values).map(([name, value]) => ({ name, value })),
      })),
    },
  })
  context.setDefaultTimeout(15_000)
  try {
    return await fn(context)
  } finally {
    await context.close()
  }
}

/**
 * A function that saves a full-page screenshot of a page as `<dir>/<name>.png` once its
 * entrance animations have ended, so that the picture shows the settled screen.
 */
export function screenshots(dir) {
  mkdirSync(dir, { recursive: true })
  return async (page, name) => {
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => {})),
      ),
    )
    await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true, animations: 'disabled' })
  }
}

/** Answers routine requests from stdin until it closes; see the header. */
export async function serve(routines) {
  let browser = await launchBrowser()
  try {
    for await (const line of createInterface({ input: process.stdin })) {
      const { routine, args } = JSON.parse(line)
      let reply
      try {
        if (!Object.hasOwn(routines, routine)) throw new Error(`no routine named ${routine}`)
        // A browser that died during one routine fails that one only.
        if (!browser.isConnected()) browser = await launchBrowser()
        reply = { ok: true, result: (await routines[routine](browser, args)) ?? null }
      } catch (err) {
        reply = { ok: false, error: err instanceof Error ? err.stack : String(err) }
      }
      process.stdout.write(JSON.stringify(reply) + '\n')
    }
  } finally {
    await browser.close()
  }
}
