// Client-side routes. The daemon answers every unknown path with the index page,
// so each of these can be opened or reloaded directly.
export const ROUTES = {
  CONNECT: '/connect',
  WELCOME: '/welcome',
  OVERVIEW: '/',
  SYNCED_FOLDERS: '/folders',
  REMOTE_BACKUPS: '/remote-backups',
  UPGRADE: '/upgrade',
} as const
