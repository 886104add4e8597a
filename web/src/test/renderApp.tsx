import { render } from '@testing-library/react'
import { MemoryRouter, useLocation } from 'react-router'
import { AppRoutes } from '../App'
import { Notices } from '../notices'
import { startPageLoad } from '../session'

function CurrentPath() {
  return <span data-testid="path">{useLocation().pathname}</span>
}

/** Starts the app at `path` the way a page load does, with the routes and notices. */
export function renderApp(path: string) {
  startPageLoad(path)
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AppRoutes />
      <CurrentPath />
      <Notices />
    </MemoryRouter>,
  )
}
