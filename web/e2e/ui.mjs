// Browser routines of the web UI tests (tests/test_web_ui.py starts the daemon and the
// console stand-in for each and checks the daemon's side afterwards). Each routine drives a
// fresh browser profile and throws when the page does not do what a user would expect.
import assert from 'node:assert/strict'
import { screenshots, serve, withContext } from './driver.mjs'

const SLIDES = [
  'Meet Corvane Auto Backup',
  'Your folders, on a server you trust',
  'Three simple steps',
  'Ready when you are',
]

const TOKEN_KEY = 'cvc_token'
const ONBOARDED_KEY = 'cvc_onboarded'

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key)

/** Waits until the page shows `path` of the daemon (also after in-app navigation). */
async function arrive(page, daemon, path) {
  await page.waitForURL(daemon + path, { waitUntil: 'commit' })
}

async function overviewShows(page, name) {
  await page.getByRole('heading', { level: 1, name: `Hi, ${name}` }).waitFor()
  await page.getByText('Corvane Auto Backup is active').waitFor()
}

/**
 * The whole first sign-in: the UI opens the console in a new tab, the user signs in there,
 * and the first tab moves on by itself to the welcome slides, then to the overview; a later
 * visit to the sign-in screen goes straight to the overview.
 */
async function firstSignIn(browser, { daemon, console: consoleUrl, artifacts, name }) {
  const shot = screenshots(artifacts)
  return withContext(browser, async (context) => {
    const page = await context.newPage()
    await page.goto(daemon + '/')
    await arrive(page, daemon, '/connect')
    // Enabled once the status request has supplied the sign-in address.
    const start = page.locator('button:enabled', { hasText: 'Continue to Corvane' })
    await start.waitFor()
    await shot(page, '1-connect')

    // Survives only as long as this document does: proves the tab was never reloaded.
    await page.evaluate(() => {
      window.sameDocument = true
    })
    const [tab] = await Promise.all([context.waitForEvent('page'), start.click()])
    await tab.waitForLoadState()
    assert.ok(tab.url().startsWith(consoleUrl + '/client/signin?'), tab.url())
    await page.getByText('Finish signing in on the Corvane tab — this page continues on its own.').waitFor()
    await page.getByRole('button', { name: 'Waiting for sign-in…' }).waitFor()
    await shot(page, '2-waiting')
    await shot(tab, '3-console-sign-in')

    const closed = tab.waitForEvent('close', { timeout: 15_000 })
    await tab.getByRole('button', { name: 'Sign in', exact: true }).click()
    // The callback page stores the token and closes the tab it runs in.
    await closed

    await arrive(page, daemon, '/welcome')
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'the first tab moved on without a reload')
    const token = await stored(page, TOKEN_KEY)
    assert.ok(token, 'the token the callback page stored is shared with the first tab')

    for (const [i, title] of SLIDES.entries()) {
      await page.getByRole('heading', { level: 1, name: title }).waitFor()
      await shot(page, `4-welcome-${i + 1}`)
      if (i === 1) {
        await page.getByRole('button', { name: 'Back' }).click()
        await page.getByRole('heading', { level: 1, name: SLIDES[0] }).waitFor()
        await page.getByRole('button', { name: 'Continue' }).click()
        await page.getByRole('heading', { level: 1, name: title }).waitFor()
      }
      if (i < SLIDES.length - 1) await page.getByRole('button', { name: 'Continue' }).click()
    }
    assert.equal(await page.getByRole('button', { name: 'Skip' }).isVisible(), false, 'no Skip on the last slide')
    await page.getByRole('button', { name: 'Get started' }).click()
    await arrive(page, daemon, '/')
    await overviewShows(page, name)
    assert.equal(await stored(page, ONBOARDED_KEY), '1')
    await shot(page, '5-overview')

    // The next time the sign-in screen opens, the welcome slides are not shown again.
    const later = await context.newPage()
    await later.goto(daemon + '/connect')
    await arrive(later, daemon, '/')
    await overviewShows(later, name)
    return { token }
  })
}

