import type { KeyboardEvent } from 'react'

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

function focusables(root: HTMLElement): HTMLElement[] {
  // Panels of steps that are not shown stay mounted but hidden.
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[hidden]'))
}

/** Keeps Tab and Shift+Tab inside a modal `root`, wrapping around at either end. */
export function keepTabInside(event: KeyboardEvent<HTMLElement>, root: HTMLElement): void {
  if (event.key !== 'Tab') return
  const order = focusables(root)
  if (order.length === 0) {
    event.preventDefault()
    return
  }
  const active = document.activeElement
  const firstEl = order[0]
  const lastEl = order[order.length - 1]
  const outside = !order.includes(active as HTMLElement)
  if (event.shiftKey && (active === firstEl || active === root || outside)) {
    event.preventDefault()
    lastEl.focus()
  } else if (!event.shiftKey && (active === lastEl || outside)) {
    event.preventDefault()
    firstEl.focus()
  }
}
