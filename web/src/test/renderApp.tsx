import { render } from '@testing-library/react'
import { MemoryRouter, useLocation } from 'react-router'
import { AppRoutes } from '../App'
import { useSession } from '../session'

function CurrentPath() {
  return <span data-testid="path">{useLocation().pathname}</span>
}

/** Starts the app at `path` the way a page load does: one `refresh`, then the routes. */
export function renderApp(path: string) {
  void useSession.getState().refresh()
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AppRoutes />
      <CurrentPath />
    </MemoryRouter>,
  )
}
