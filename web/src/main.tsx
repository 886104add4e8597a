import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { App } from './App'
import { useSession } from './session'
import './theme'
import './index.css'

// Once per page load, outside React so that development double-renders do not repeat it.
void useSession.getState().refresh()

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
)
