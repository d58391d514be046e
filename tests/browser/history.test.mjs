// The history page on a phone: a change made on the device shows its line before and after,
// and its Revert button puts the line back and lists the revert as the newest change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shoot, screenshot_dir, VIEWPORTS } from './lib/browser.mjs';
import { on_device, skip } from './lib/fixtures.mjs';

const ACCOUNTS = { alice: 'correct horse 1', dev: 'battery staple 2' };

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; });

test('history: a change listed with its lines, reverted in place', { skip }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.goto(`${device.origin}/`);
    await page.fill('#username', 'alice');
    await page.fill('#password', ACCOUNTS.alice);
    await Promise.all([page.waitForURL('**/landing'), page.click('form[action="/login"] button[type="submit"]')]);

    const outcome = await page.evaluate(async () => {
      const form = new FormData();
      form.append('vlanadd', '100');
      form.append('ports', '3');
      const r = await fetch('/config/vlan_post', { method: 'POST', body: form });
      return r.headers.get('X-Outcome');
    });
    assert.equal(outcome, 'success');

    await page.goto(`${device.origin}/config`);
    await Promise.all([page.waitForURL('**/config/history'), page.click('main a[href="/config/history"]')]);
    const entry = page.locator('#entries .entry').first();
    await entry.waitFor();
    assert.deepEqual(await entry.locator('pre').allTextContents(),
      ['StaticVlanIds[5] {2,-1}', 'StaticVlanIds[5] {2,100,-1}']);
    assert.match(await entry.locator('h2').textContent(), /VLAN/);
    assert.equal(await page.locator('#restore').isHidden(), true, 'restoring is for the privileged account');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
    await shoot(page, screenshot_dir('history'), 'history-phone');

    const mark = device.fake_log().length;
    await entry.getByRole('button', { name: 'Revert' }).click();
    await page.waitForFunction(() => document.querySelector('#result')?.dataset.state);
    assert.equal(await page.locator('#result').getAttribute('data-state'), 'ok');
    assert.match(await page.locator('#result .result-message').textContent(), /reverted!/);
    assert.match(device.fake_log().slice(mark), /systemctl restart vbrm pqtm8 rstpd/);
    await page.locator('#entries .entry h2', { hasText: 'Revert' }).first().waitFor();
    assert.deepEqual(await page.locator('#entries .entry').first().locator('pre').allTextContents(),
      ['StaticVlanIds[5] {2,100,-1}', 'StaticVlanIds[5] {2,-1}']);
    await shoot(page, screenshot_dir('history'), 'history-reverted');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
