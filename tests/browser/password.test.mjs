// Passwords on the simulated device: the Password page of a logged-in account, and the login
// page that offers a new password for an expired one and sends the others to an administrator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { shoot, screenshot_dir, VIEWPORTS } from './lib/browser.mjs';
import { logged_in, navigation, on_device, read_panel, skip } from './lib/fixtures.mjs';
import { TEMPLATE_DIR } from './lib/stand.mjs';

const TODAY = Math.floor(Date.now() / 86_400_000);
const ACCOUNTS = {
  alice: 'correct horse 1',
  olga: 'old password 1',
  mia: 'old password 2',
  nora: 'old password 3',
  ines: 'old password 4',
  carl: 'old password 5',
};
const AGEING = {
  olga: `${TODAY - 40}:0:30:7:::`,          // past its maximum age
  mia: '0:0:99999:7:::',                    // must be changed before the next login
  nora: `${TODAY - 40}:0:30:7:0::`,         // and no inactivity days after it
  ines: `19700:0:99999:7::${TODAY}:`,       // the account has expired
  carl: '0:0:99999:7:::',
};

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; }, AGEING);

const shots = () => screenshot_dir('password');
const template = (name) => readFileSync(path.join(TEMPLATE_DIR, name), 'utf8');

async function settled(page) {
  await page.waitForFunction(() => ['ok', 'error', 'refused'].includes(document.querySelector('.result')?.dataset.state),
    null, { timeout: 30_000 });
  return read_panel(page);
}

async function fresh_page() {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  return { context, page, errors, posts };
}

async function try_login(page, user, password) {
  await page.goto(`${device.origin}/`);
  await page.fill('#username', user);
  await page.fill('#password', password);
  await page.click('form[action="/login"] button[type="submit"]');
}

