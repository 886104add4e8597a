// Browser routines of the LAN progress tests (tests/test_web_lan_progress.py owns the daemon, the
// console and the LAN server stand-ins, and checks the daemon's records, the copy processes and
// the copied files between routines). Each routine opens the screen in a fresh browser profile
// and throws when the page does not do what a user would expect.
import assert from 'node:assert/strict'
import { screenshots, serve } from './driver.mjs'
import { cardOf, LOOKS, notice, openLanScreen } from './lanPage.mjs'

const bandwidthPanel = (page) => page.getByRole('region', { name: 'Bandwidth limit' })

/**
 * Screenshots of the page as it is now, in each look, with `focus` (a locator) scrolled into
 * view; back to wide and light afterwards.
 */
async function eachLook(page, shot, name, focus) {
  for (const look of LOOKS) {
    await page.setViewportSize({ width: look.width, height: look.width < 500 ? 844 : 900 })
    await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), look.dark)
    await focus?.scrollIntoViewIfNeeded()
    await shot(page, `${name}-${look.name}`)
  }
  await page.setViewportSize({ width: 1280, height: 900 })
  await page.evaluate(() => document.documentElement.classList.remove('dark'))
}

/** The bandwidth panel: a refused value shows the daemon's reason beside the field, then `limit` is saved. */
async function setLimit(browser, { daemon, artifacts, limit, bad }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    const panel = bandwidthPanel(page)
    const field = panel.getByRole('textbox', { name: 'Limit for LAN backups' })
    await field.waitFor()
    assert.equal(await field.inputValue(), '', 'no limit to begin with')

    await field.fill(bad)
    await field.press('Enter')
    const refusal = panel.getByRole('alert')
    await refusal.waitFor()
    const reason = (await refusal.textContent()).trim()
    assert.match(reason, /^invalid bandwidth limit: /)
    assert.equal(await field.getAttribute('aria-invalid'), 'true')
    await eachLook(page, shot, 'bandwidth-refused', refusal)

    await field.fill(limit)
    await panel.getByRole('button', { name: 'Save' }).click()
    await notice(page, 'Bandwidth limit saved').waitFor()
    assert.equal(await refusal.count(), 0, 'the refusal went with the change')
    return reason
  })
}

/** What the bar of a card says now; null while there is none. */
function readBar(card) {
  return card.evaluate((el) => {
    const bar = el.querySelector('[role="progressbar"]')
    if (!bar) return null
    const now = bar.getAttribute('aria-valuenow')
    return { now: now === null ? null : Number(now), text: bar.getAttribute('aria-valuetext') ?? '' }
  })
}

/**
 * Watches the folder's bar while its copy runs: it must move (what it says changes several
 * times, and it ends fuller than it began). Then screenshots, the overview's row, and "Pause".
 */
async function watchAndPause(browser, { daemon, artifacts, label }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    const card = cardOf(page, label)
    await card.getByRole('progressbar').waitFor({ timeout: 60_000 })

    const seen = []
    const deadline = Date.now() + 30_000
    while (Date.now() < deadline && new Set(seen.map((s) => s.text)).size < 4) {
      const now = await readBar(card)
      if (now && (seen.length === 0 || seen[seen.length - 1].text !== now.text)) seen.push(now)
      await page.waitForTimeout(200)
    }
    assert.ok(new Set(seen.map((s) => s.text)).size >= 4, `the bar hardly moved: ${JSON.stringify(seen)}`)
    // The total may still grow while the copy tool lists the folder, so the bar may step back
    // now and then; over the whole watch it must have gone forward.
    const values = seen.map((s) => s.now).filter((v) => v !== null)
    assert.ok(values.length >= 2 && values[values.length - 1] > values[0], `the bar did not fill: ${JSON.stringify(seen)}`)
    // The same in words: a rate in human units.
    assert.match(await card.textContent(), /\d(\.\d)? (B|kB|MB)\/s/)
    await eachLook(page, shot, 'copying')

    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Home' }).click()
    const row = page.getByRole('listitem').filter({ hasText: label })
    await row.getByRole('progressbar').waitFor()
    await eachLook(page, shot, 'overview-copying')
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Backup via LAN' }).click()

    await card.getByRole('button', { name: 'Pause' }).click()
    await notice(page, 'Backup paused').waitFor()
    await card.getByText('Paused', { exact: true }).waitFor()
    await card.getByRole('progressbar').waitFor({ state: 'detached', timeout: 10_000 })
    const badges = await card.locator('span.rounded-full').allTextContents()
    assert.equal(badges[0].trim(), 'Paused', `"Paused" comes first: ${JSON.stringify(badges)}`)
    await eachLook(page, shot, 'paused')
    return seen
  })
}

/** "Resume" on the paused folder; its copy goes on until the card says "Synced". */
async function resume(browser, { daemon, label }) {
  return openLanScreen(browser, daemon, async (page) => {
    const card = cardOf(page, label)
    await card.getByText('Paused', { exact: true }).waitFor()
    await card.getByRole('button', { name: 'Resume' }).click()
    await notice(page, 'Backup resumed').waitFor()
    await card.getByText('Paused', { exact: true }).waitFor({ state: 'detached' })
    await card.getByText('Synced', { exact: true }).waitFor({ timeout: 120_000 })
    assert.equal(await card.getByRole('progressbar').count(), 0)
  })
}

await serve({ setLimit, watchAndPause, resume })
