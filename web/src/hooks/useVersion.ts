import { useEffect } from 'react'
import type { VersionInfo } from '../api'
import { getEarly } from '../early'
import { useEarlyState } from './useEarlyState'

const VERSION_URL = '/api/version'
const versionOf = (info: VersionInfo) => info.version || null

/** The daemon's version, read once; null until known or when the request failed. */
export function useVersion(): string | null {
  // The sidebar and the overview both show it: the early read stays for the second.
  const [version, setVersion, hadVersion] = useEarlyState(VERSION_URL, versionOf, null, true)
  useEffect(() => {
    if (hadVersion) return
    let live = true
    getEarly<VersionInfo>(VERSION_URL).then(
      (info) => live && setVersion(versionOf(info)),
      () => {},
    )
    return () => {
      live = false
    }
  }, [hadVersion, setVersion])
  return version
}
