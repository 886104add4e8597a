// Browser routines of the "Backup via LAN" tests (tests/test_web_lan.py owns the daemon, the
// console and LAN server stand-ins and avahi-daemon, and checks the daemon's and the servers'
// side between routines). Each routine opens the screen in a fresh browser profile and
// throws when the page does not do what a user would expect.
import assert from 'node:assert/strict'
import { screenshots, serve } from './driver.mjs'
import { cardOf, LOOKS, notice, openLanScreen } from './lanPage.mjs'

const SCAN_MS = 20_000

const dialogOf = (page) => page.getByRole('dialog')
const serverRow = (dialog, name) => dialog.getByRole('listitem').filter({ hasText: name })

/** The label of the step the strip marks as current (without its number). */
async function currentStep(dialog) {
  const text = await dialog.getByRole('list', { name: 'Steps' }).locator('[aria-current="step"]').textContent()
  return text.trim().replace(/^\d+/, '')
}

/** Walks the local folder picker from the root drive down to `path` (absolute, POSIX). */
async function pickLocalFolder(dialog, path) {
  await dialog.getByRole('group', { name: 'Drive' }).getByRole('button', { name: '/', exact: true }).click()
  for (const part of path.split('/').filter(Boolean)) {
    await dialog.getByRole('list', { name: /^Subfolders of / }).first().getByRole('button', { name: part, exact: true }).click()
  }
  await dialog.getByText(path, { exact: true }).first().waitFor()
}

/** The server step: what the three kinds of servers offer, then Alpha connected and chosen. */
async function connectAlpha(page, shot) {
  const dialog = dialogOf(page)
  await serverRow(dialog, 'Alpha NAS').waitFor({ timeout: SCAN_MS })
  await dialog.getByRole('button', { name: 'Scan again' }).waitFor()
  assert.equal(await currentStep(dialog), 'Server')
  assert.equal(await dialog.getByRole('button', { name: 'Next' }).isDisabled(), true)

  const zeta = serverRow(dialog, 'Zeta Vault')
  await zeta.getByText('Access not granted').waitFor()
  assert.equal(await zeta.getByRole('button').count(), 0, 'a server the account may not use cannot be chosen')
  await shot?.(page, '2-servers')

  // Beta is the account's, but the server itself refuses this user.
  await serverRow(dialog, 'Beta Vault').getByRole('button', { name: 'Connect', exact: true }).click()
  await notice(page, 'this account is not permitted to sync to this server').waitFor()
  assert.equal(await currentStep(dialog), 'Server')

  await serverRow(dialog, 'Alpha NAS').getByRole('button', { name: 'Connect', exact: true }).click()
  await notice(page, 'Connected to Alpha NAS').waitFor()
  await dialog.getByRole('group', { name: 'Source & Destination' }).waitFor()
  assert.equal(await currentStep(dialog), 'Source & Destination')
}

/**
 * From the empty screen: scan, connect, pick the source and a folder on the server, create
 * the backup, and re-read the screen until the folder shows "Synced".
 */
async function createBackup(browser, { daemon, artifacts, source, folder }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    await page.getByText('No sync workflows yet').waitFor()
    await shot(page, '1-empty')

    await page.getByRole('button', { name: 'Create Backup' }).first().click()
    const dialog = dialogOf(page)
    assert.equal(await dialog.getAttribute('aria-modal'), 'true')
    await page.getByRole('dialog', { name: 'Create Backup via LAN' }).waitFor()
    await connectAlpha(page, shot)

    const submit = dialog.getByRole('button', { name: 'Create Backup' })
    assert.equal(await submit.isDisabled(), true)
    await pickLocalFolder(dialog, source)
    await dialog.getByRole('button', { name: /^backups\s*\(shared\)$/ }).click()
    await dialog.getByRole('button', { name: folder, exact: true }).click()
    await dialog.getByText(`${source} → backups:/${folder}`).waitFor()
    await shot(page, '3-source-destination')

    await submit.click()
    await notice(page, 'Backup created').waitFor()
    await dialog.waitFor({ state: 'detached' })
    const card = cardOf(page, 'Documents')
    await card.getByText(`backups/${folder}`).waitFor()
    await card.getByText('Alpha NAS').waitFor()

    // The screen does not poll: a fresh read shows the copy's result.
    for (const deadline = Date.now() + 90_000; ; ) {
      await page.reload()
      await cardOf(page, 'Documents').waitFor()
      if (await cardOf(page, 'Documents').getByText('Synced', { exact: true }).count()) break
      assert.ok(Date.now() < deadline, 'the folder never showed "Synced"')
      await page.waitForTimeout(1000)
    }
    await shot(page, '4-synced')
  })
}

