// The interface on the simulated device: log in as an ordinary and as the privileged
// account, walk every menu by clicking, and log out. Only login and logout are submitted;
// no device action is run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { inspect, shoot, screenshot_dir, VIEWPORTS } from './lib/browser.mjs';
import { log_in, navigation, on_device, skip } from './lib/fixtures.mjs';
import { TEMPLATE_DIR } from './lib/stand.mjs';
import { TEMPLATES, PAGE_ROUTES } from './lib/expected.mjs';

const PRIVILEGED = 'dev';
const ACCOUNTS = { alice: 'correct horse 1', [PRIVILEGED]: 'battery staple 2' };

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; });

const template = (name) => readFileSync(path.join(TEMPLATE_DIR, name), 'utf8');

async function new_page() {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  // Routing every request turns the browser's cache off: each navigation must show what the
  // server answers now, not a page kept from before the logout.
  await context.route('**/*', (route) => route.continue());
  const page = await context.newPage();
  const requested = [];
  page.on('request', (r) => requested.push(`${r.method()} ${new URL(r.url()).pathname}`));
  return { context, page, requested };
}

test('without a login the pages lead to the login page', { skip }, async () => {
  const { context, page } = await new_page();
  try {
    const root = await navigation(page, () => page.goto(`${device.origin}/`));
    assert.equal(root.body, template('login.html'));
    for (const [route] of PAGE_ROUTES) {
      const got = await navigation(page, () => page.goto(`${device.origin}${route}`));
      assert.equal(got.body, template('redirlog.html'), route);
    }
    const to_login = await navigation(page, () => page.click('main a[href="/"]'));
    assert.equal(to_login.body, template('login.html'));
  } finally {
    await context.close();
  }
});

for (const [user, column] of [['alice', 1], [PRIVILEGED, 2]]) {
  const expected = new Map(PAGE_ROUTES.map((row) => [row[0], row[column]]));

  test(`${user}: log in, walk every menu, log out`, { skip }, async (t) => {
    const shots = screenshot_dir('device');
    const { context, page, requested } = await new_page();
    try {
      const landing = await log_in(page, device, user);
      // The script sends the login in the background, then opens the overview.
      assert.equal(landing.path, '/landing');
      assert.equal(landing.body, template(expected.get('/landing')));
      assert.ok((await context.cookies()).some((c) => c.name === 'login_token'));

      // Breadth-first over the page routes, always by clicking the link on the page before.
      const seen = new Set(['/landing']);
      const queue = [['/landing', null]];
      while (queue.length) {
        const [route, from] = queue.shift();
        await t.test(route, async () => {
          const got = from
            ? (await page.goto(`${device.origin}${from}`),
            await navigation(page, () => page.click(`main a[href="${route}"]`)))
            : await navigation(page, () => page.goto(`${device.origin}${route}`));
          assert.equal(got.status, 200);
          assert.equal(got.body, template(expected.get(route)), `${route} answers with ${expected.get(route)}`);

          const info = await inspect(page);
          const want = TEMPLATES[expected.get(route)];
          assert.deepEqual(info.forms.map((f) => [f.action, f.method, f.enctype, f.fields]),
            want.forms.map((f) => [f.action, 'post', f.json ? null : 'multipart/form-data', [...f.fields].sort()]));
          assert.equal(info.overflow, false);
          await page.evaluate(() => document.fonts.ready);
          assert.ok(await page.evaluate(() => document.fonts.check('16px Inter')));
          await shoot(page, shots, `${user}${route.replaceAll('/', '_')}`);

          for (const link of info.links) {
            if (expected.has(link) && !seen.has(link)) {
              seen.add(link);
              queue.push([link, route]);
            }
          }
        });
      }
      const reachable = [...expected].filter(([, name]) => name !== 'redirlog.html').map(([r]) => r);
      assert.deepEqual([...seen].sort(), reachable.sort(), 'every page of the account is linked');

      await t.test('pages of the other account level', async () => {
        for (const [route, name] of expected) {
          if (seen.has(route)) continue;
          const got = await navigation(page, () => page.goto(`${device.origin}${route}`));
          assert.equal(got.body, template(name), route);
        }
      });

      await t.test('reboot asks first; dismissed, nothing is requested', async () => {
        await page.goto(`${device.origin}/debug`);
        const asked = [];
        page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
        await page.click('a[href="/reboot"]');
        await page.reload();
        assert.equal(asked.length, 1);
        assert.ok(!requested.includes('GET /reboot'));
      });

      await t.test('log out', async () => {
        await page.goto(`${device.origin}/landing`);
        const out = await navigation(page, () => page.click('header a[href="/logout"]'));
        assert.equal(out.body, template('login.html'));
        assert.ok(!(await context.cookies()).some((c) => c.name === 'login_token' && c.value));
        const after_logout = await navigation(page, () => page.goto(`${device.origin}/landing`));
        assert.equal(after_logout.body, template('redirlog.html'));
      });

      assert.deepEqual(requested.filter((r) => r.startsWith('POST ')), ['POST /login']);
      assert.equal(device.fake_log(), '', 'no device command ran');
    } finally {
      await context.close();
    }
  });
}
