import { BrowserRouter, Route, Routes } from 'react-router'
import { Notices } from './notices'
import { ROUTES } from './routes'
import { Guard } from './screens/Guard'
import { LanBackups } from './screens/lan/LanBackups'
import { Overview } from './screens/Overview'
import { Shell } from './screens/Shell'
import { SignIn } from './screens/SignIn'
import { Upgrade } from './screens/upgrade/Upgrade'
import { WanBackups } from './screens/wan/WanBackups'
import { Welcome } from './screens/Welcome'

export function AppRoutes() {
  return (
    <Routes>
      <Route path={ROUTES.CONNECT} element={<SignIn />} />
      <Route path={ROUTES.WELCOME} element={<Welcome />} />
      <Route
        element={
          <Guard>
            <Shell />
          </Guard>
        }
      >
        <Route path={ROUTES.OVERVIEW} element={<Overview />} />
        <Route path={ROUTES.SYNCED_FOLDERS} element={<LanBackups />} />
        <Route path={ROUTES.REMOTE_BACKUPS} element={<WanBackups />} />
        <Route path={ROUTES.UPGRADE} element={<Upgrade />} />
      </Route>
      {/* Paths the app does not know render nothing. */}
      <Route path="*" element={null} />
    </Routes>
  )
}

export function App() {
  return (
    <>
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
      <Notices />
    </>
  )
}
