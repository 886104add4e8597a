import { useEffect, useRef, useState } from 'react'
import type { VersionInfo } from '../api'
import { getEarly, peekEarly } from '../early'

const VERSION_URL = '/api/version'

/** The daemon's version, read once; null until known or when the request failed. */
export function useVersion(): string | null {
  const [version, setVersion] = useState(() => peekEarly<VersionInfo>(VERSION_URL)?.version || null)
  const hadVersion = useRef(version !== null)
  useEffect(() => {
    if (hadVersion.current) return
    let live = true
    getEarly<VersionInfo>(VERSION_URL).then(
      (info) => live && setVersion(info.version || null),
      () => {},
    )
    return () => {
      live = false
    }
  }, [])
  return version
}