/** "Edit Backup": the source stays, the destination starts at the volume's root and moves. */
async function editBackup(browser, { daemon, artifacts, source, folder }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    const card = cardOf(page, 'Documents')
    const edit = card.getByRole('button', { name: 'Edit Backup' })
    assert.equal(await edit.getAttribute('title'), 'Edit workflow')
    await edit.click()
    const dialog = page.getByRole('dialog', { name: 'Edit Backup' })
    await dialog.getByText(source, { exact: true }).waitFor()
    assert.equal(await dialog.getByRole('list', { name: 'Steps' }).count(), 0, 'editing has one step')
    await dialog.getByText(`${source} → backups:/`, { exact: true }).waitFor()
    await dialog.getByRole('button', { name: folder, exact: true }).click()
    await dialog.getByText(`${source} → backups:/${folder}`).waitFor()
    await shot(page, '5-edit')
    await dialog.getByRole('button', { name: 'Save Backup' }).click()
    await notice(page, 'Backup updated').waitFor()
    await dialog.waitFor({ state: 'detached' })
    await card.getByText(`backups/${folder}`).waitFor()
  })
}

/** A folder whose server was disconnected says so; removing it asks first. */
async function disconnectedThenRemove(browser, { daemon, artifacts }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    const card = cardOf(page, 'Documents')
    const badge = card.getByText('Not connected', { exact: false })
    await badge.waitFor()
    assert.equal(await badge.getAttribute('title'), 'This server is no longer connected')
    await card.getByText('Corvane Server').waitFor()
    await shot(page, '6-not-connected')

    let answer = false
    const asked = []
    page.on('dialog', (d) => {
      asked.push(d.message())
      return answer ? d.accept() : d.dismiss()
    })
    await card.getByRole('button', { name: 'Remove' }).click()
    await card.waitFor()
    answer = true
    await card.getByRole('button', { name: 'Remove' }).click()
    await notice(page, 'Folder removed').waitFor()
    await page.getByText('No sync workflows yet').waitFor()
    const question =
      'Remove "Documents" from sync?\n\nThis only removes it from Corvane Auto Backup — your files on disk are not touched.'
    assert.deepEqual(asked, [question, question])
  })
}

/** A description of the focused element: its accessible name as far as the page can tell. */
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement
    const describedBy = el?.getAttribute('aria-describedby')
    return {
      name: (el?.getAttribute('aria-label') || el?.textContent || '').replace(/\s+/g, ' ').trim(),
      tag: el?.tagName ?? '',
      described: describedBy ? (document.getElementById(describedBy)?.textContent ?? '') : '',
      inDialog: Boolean(el?.closest('[role="dialog"]')),
    }
  })
}

/** Presses Tab until the focused element matches; inside a dialog, focus must never leave it. */
async function tabTo(page, matches, { inDialog = false, limit = 400 } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab')
    const now = await focused(page)
    if (inDialog) assert.ok(now.inDialog, `Tab left the dialog for ${JSON.stringify(now)}`)
    if (matches(now)) return now
  }
  throw new Error('never reached the wanted control with Tab')
}

const named = (name) => (f) => f.name === name

