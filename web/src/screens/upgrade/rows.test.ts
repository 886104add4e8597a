import { binaryLabel, phaseText, rowStatus, type BinaryProgress } from './rows'

describe('progress rows', () => {
  const downloading40: BinaryProgress = { pct: 40, phase: 'download' }
  const downloaded: BinaryProgress = { pct: 100, phase: 'download' }

  test.each<[string, string | null, BinaryProgress | undefined, string]>([
    ['corvane_client', 'device_admin_restarting', downloaded, 'restarting'],
    ['rclone', 'device_admin_restarting', undefined, 'done'],
    ['rclone', 'installing', undefined, 'done'],
    ['corvane_client', 'installing', downloaded, 'downloaded'],
    ['corvane_client', 'installing', undefined, 'downloaded'],
    ['corvane_client', 'download', downloading40, 'downloading'],
    ['corvane_client', 'download', downloaded, 'downloading'],
    ['rclone', 'download', undefined, 'waiting'],
    ['corvane_client', 'checking', undefined, 'waiting'],
    ['corvane_client', 'checking', downloaded, 'downloaded'],
    ['corvane_client', null, { pct: 30, phase: 'checking' }, 'waiting'],
  ])('%s in phase %s with %o: %s', (key, phase, progress, kind) => {
    expect(rowStatus(key, phase, progress).kind).toBe(kind)
  })

  test('a download row carries its own percentage', () => {
    expect(rowStatus('corvane_client', 'download', downloading40)).toEqual({ kind: 'downloading', pct: 40 })
  })

  test.each([
    ['corvane_client', '⚙️', 'Corvane Auto Backup'],
    ['sync_service', '📦', 'Sync Service'],
    ['rclone-helper_x', '📦', 'Rclone Helper X'],
    ['a__b', '📦', 'A B'],
  ])('%s is shown as %s %s', (key, icon, label) => {
    expect(binaryLabel(key)).toEqual({ icon, label })
  })

  test.each([
    ['checking', 'Connecting to update server…'],
    ['download', 'Downloading updates…'],
    ['installing', 'Installing updates…'],
    ['device_admin_restarting', 'Restarting Corvane Auto Backup…'],
    ['something_new', 'Preparing…'],
    [null, 'Preparing…'],
  ])('phase %s reads %s', (phase, text) => {
    expect(phaseText(phase)).toBe(text)
  })
})
