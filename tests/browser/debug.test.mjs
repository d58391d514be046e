// The debug page while a full collection runs: the device answers only when the archive is
// done, so the page must say that work is under way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, VIEWPORTS } from './lib/browser.mjs';
import { start_stand } from './lib/stand.mjs';

let stand;
let browser;

before(async () => {
  stand = await start_stand();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await stand?.close();
});

test('the full collection shows work in progress until the link arrives', { timeout: 60_000 }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  const page = await context.newPage();
  try {
    let held;
    let requested_now;
    const requested = new Promise((resolve) => { requested_now = resolve; });
    await page.route('**/debug/full', (route) => { held = route; requested_now(); });
    await page.goto(`${stand.origin}/web/templates/userdebug.html`);
    const box = page.locator('#full-progress');
    assert.equal(await box.isVisible(), false);

    // Playwright's own calls wait for the pending navigation, so the page reports what it
    // shows meanwhile through its console.
    const shown = new Promise((resolve) => page.on('console', (m) => {
      if (m.text().startsWith('progress:')) resolve(JSON.parse(m.text().slice(9)));
    }));
    await page.evaluate(() => new MutationObserver(() => {
      const box = document.getElementById('full-progress');
      console.log('progress:' + JSON.stringify({
        visible: !box.hidden && box.getClientRects().length > 0, text: box.textContent,
        busy: document.querySelector('a[href="/debug/full"]').getAttribute('aria-busy') }));
    }).observe(document.body, { attributes: true, subtree: true }));
    await page.click('a[href="/debug/full"]', { noWaitAfter: true });
    await requested;
    const { visible, text, busy } = await shown;
    assert.equal(visible, true);
    assert.match(text, /up to a minute/);
    assert.equal(busy, 'true');

    await held.fulfill({
      contentType: 'text/html',
      body: "<html><body><p><a href='/web/public/x_logs.tar.gz' download>Download Logs</a></p></body></html>",
    });
    await page.waitForSelector('text=Download Logs');
    // Back on the debug page, nothing claims to be running any more.
    await page.goBack();
    await page.waitForSelector('a[href="/debug/full"]');
    assert.equal(await page.locator('#full-progress').isVisible(), false);
    assert.equal(await page.getAttribute('a[href="/debug/full"]', 'aria-busy'), null);
  } finally {
    await context.close();
  }
});
