import { formatBytes, formatRate, formatTimeLeft, percentDone } from './format'

describe('sizes and rates', () => {
  test.each([
    [0, '0 B'],
    [999, '999 B'],
    [999.6, '1.0 kB'],
    [1000, '1.0 kB'],
    [4_200_000, '4.2 MB'],
    [9_949_999, '9.9 MB'],
    [9_960_000, '10 MB'],
    [999_600_000, '1.0 GB'],
    [37_400_000_000, '37 GB'],
    [-5, '0 B'],
  ])('%d bytes: %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  test('a rate is a size per second', () => {
    expect(formatRate(4_213_000)).toBe('4.2 MB/s')
  })
})

describe('time left', () => {
  test.each([
    [0, 'less than a minute left'],
    [59, 'less than a minute left'],
    [60, 'about 1 min left'],
    [100, 'about 2 min left'],
    [59 * 60 + 29, 'about 59 min left'],
    [59 * 60 + 31, 'about 1 h left'],
    [3600 + 5 * 60, 'about 1 h 5 min left'],
    [47 * 3600 + 59 * 60, 'about 47 h 59 min left'],
    [3 * 86400, 'about 3 days left'],
  ])('%d s: %s', (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text)
  })
})

describe('percent done', () => {
  test.each<[number, number | undefined, number | null]>([
    [5, undefined, null],
    [0, 10, 0],
    [4_500_000, 10_000_000, 45],
    // Not "100%" while a byte is still missing, nor past the end when the total grew short.
    [9_999, 10_000, 99],
    [10_000, 10_000, 100],
    [12_000, 10_000, 100],
    [0, 0, 100],
  ])('%d of %s: %s', (done, total, pct) => {
    expect(percentDone(done, total)).toBe(pct)
  })
})
