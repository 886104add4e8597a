import { useState, type ReactNode } from 'react'
import { useNavigate } from 'react-router'
import { ArrowLeft, ArrowRight, Check, Laptop, Server } from 'lucide-react'
import { markOnboarded } from '../onboarding'
import { ROUTES } from '../routes'
import { AppIcon, BrandPanel } from '../ui/brand'
import { Button } from '../ui/Button'
import { Eyebrow } from '../ui/Card'

interface Slide {
  heading: string
  title: string
  body?: string
  picture?: ReactNode
  steps?: { title: string; text: string }[]
}

const slides: Slide[] = [
  {
    heading: 'Welcome',
    title: 'Meet Corvane Auto Backup',
    body: "Your organisation's central server becomes your own network storage — no server software to install and no hardware to buy.",
    picture: <GlowingIcon />,
  },
  {
    heading: 'How it works',
    title: 'Your folders, on a server you trust',
    body: "Pick the folders that matter and Corvane Auto Backup keeps them connected to your organisation's central server. Your files stay within your network.",
    picture: <ComputerToServer />,
  },
  {
    heading: 'How to use it',
    title: 'Three simple steps',
    steps: [
      { title: 'Pick a server', text: 'Open Find Server to see the Corvane servers you have access to.' },
      { title: 'Add a folder', text: 'Go to Synced Folders and choose a folder on this computer.' },
      { title: 'Stay in sync', text: 'Your selected folders stay connected to your Corvane server.' },
    ],
  },
  {
    heading: "You're set",
    title: 'Ready when you are',
    body: 'Pick a server, add a folder, and Corvane Auto Backup does the rest. You can manage everything from the Synced Folders tab.',
    picture: <BigCheck />,
  },
]

export function Welcome() {
  const navigate = useNavigate()
  const [index, setIndex] = useState(0)
  const slide = slides[index]
  const last = index === slides.length - 1

  function finish() {
    markOnboarded()
    navigate(ROUTES.OVERVIEW, { replace: true })
  }

  return (
    <div className="flex min-h-dvh">
      <BrandPanel iconSize={40} footer="Account connected — let's get you oriented">
        <ol className="space-y-1">
          {slides.map((s, i) => (
            <li
              key={s.heading}
              aria-current={i === index ? 'step' : undefined}
              className={`flex items-center gap-3.5 rounded-xl px-3 py-3 text-[15px] transition-colors ${
                i === index ? 'bg-white/[0.07] font-medium text-white' : i < index ? 'text-slate-300' : 'text-slate-500'
              }`}
            >
              <span
                aria-hidden="true"
                className={`flex size-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold ${
                  i === index
                    ? 'bg-primary-500 text-white shadow-[0_0_0_4px_rgb(59_130_246/0.25)]'
                    : i < index
                      ? 'bg-primary-500/20 text-primary-300'
                      : 'border border-ink-600 text-slate-500'
                }`}
              >
                {i < index ? '✓' : i + 1}
              </span>
              {s.heading}
            </li>
          ))}
        </ol>
      </BrandPanel>

      <main className="flex flex-1 flex-col items-center justify-center px-6 py-10 sm:px-10">
        <div className="flex w-full max-w-xl flex-1 flex-col justify-center">
          <div key={index} aria-live="polite" className="animate-rise">
            {slide.picture && <div className="mb-10 flex justify-center">{slide.picture}</div>}
            <Eyebrow>{slide.heading}</Eyebrow>
            <h1 className="mt-2 text-3xl font-semibold tracking-tight text-balance text-slate-900 sm:text-4xl dark:text-white">
              {slide.title}
            </h1>
            {slide.body && (
              <p className="mt-4 text-base leading-relaxed text-slate-600 dark:text-slate-300">{slide.body}</p>
            )}
            {slide.steps && (
              <ol className="mt-8 space-y-3">
                {slide.steps.map((step, i) => (
                  <li
                    key={step.title}
                    className="flex gap-4 rounded-xl border border-slate-200 bg-white p-4 shadow-sm dark:border-ink-700 dark:bg-ink-900"
                  >
                    <span className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-primary-50 text-sm font-semibold text-primary-700 dark:bg-primary-500/15 dark:text-primary-300">
                      {i + 1}
                    </span>
                    <div>
                      <p className="font-medium text-slate-900 dark:text-white">{step.title}</p>
                      <p className="mt-0.5 text-sm text-slate-500 dark:text-slate-400">{step.text}</p>
                    </div>
                  </li>
                ))}
              </ol>
            )}
          </div>
        </div>

        <div className="mt-10 w-full max-w-xl">
          <div className="flex justify-center gap-2" role="img" aria-label={`Step ${index + 1} of ${slides.length}`}>
            {slides.map((s, i) => (
              <span
                key={s.heading}
                className={`h-2 rounded-full transition-all ${
                  i === index ? 'w-6 bg-primary-500' : 'w-2 bg-slate-300 dark:bg-ink-600'
                }`}
              />
            ))}
          </div>
          <div className="mt-8 flex items-center gap-2 border-t border-slate-200 pt-6 dark:border-ink-700">
            {index > 0 && (
              <Button variant="ghost" onClick={() => setIndex(index - 1)}>
                <ArrowLeft className="size-4" aria-hidden="true" />
                Back
              </Button>
            )}
            <div className="ml-auto flex items-center gap-2">
              {!last && (
                <Button variant="ghost" onClick={finish}>
                  Skip
                </Button>
              )}
              <Button onClick={last ? finish : () => setIndex(index + 1)}>
                {last ? 'Get started' : 'Continue'}
                <ArrowRight className="size-4" aria-hidden="true" />
              </Button>
            </div>
          </div>
        </div>
      </main>
    </div>
  )
}

function GlowingIcon() {
  return (
    <div className="relative flex size-40 items-center justify-center">
      <div aria-hidden="true" className="absolute inset-2 rounded-full bg-primary-500/35 blur-2xl dark:bg-primary-500/45" />
      <div aria-hidden="true" className="absolute inset-8 rounded-full bg-primary-400/30 blur-xl" />
      <AppIcon size={76} className="relative drop-shadow-xl" />
    </div>
  )
}

function ComputerToServer() {
  const box =
    'flex w-32 flex-col items-center gap-2 rounded-2xl border text-center whitespace-nowrap sm:w-36 border-slate-200 bg-white px-4 py-5 text-sm font-medium text-slate-700 shadow-sm dark:border-ink-700 dark:bg-ink-900 dark:text-slate-200'
  return (
    <div className="flex items-center">
      <div className={box}>
        <Laptop className="size-7 text-primary-500" aria-hidden="true" />
        This computer
      </div>
      <div
        aria-hidden="true"
        className="h-1 w-10 shrink-0 rounded-full bg-[repeating-linear-gradient(90deg,var(--color-primary-500)_0_12px,transparent_12px_24px)] motion-safe:animate-flow sm:w-24"
      />
      <div className={box}>
        <Server className="size-7 text-primary-500" aria-hidden="true" />
        Corvane server
      </div>
    </div>
  )
}

function BigCheck() {
  return (
    <div className="flex size-24 items-center justify-center rounded-full bg-emerald-50 ring-8 ring-emerald-50/60 dark:bg-emerald-500/15 dark:ring-emerald-500/5">
      <Check className="size-12 text-emerald-600 dark:text-emerald-400" strokeWidth={2.5} aria-hidden="true" />
    </div>
  )
}
