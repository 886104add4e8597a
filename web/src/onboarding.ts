const ONBOARDED_KEY = 'cvc_onboarded'

export function isOnboarded(): boolean {
  return Boolean(localStorage.getItem(ONBOARDED_KEY))
}

export function markOnboarded(): void {
  localStorage.setItem(ONBOARDED_KEY, '1')
}
