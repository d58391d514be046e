// Chromium from Debian, driven by Playwright over a pipe. Inside a network namespace the
// browser is started through a one-line wrapper, so the test process itself stays outside.
import { chromium } from 'playwright-core';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const VIEWPORTS = {
  phone: { width: 360, height: 740 },
  desktop: { width: 1280, height: 800 },
};

// Playwright gives every launch a fresh, empty profile directory of its own.
export async function launch({ netns } = {}) {
  if (!netns) return chromium.launch({ executablePath: CHROMIUM, args: FLAGS, timeout: 60_000 });
  const dir = mkdtempSync(path.join(tmpdir(), 'chromium-netns-'));
  const executablePath = path.join(dir, 'chromium');
  writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec '${netns}' ${CHROMIUM} "$@"\n`,
    { mode: 0o755 });
  const browser = await chromium.launch({ executablePath, args: FLAGS, timeout: 60_000 });
  browser.on('disconnected', () => rmSync(dir, { recursive: true, force: true }));
  return browser;
}

export function screenshot_dir(sub) {
  const base = process.env.WEBSERVER_BUILD_DIR
    ? path.join(process.env.WEBSERVER_BUILD_DIR, 'screenshots')
    : path.join(tmpdir(), 'webserver-screenshots');
  const dir = path.join(base, sub);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Full-page screenshots at phone and desktop width; returns to the phone size.
export async function shoot(page, dir, name) {
  for (const [label, size] of Object.entries(VIEWPORTS)) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(dir, `${name}-${label}.png`), fullPage: true });
  }
  await page.setViewportSize(VIEWPORTS.phone);
}

// Links and forms of the page as the browser sees them.
export async function inspect(page) {
  return page.evaluate(() => {
    const links = [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href'));
    const forms = [...document.forms].map((f) => ({
      action: f.getAttribute('action'),
      method: f.getAttribute('method'),
      enctype: f.getAttribute('enctype'),
      fields: [...new Set([...f.elements].filter((e) => e.name).map((e) => e.name))].sort(),
      choices: Object.fromEntries([...f.elements]
        .filter((e) => e.name && (e.type === 'radio' || e.tagName === 'SELECT'))
        .map((e) => [e.name, e.tagName === 'SELECT' ? [...e.options].map((o) => o.value) : null])
        .filter(([, v]) => v)),
      radios: [...f.elements].filter((e) => e.type === 'radio').map((e) => [e.name, e.value]),
    }));
    return {
      links,
      forms,
      viewport: document.querySelector('meta[name="viewport"]')?.getAttribute('content') ?? null,
      inline_handlers: [...document.querySelectorAll('*')]
        .flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
      overflow: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
}

// Every button, link and field that a finger must hit is at least this tall.
export async function small_targets(page, min = 44) {
  return page.evaluate((min) => [...document.querySelectorAll(
    'main a, header a, button, input:not([type=hidden]):not([type=radio]):not([type=checkbox]), select, label.choice')]
    .filter((el) => el.offsetParent !== null)
    .filter((el) => el.getBoundingClientRect().height < min)
    .map((el) => el.outerHTML.slice(0, 80)), min);
}