test('the Password page: refused with the reason, then changed; the login stays', { skip }, async (t) => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  const NEW = 'battery staple 9';
  try {
    await t.test('reached from the overview', async () => {
      const got = await navigation(page, () => page.click('main a[href="/password"]'));
      assert.equal(got.body, template('password.html'));
      // For password managers, the page names the account.
      await page.waitForFunction(() => document.querySelector('#account').value === 'alice');
      await shoot(page, shots(), 'page');
    });

    await t.test('two different new passwords are caught before anything is sent', async () => {
      await page.fill('#current', ACCOUNTS.alice);
      await page.fill('#new', NEW);
      await page.fill('#repeat', 'battery staple 8');
      await page.click('button[type="submit"]');
      assert.equal(await page.locator('#repeat').evaluate((e) => e.validationMessage), 'The two passwords differ.');
      assert.deepEqual(posts, []);
    });

    await t.test('a wrong current password: the device says which rule', async () => {
      await page.fill('#current', 'not my password');
      await page.fill('#repeat', NEW);
      await page.click('button[type="submit"]');
      const got = await settled(page);
      assert.deepEqual([got.state, got.title, got.message],
        ['error', 'Password: not changed', 'The current password is wrong.']);
      assert.equal(await page.inputValue('#new'), NEW, 'what was typed stays for the next try');
      await shoot(page, shots(), 'wrong-current');
    });

    await t.test('the current password again', async () => {
      await page.fill('#current', ACCOUNTS.alice);
      await page.fill('#new', ACCOUNTS.alice);
      await page.fill('#repeat', ACCOUNTS.alice);
      await page.click('button[type="submit"]');
      await page.waitForFunction(() => /differ/.test(document.querySelector('.result .result-message')?.textContent));
      const got = await read_panel(page);
      assert.deepEqual([got.state, got.message], ['error', 'The new password must differ from the current one.']);
    });

    await t.test('changed', async () => {
      await page.fill('#current', ACCOUNTS.alice);
      await page.fill('#new', NEW);
      await page.fill('#repeat', NEW);
      await page.click('button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('.result')?.dataset.state === 'ok');
      const got = await read_panel(page);
      assert.deepEqual([got.title, got.message], ['Password: changed', 'The password was changed.']);
      // Nothing typed stays on the page.
      for (const field of ['#current', '#new', '#repeat']) assert.equal(await page.inputValue(field), '');
      await shoot(page, shots(), 'changed');
    });

    await t.test('still logged in; the change is in the history without a Revert', async () => {
      const landing = await navigation(page, () => page.goto(`${device.origin}/landing`));
      assert.equal(landing.body, template('landing.html'));
      await page.goto(`${device.origin}/config/history`);
      const entry = page.locator('#entries section.entry').first();
      await entry.waitFor();
      assert.match(await entry.locator('h2').textContent(), /^#\d+ Password changed$/);
      assert.match(await entry.locator('.meta').textContent(), / · alice$/);
      assert.equal(await entry.locator('form').count(), 0);
      await shoot(page, shots(), 'history');
    });
    assert.deepEqual(posts.filter((p) => p === '/api/password').length, 3);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  await t.test('the next login takes the new password', async () => {
    const { context: c, page: p } = await fresh_page();
    try {
      await try_login(p, 'alice', ACCOUNTS.alice);
      await p.waitForSelector('#login-message:not([hidden])');
      await try_login(p, 'alice', NEW);
      await p.waitForURL('**/landing');
    } finally {
      await c.close();
    }
  });
});

for (const [user, reason] of [['olga', /has expired\. Choose a new one/], ['mia', /must change your password/]]) {
  test(`${user}: an expired password is replaced at the login page, which then logs in`, { skip }, async () => {
    const { context, page, errors, posts } = await fresh_page();
    const NEW = `new password of ${user}`;
    try {
      await try_login(page, user, ACCOUNTS[user]);
      await page.waitForSelector('#choose-password:not([hidden])');
      assert.match(await page.textContent('#refused'), reason);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'new');
      await shoot(page, shots(), `login-${user}-choose`);

      // The current password, kept in the login form, is what the change is checked with.
      await page.fill('#password', 'not the password');
      await page.fill('#new', NEW);
      await page.fill('#repeat', NEW);
      await page.click('#choose-password button[type="submit"]');
      await page.waitForSelector('#choose-message:not([hidden])');
      assert.equal(await page.textContent('#choose-message'), 'The current password is wrong.');
      await shoot(page, shots(), `login-${user}-wrong-current`);

      await page.fill('#password', ACCOUNTS[user]);
      const landing = await navigation(page, () => page.click('#choose-password button[type="submit"]'));
      assert.equal(landing.path, '/landing');
      assert.equal(landing.body, template('landing.html'));
      assert.deepEqual(posts, ['/login', '/api/password', '/api/password', '/login']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

test('a login page loaded with the refusal (the form posted by itself) offers the change too', { skip }, async () => {
  const { context, page, errors } = await fresh_page();
  try {
    // What the device sets beside a refused login, for a page that was not sent by the script.
    await context.addCookies([{ name: 'login_refused', value: 'must-change', url: device.origin }]);
    await page.goto(`${device.origin}/`);
    await page.waitForSelector('#choose-password:not([hidden])');
    assert.match(await page.textContent('#refused'), /Enter your user name and current password, then the new one\.$/);
    assert.ok(!(await context.cookies()).some((c) => c.name === 'login_refused'), 'the reason is read once');

    await page.fill('#new', 'new password of carl');
    await page.fill('#repeat', 'new password of carl');
    await page.click('#choose-password button[type="submit"]');
    await page.waitForSelector('#choose-message:not([hidden])');
    assert.match(await page.textContent('#choose-message'), /^Enter your user name and current password/);

    await page.fill('#username', 'carl');
    await page.fill('#password', ACCOUNTS.carl);
    const landing = await navigation(page, () => page.click('#choose-password button[type="submit"]'));
    assert.equal(landing.path, '/landing');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

for (const [user, reason] of [['nora', /inactive\. Ask an administrator/], ['ines', /has expired\. Ask an administrator/]]) {
  test(`${user}: the login page says to ask an administrator, and offers no change`, { skip }, async () => {
    const { context, page, errors, posts } = await fresh_page();
    try {
      await try_login(page, user, ACCOUNTS[user]);
      await page.waitForSelector('#refused:not([hidden])');
      assert.match(await page.textContent('#refused'), reason);
      assert.equal(await page.isHidden('#choose-password'), true);
      await shoot(page, shots(), `login-${user}`);
      assert.deepEqual(posts, ['/login']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
