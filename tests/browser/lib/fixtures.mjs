// What several test files share: the simulated device with one browser, set up once per file,
// and the result panel as the page shows it.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { launch } from './browser.mjs';
import { start_device } from './device.mjs';

export const BUILD = process.env.WEBSERVER_BUILD_DIR;
export const skip = BUILD ? false : 'WEBSERVER_BUILD_DIR is not set: no server to test';

// Starts the device with these accounts ({ name: password }) and a browser inside its network
// before the file's tests, and stops both after them; `ready(device, browser)` receives them.
export function on_device(accounts, ready) {
  let device;
  let browser;
  before(async () => {
    if (skip) return;
    assert.ok(existsSync(path.join(BUILD, 'webserver_zq417')), `no server binary in ${BUILD}`);
    device = await start_device(BUILD, accounts);
    browser = await launch({ netns: device.netns });
    ready(device, browser);
  });
  after(async () => {
    await browser?.close();
    await device?.stop();
  });
}

// The result panel: state, title, texts, links, and what a reader should never see in it.
export function read_panel(page) {
  return page.evaluate(() => {
    const p = document.querySelector('.result');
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
  });
}
