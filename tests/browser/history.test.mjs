// The history page on a phone: a change made on the device shows its line before and after,
// and its Revert button, reached and pressed by keyboard, puts the line back and lists the
// revert as the newest change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shoot, screenshot_dir } from './lib/browser.mjs';
import { logged_in, on_device, read_panel, skip } from './lib/fixtures.mjs';

const ACCOUNTS = { alice: 'correct horse 1', dev: 'battery staple 2' };

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; });

test('history: a change listed with its lines, reverted in place', { skip }, async () => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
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
    const revert = entry.getByRole('button', { name: 'Revert' });
    const focused = () => revert.evaluate((b) => b === document.activeElement);
    for (let i = 0; i < 20 && !(await focused()); i++) await page.keyboard.press('Tab');
    assert.equal(await focused(), true, 'the Revert button is reached with Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !['busy', undefined].includes(document.querySelector('#result').dataset.state));
    const got = await read_panel(page);
    assert.deepEqual([got.state, got.title, got.links], ['ok', 'Revert: done', []]);
    assert.match(got.message, /reverted!$/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'result', 'the answer takes the focus');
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
