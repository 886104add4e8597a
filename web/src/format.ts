// Sizes, rates and times written the way the screens show them.

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB']

/** `bytes` in decimal units, one decimal below 10 of a unit: "512 B", "4.2 MB", "37 GB". */
export function formatBytes(bytes: number): string {
  let value = Math.max(0, bytes)
  let unit = 0
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000
    unit += 1
  }
  // 9.96 would round to "10.0": written whole from there on.
  const text = unit === 0 || value >= 9.95 ? String(Math.round(value)) : value.toFixed(1)
  if (text === '1000' && unit < UNITS.length - 1) return `1.0 ${UNITS[unit + 1]}`
  return `${text} ${UNITS[unit]}`
}

/** A rate in bytes per second: "4.2 MB/s". */
export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`
}

/** The time a copy still needs, roughly: "about 2 min left". */
export function formatTimeLeft(seconds: number): string {
  if (seconds < 60) return 'less than a minute left'
  const minutes = Math.round(seconds / 60)
  if (minutes < 60) return `about ${minutes} min left`
  if (minutes < 48 * 60) {
    const hours = Math.floor(minutes / 60)
    const rest = minutes % 60
    return rest === 0 ? `about ${hours} h left` : `about ${hours} h ${rest} min left`
  }
  return `about ${Math.round(minutes / (24 * 60))} days left`
}

/** The whole percent done of `total`, never 100 before the end; null when the total is unknown. */
export function percentDone(done: number, total: number | undefined): number | null {
  if (total === undefined || !Number.isFinite(total) || total < 0) return null
  if (total === 0 || done >= total) return 100
  return Math.min(99, Math.max(0, Math.floor((done / total) * 100)))
}
