// The "Backup via LAN" screen as the browser routines of lan.mjs and progress.mjs reach it.
import { withContext } from './driver.mjs'

const ONBOARDED = { cvc_onboarded: '1' }

/** Runs fn with the screen opened, loaded, in a fresh profile of `browser`. */
export async function openLanScreen(browser, daemon, fn) {
  return withContext(
    browser,
    async (context) => {
      const page = await context.newPage()
      await page.goto(daemon + '/folders')
      await page.getByRole('heading', { level: 1, name: 'Backup via LAN' }).waitFor()
      await page.locator('[aria-busy="true"]').waitFor({ state: 'detached' })
      return fn(page)
    },
    { [daemon]: ONBOARDED },
  )
}

export const cardOf = (page, label) => page.getByRole('region', { name: label, exact: true })
export const notice = (page, text) => page.locator('[data-sonner-toast]', { hasText: text })

/** The looks every screenshot series is taken in: light and dark, wide and 390 px narrow. */
export const LOOKS = [
  { name: 'light', width: 1280, dark: false },
  { name: 'dark', width: 1280, dark: true },
  { name: 'light-390', width: 390, dark: false },
  { name: 'dark-390', width: 390, dark: true },
]