/** The whole wizard with Tab, Shift+Tab, Enter and Escape only. */
async function keyboardOnly(browser, { daemon, artifacts, source }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    await page.getByText('No sync workflows yet').waitFor()
    await tabTo(page, named('Create Backup'))
    const opener = await page.evaluateHandle(() => document.activeElement)

    // Escape closes the dialog and gives focus back.
    await page.keyboard.press('Enter')
    const dialog = dialogOf(page)
    await dialog.waitFor()
    assert.ok((await focused(page)).inDialog, 'focus moved into the dialog')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.ok(await opener.evaluate((el) => el === document.activeElement), 'focus went back to the opener')

    await page.keyboard.press('Enter')
    await serverRow(dialog, 'Alpha NAS').getByRole('button', { name: 'Connect', exact: true }).waitFor({ timeout: SCAN_MS })
    // Focus wraps around inside the dialog, both ways.
    await page.keyboard.press('Shift+Tab')
    assert.ok((await focused(page)).inDialog)
    await tabTo(page, (f) => f.name === 'Connect' && f.described === 'Alpha NAS', { inDialog: true })
    await page.keyboard.press('Enter')
    await notice(page, 'Connected to Alpha NAS').waitFor()
    await dialog.getByRole('group', { name: 'Source & Destination' }).waitFor()
    assert.ok((await focused(page)).inDialog, 'focus stayed in the dialog when the step changed')

    await tabTo(page, named('/'), { inDialog: true })
    await page.keyboard.press('Enter')
    for (const part of source.split('/').filter(Boolean)) {
      await dialog.getByRole('list', { name: /^Subfolders of / }).first().getByRole('button', { name: part, exact: true }).waitFor()
      await tabTo(page, (f) => f.tag === 'BUTTON' && f.name === part, { inDialog: true })
      await page.keyboard.press('Enter')
    }
    await tabTo(page, (f) => /^backups\s*\(shared\)$/.test(f.name), { inDialog: true })
    await page.keyboard.press('Enter')
    await dialog.getByText(`${source} → backups:/`, { exact: true }).waitFor()
    await shot(page, 'keyboard-ready')
    await tabTo(page, named('Create Backup'), { inDialog: true })
    await page.keyboard.press('Enter')
    await notice(page, 'Backup created').waitFor()
    await dialog.waitFor({ state: 'detached' })
    assert.ok(await opener.evaluate((el) => el === document.activeElement), 'focus went back to the opener')
    await cardOf(page, 'Documents').waitFor()
  })
}

/** Screenshots of the screen and both wizard steps in light and dark, wide and 390 px narrow. */
async function looks(browser, { daemon, artifacts, source }) {
  const shot = screenshots(artifacts)
  return openLanScreen(browser, daemon, async (page) => {
    const each = async (name) => {
      for (const look of LOOKS) {
        await page.setViewportSize({ width: look.width, height: look.width < 500 ? 844 : 900 })
        await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), look.dark)
        await shot(page, `${name}-${look.name}`)
      }
    }
    await cardOf(page, 'Documents').waitFor()
    await each('list')

    await page.setViewportSize({ width: 1280, height: 900 })
    await page.getByRole('button', { name: 'Create Backup' }).first().click()
    const dialog = dialogOf(page)
    await serverRow(dialog, 'Zeta Vault').waitFor({ timeout: SCAN_MS })
    await dialog.getByRole('button', { name: 'Scan again' }).waitFor()
    await each('wizard-servers')

    await page.setViewportSize({ width: 1280, height: 900 })
    await serverRow(dialog, 'Alpha NAS').getByRole('button').click()
    await pickLocalFolder(dialog, source)
    await dialog.getByRole('button', { name: /^backups\s*\(shared\)$/ }).click()
    await dialog.getByText(`${source} → backups:/`, { exact: true }).waitFor()
    await each('wizard-source-destination')
  })
}

await serve({ createBackup, editBackup, disconnectedThenRemove, keyboardOnly, looks })
