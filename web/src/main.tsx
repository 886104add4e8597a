import { startPageLoad } from './session'
import './theme'
import './index.css'

// The reads of the page load go out before the bulk of the app's code has even arrived.
startPageLoad(window.location.pathname)
void import('./render')
