// Browser routines of the "Backup via Internet" tests (tests/test_web_wan.py owns the daemon and
// the console stand-in, and pairs a backup on the console's side between routines).
import assert from 'node:assert/strict'
import { screenshots, serve, withContext } from './driver.mjs'

const ONBOARDED = { cvc_onboarded: '1' }

async function openWanScreen(browser, daemon, fn, { theme = 'light', width = 1280 } = {}) {
  return withContext(
    browser,
    async (context) => {
      const page = await context.newPage()
      await page.setViewportSize({ width, height: 1000 })
      await page.goto(daemon + '/remote-backups')
      await page.getByRole('heading', { level: 1, name: 'Backup via Internet' }).waitFor()
      await page.locator('[aria-busy="true"]').waitFor({ state: 'detached' })
      return fn(page)
    },
    { [daemon]: { ...ONBOARDED, theme } },
  )
}

const notice = (page, text) => page.locator('[data-sonner-toast]', { hasText: text })
const OFFLINE_WARNING =
  'This server is offline right now. You can still set the backup up — it starts on its own once the server is back.'

/** From the empty screen: an offline server, the source, the volume's root; "Setting up…" after. */
async function createOnOffline(browser, { daemon, artifacts, source }) {
  const shot = screenshots(artifacts)
  return openWanScreen(browser, daemon, async (page) => {
    await page.getByText('No backups yet').waitFor()
    await shot(page, '1-empty')
    await page.getByRole('button', { name: 'Create Backup' }).first().click()
    const dialog = page.getByRole('dialog', { name: 'Create Backup via Internet' })
    const offline = dialog.getByRole('button', { name: /Beta Vault/ })
    await offline.waitFor()
    assert.match(await offline.textContent(), /Acme Backups · Offline right now/)
    await offline.click()
    await dialog.getByRole('group', { name: 'Source & Destination' }).waitFor()

    await dialog.getByRole('group', { name: 'Drive' }).getByRole('button', { name: '/', exact: true }).click()
    for (const part of source.split('/').filter(Boolean)) {
      await dialog.getByRole('list', { name: /^Subfolders of / }).first().getByRole('button', { name: part, exact: true }).click()
    }
    await dialog.getByRole('button', { name: /^Vol One\s*\(shared\)$/ }).click()
    await dialog.getByText(`${source} → Vol One:/`, { exact: true }).waitFor()
    await shot(page, '2-source-destination')

    await dialog.getByRole('button', { name: 'Back', exact: true }).first().click()
    await dialog.getByText(OFFLINE_WARNING).waitFor()
    await shot(page, '3-offline-server')
    await dialog.getByRole('button', { name: 'Next' }).click()
    await dialog.getByRole('button', { name: 'Create Backup' }).click()
    await notice(page, 'Backup created').waitFor()
    await dialog.waitFor({ state: 'detached' })
    const card = page.getByRole('region', { name: source, exact: true })
    await card.getByText('Setting up…').waitFor()
    await card.getByText('Beta Vault').waitFor()
    await shot(page, '4-setting-up')
  })
}

/** After the console paired the backup: "Active" on a fresh read; then the looks; then removal. */
async function activeThenRemove(browser, { daemon, artifacts, source }) {
  const shot = screenshots(artifacts)
  for (const [theme, width, name] of [['dark', 1280, '5-active-dark'], ['light', 390, '6-active-390']]) {
    await openWanScreen(
      browser,
      daemon,
      async (page) => {
        await page.getByRole('region', { name: source, exact: true }).getByText('Active').waitFor()
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
        assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`)
        await shot(page, name)
      },
      { theme, width },
    )
  }
  return openWanScreen(browser, daemon, async (page) => {
    const card = page.getByRole('region', { name: source, exact: true })
    let asked = ''
    page.once('dialog', (d) => {
      asked = d.message()
      void d.accept()
    })
    await card.getByRole('button', { name: 'Remove' }).click()
    await notice(page, 'Backup stopped').waitFor()
    assert.ok(asked.startsWith(`Stop backing up "${source}"?\n\n`), asked)
    await page.getByText('No backups yet').waitFor()
  })
}

await serve({ createOnOffline, activeThenRemove })
