// Browser routines of the upgrade tests (tests/test_web_upgrade.py owns the daemon, the console
// stand-in with its build, the signing key and the stand-in service tool).
import assert from 'node:assert/strict'
import { screenshots, serve, withContext } from './driver.mjs'

async function openUpgradeScreen(browser, daemon, fn, { theme = 'light', width = 1280 } = {}) {
  return withContext(
    browser,
    async (context) => {
      const page = await context.newPage()
      await page.setViewportSize({ width, height: 1000 })
      await page.goto(daemon + '/upgrade')
      await page.getByRole('heading', { level: 1, name: 'Upgrade' }).waitFor()
      return fn(page)
    },
    { [daemon]: { cvc_onboarded: '1', theme } },
  )
}

async function check(page, installed, latest) {
  await page.getByText('Click “Check for updates” to see version info.').waitFor()
  await page.getByRole('button', { name: 'Check for updates' }).click()
  await page.getByText('Service update available').waitFor()
  await page.getByRole('main').getByText(`v${installed}`, { exact: true }).waitFor()
  await page.getByRole('main').getByText(`v${latest}`, { exact: true }).waitFor()
}

/** Check, install, the progress dialog, the restart overlay, and the reload on the new version. */
async function upgradeToReload(browser, { daemon, artifacts, installed, latest }) {
  const shot = screenshots(artifacts)
  for (const [theme, width] of [['dark', 1280], ['light', 390]]) {
    await openUpgradeScreen(
      browser,
      daemon,
      async (page) => {
        await check(page, installed, latest)
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
        assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`)
        await shot(page, `1-update-available-${theme}-${width}`)
      },
      { theme, width },
    )
  }
  return openUpgradeScreen(browser, daemon, async (page) => {
    await check(page, installed, latest)
    await shot(page, '1-update-available')
    // A local download is so quick that the dialog may be gone before a locator looks: note its titles as they come.
    await page.evaluate(() => {
      window.dialogTitles = []
      new MutationObserver(() => {
        const title = document.querySelector('[role="dialog"] h2')?.textContent
        if (title && window.dialogTitles.at(-1) !== title) window.dialogTitles.push(title)
      }).observe(document.body, { childList: true, subtree: true })
    })
    await page.getByRole('button', { name: 'Service Update' }).click()
    const dialog = page.getByRole('dialog')
    const overlay = page.getByRole('alertdialog')
    await overlay.getByText(/Corvane Auto Backup is restarting/).waitFor({ timeout: 60_000 })
    assert.equal(await dialog.count(), 0, 'the dialog gave way to the overlay')
    assert.deepEqual(await page.evaluate(() => window.dialogTitles), ['Updating Corvane'])
    await shot(page, '2-restarting')
    const reloaded = page.waitForEvent('load', { timeout: 30_000 })
    await overlay.getByText('Connected! Reloading…').waitFor({ timeout: 20_000 })
    await shot(page, '3-connected')
    await reloaded
    // A fresh page: no result until the user checks again.
    await page.getByText('Click “Check for updates” to see version info.').waitFor()
  })
}

/** "Service Update" while another upgrade runs: the dialog's error state, then Dismiss. */
async function alreadyInProgress(browser, { daemon, artifacts, installed, latest }) {
  const shot = screenshots(artifacts)
  return openUpgradeScreen(browser, daemon, async (page) => {
    await check(page, installed, latest)
    await page.getByRole('button', { name: 'Service Update' }).click()
    const dialog = page.getByRole('dialog', { name: 'Update Failed' })
    await dialog.getByRole('alert').getByText('an upgrade is already in progress').waitFor()
    assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true, 'focus is in the dialog')
    await shot(page, '4-already-in-progress')
    await dialog.getByRole('button', { name: 'Dismiss' }).click()
    await dialog.waitFor({ state: 'detached' })
    // Dismiss checks again.
    await page.getByText('Service update available').waitFor()
  })
}

await serve({ upgradeToReload, alreadyInProgress })
