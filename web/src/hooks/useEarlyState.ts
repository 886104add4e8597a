import { useState, type Dispatch, type SetStateAction } from 'react'
import { peekEarly, takeEarly } from '../early'

/**
 * A screen's state that starts from the page load's read of `url` when that is already back
 * (made into the state by `pick`), else from `waiting`. The third value tells whether it did,
 * so that mounting need not read it again. With `keep`, the read stays for others that show it.
 */
export function useEarlyState<R, S>(
  url: string,
  pick: (reply: R) => S,
  waiting: S,
  keep = false,
): [S, Dispatch<SetStateAction<S>>, boolean] {
  const [early] = useState(() => {
    const reply = keep ? peekEarly<R>(url) : takeEarly<R>(url)
    return reply === undefined ? null : { state: pick(reply) }
  })
  const [state, setState] = useState<S>(early ? early.state : waiting)
  return [state, setState, early !== null]
}
