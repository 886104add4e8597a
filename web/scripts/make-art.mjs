#!/usr/bin/env node
// Renders the PNG artwork from the SVG sources in art/. The PNGs are committed, so
// only someone changing the artwork needs this (and rsvg-convert from librsvg2-bin).
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)))

const outputs = [
  { source: 'art/corvane-icon.svg', target: 'public/favicon.png', width: 256, height: 256 },
  { source: 'art/corvane-icon.svg', target: 'src/assets/corvane-icon.png', width: 512, height: 512 },
  { source: 'art/corvane-logo.svg', target: 'src/assets/corvane-logo.png', width: 837, height: 322 },
]

function pngSize(file) {
  const png = readFileSync(file)
  // IHDR is always the first chunk: width and height follow the 16-byte preamble.
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) }
}

for (const { source, target, width, height } of outputs) {
  const out = path.join(root, target)
  try {
    execFileSync('rsvg-convert', ['-w', String(width), '-h', String(height), '-o', out, path.join(root, source)], {
      stdio: 'inherit',
    })
  } catch (err) {
    if (err.code === 'ENOENT') {
      console.error('rsvg-convert was not found; install it with: apt-get install -y librsvg2-bin')
      process.exit(1)
    }
    throw err
  }
  const got = pngSize(out)
  if (got.width !== width || got.height !== height) {
    console.error(`${target}: rendered ${got.width}x${got.height}, expected ${width}x${height}`)
    process.exit(1)
  }
  console.log(`${target}  ${width}x${height}`)
}
