// What several test files share: the simulated device with one browser, set up once per file,
// the login through its form, and the result panel as the page shows it.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { launch, VIEWPORTS } from './browser.mjs';
import { start_device } from './device.mjs';

export const BUILD = process.env.WEBSERVER_BUILD_DIR;
export const skip = BUILD ? false : 'WEBSERVER_BUILD_DIR is not set: no server to test';

// Starts the device with these accounts ({ name: password }, their ageing as start_device takes
// it) and a browser inside its network before the file's tests, and stops both after them;
// `ready(device, browser)` receives them.
export function on_device(accounts, ready, ageing = {}) {
  let device;
  let browser;
  before(async () => {
    if (skip) return;
    assert.ok(existsSync(path.join(BUILD, 'webserver_zq417')), `no server binary in ${BUILD}`);
    device = await start_device(BUILD, accounts, ageing);
    browser = await launch({ netns: device.netns });
    ready(device, browser);
  });
  after(async () => {
    await browser?.close();
    await device?.stop();
  });
}

// The answer of the navigation that `act` starts: { path, status, body }.
export async function navigation(page, act) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().isNavigationRequest() && r.request().frame() === page.mainFrame()),
    act(),
  ]);
  await page.waitForLoadState('load');
  return { path: new URL(response.url()).pathname, status: response.status(), body: await response.text() };
}

// Logs `user` of the device's accounts in through the login form of `page`; resolves with the
// answer of the navigation that follows.
export async function log_in(page, device, user) {
  await page.goto(`${device.origin}/`);
  await page.fill('#username', user);
  await page.fill('#password', device.accounts[user]);
  return navigation(page, () => page.click('form[action="/login"] button[type="submit"]'));
}

// A new browser context (phone width unless `options` say otherwise) logged in as `user`, with
// the errors its page throws.
export async function logged_in(browser, device, user, options = {}) {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const answer = await log_in(page, device, user);
  // With script the login is sent in the background and the page then opens the overview;
  // without, the form's post is the navigation.
  assert.equal(answer.path, options.javaScriptEnabled === false ? '/login' : '/landing');
  return { context, page, errors, answer };
}

// A result panel (the page's first unless `selector` says which): state, title, texts, links,
// and what a reader should never see in it.
export function read_panel(page, selector = '.result') {
  return page.evaluate((selector) => {
    const p = document.querySelector(selector);
    return {
      state: p.dataset.state,
      title: p.querySelector('.result-title').textContent,
      message: [...p.querySelectorAll('.result-message')].map((e) => e.innerText).join('\n'),
      output: p.querySelector('.result-output')?.textContent ?? null,
      links: [...p.querySelectorAll('.actions a')].map((a) => ({
        href: a.getAttribute('href'), text: a.textContent, download: a.hasAttribute('download'),
      })),
      markup: [...p.querySelectorAll('.result-message *, .result-output *')].map((e) => e.tagName)
        .filter((t) => t !== 'BR'),
      overflow: document.documentElement.scrollWidth > window.innerWidth,
    };
  }, selector);
}