/** A token signed with another secret is dropped, the page reloads once, and a new one is minted. */
async function staleToken(browser, { daemon, stale, artifacts, name, email }) {
  const shot = screenshots(artifacts)
  const storage = { [daemon]: { [TOKEN_KEY]: stale, [ONBOARDED_KEY]: '1' } }
  return withContext(
    browser,
    async (context) => {
      // Counts the documents this tab loads; session storage outlives a reload.
      await context.addInitScript(() => {
        sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') ?? 0) + 1))
      })
      const page = await context.newPage()
      await page.goto(daemon + '/')
      // The first document may show the overview for a moment before its reload lands.
      await page.waitForFunction(() => sessionStorage.getItem('loads') !== '1')
      await overviewShows(page, name)
      await page.getByText(email, { exact: true }).waitFor()
      assert.equal(await page.evaluate(() => sessionStorage.getItem('loads')), '2', 'exactly one reload')
      const token = await stored(page, TOKEN_KEY)
      assert.ok(token && token !== stale, 'a new token replaced the stale one')
      await shot(page, 'overview-after-reload')
      return { token }
    },
    storage,
  )
}

/** Signed out, the guard keeps every screen of the shell behind the sign-in screen. */
async function signedOutGuard(browser, { daemon, artifacts }) {
  const shot = screenshots(artifacts)
  const storage = { [daemon]: { [TOKEN_KEY]: 'left-over-from-an-earlier-session' } }
  return withContext(
    browser,
    async (context) => {
      const page = await context.newPage()
      await page.goto(daemon + '/folders')
      await arrive(page, daemon, '/connect')
      await page.getByRole('heading', { level: 1, name: 'Sign in to Corvane' }).waitFor()
      await page.getByRole('button', { name: 'Continue to Corvane' }).waitFor()
      assert.equal(await stored(page, TOKEN_KEY), null, 'a signed-out daemon makes the UI drop its token')
      await shot(page, 'connect')

      // The welcome slides need no sign-in.
      await page.goto(daemon + '/welcome')
      await page.getByRole('heading', { level: 1, name: SLIDES[0] }).waitFor()
      assert.equal(new URL(page.url()).pathname, '/welcome')
    },
    storage,
  )
}

/** Sign-out asks first: declining keeps the session, confirming ends it on the sign-in screen. */
async function signOut(browser, { daemon, artifacts, name }) {
  const shot = screenshots(artifacts)
  return withContext(
    browser,
    async (context) => {
      const page = await context.newPage()
      await page.goto(daemon + '/')
      await overviewShows(page, name)
      const token = await stored(page, TOKEN_KEY)
      assert.ok(token)

      const questions = []
      const answer = (accept) =>
        page.once('dialog', (dialog) => {
          questions.push([dialog.type(), dialog.message()])
          return accept ? dialog.accept() : dialog.dismiss()
        })
      const button = page.getByRole('button', { name: 'Sign out' })
      answer(false)
      await button.click()
      await overviewShows(page, name)
      assert.equal(new URL(page.url()).pathname, '/')
      assert.equal(await stored(page, TOKEN_KEY), token, 'declining keeps the session')
      const status = await page.evaluate(() => fetch('/api/auth/status').then((r) => r.json()))
      assert.equal(status.signed_in, true, 'declining leaves the daemon signed in')

      answer(true)
      await button.click()
      await arrive(page, daemon, '/connect')
      await page.getByRole('heading', { level: 1, name: 'Sign in to Corvane' }).waitFor()
      assert.equal(await stored(page, TOKEN_KEY), null)
      await shot(page, 'connect-after-sign-out')
      assert.deepEqual(questions, [
        ['confirm', 'Sign out of Corvane on this computer?'],
        ['confirm', 'Sign out of Corvane on this computer?'],
      ])
      return { token }
    },
    { [daemon]: { [ONBOARDED_KEY]: '1' } },
  )
}

await serve({ firstSignIn, staleToken, signedOutGuard, signOut })
