import { useEffect, useState } from 'react'
import type { VersionInfo } from '../api'
import { getEarly } from '../early'

/** The daemon's version, read once; null until known or when the request failed. */
export function useVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null)
  useEffect(() => {
    let live = true
    getEarly<VersionInfo>('/api/version').then(
      (info) => live && setVersion(info.version || null),
      () => {},
    )
    return () => {
      live = false
    }
  }, [])
  return version
}
