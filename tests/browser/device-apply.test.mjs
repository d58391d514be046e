// Changes with a safety net, on the simulated device: a change made with the box ticked waits
// in a banner with its countdown on every page, Keep keeps it, Undo now and the end of its time
// put it back, another change meanwhile is told why it waits; an address change is kept by the
// page once the switch answers it again. And the warning before the login ends unused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { shoot, screenshot_dir, small_targets, VIEWPORTS } from './lib/browser.mjs';
import { logged_in, on_device, read_panel, skip } from './lib/fixtures.mjs';

const ACCOUNTS = { alice: 'correct horse 1', dev: 'battery staple 2' };
const SESSION = { user: 'alice', privileged: false, privileged_user: 'dev' };

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; });

// From the top of the page: on a wide screen the banners stay in sight while it scrolls.
async function shoot_top(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await shoot(page, screenshot_dir('apply'), name);
}
const vbrm = () => readFileSync(`/proc/${device.info.server_pid}/root/etc/vbrm.conf`, 'utf8');
// The line of a port in the daemon's file (ports 0–7 are lines 2–9).
const vlan_line = (port) => vbrm().split('\n').find((l) => l.startsWith(`StaticVlanIds[${port + 2}] `));

const api = (page, path) => page.evaluate(async (path) => (await fetch(path)).json(), path);
const vlans_of = async (page, port) => (await api(page, '/api/state')).ports.find((p) => p.port === port).vlans;

// The banner's words and its countdown in seconds.
async function banner(page) {
  await page.locator('#pending').waitFor({ state: 'visible' });
  return page.locator('#pending').evaluate((b) => ({
    title: b.querySelector('.banner-head').textContent,
    left: Number(/^(\d+) s$/.exec(b.querySelector('[role="timer"]').textContent)?.[1]),
    role: b.getAttribute('role'),
    live: b.getAttribute('aria-live'),
    buttons: [...b.querySelectorAll('button')].map((e) => e.textContent),
    lines: [...b.querySelectorAll('.change pre')].map((e) => e.textContent),
  }));
}

// The panel below the banners, once the switch has answered there.
async function banner_result(page) {
  await page.waitForFunction(() => {
    const p = document.querySelector('.banners + .result');
    return p && !p.hidden && p.dataset.state !== 'busy';
  }, null, { timeout: 30_000 });
  return read_panel(page, '.banners + .result');
}

// Sets the VLAN of `port` through the page's form; resolves with the request as sent.
async function set_vlan(page, port, vlan, { ticked = true } = {}) {
  await page.goto(`${device.origin}/config/vlan`);
  await page.waitForSelector('[data-view="port-vlan"]:not([hidden])');
  assert.equal(await page.isChecked('[data-apply-guard]'), true, 'the box is ticked by default');
  if (!ticked) await page.uncheck('[data-apply-guard]');
  await page.selectOption('#port', String(port));
  await page.fill('#vlan', String(vlan));
  const [request] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === '/config/vlan_post'),
    page.click('form button[type="submit"]'),
  ]);
  await page.waitForFunction(() => !['busy', undefined].includes(document.querySelector('form + .result')?.dataset.state),
    null, { timeout: 60_000 });
  return request;
}

test('a VLAN change waits in a banner on every page until it is kept', { skip }, async (t) => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    let first;
    await t.test('the box sends the time, the banner counts down', async () => {
      const request = await set_vlan(page, 3, 100);
      assert.equal(request.headers()['x-apply-timeout'], '90');
      const got = await read_panel(page, 'form + .result');
      assert.equal(got.state, 'ok');
      assert.match(got.message, /^VLAN configured!\nThe switch puts this change back unless you keep it in time/);
      first = await banner(page);
      assert.equal(first.title, 'VLAN change by alice waits for confirmation');
      assert.ok(first.left > 80 && first.left <= 90, `${first.left} s left`);
      assert.deepEqual([first.role, first.live, first.buttons], ['status', 'polite', ['Keep', 'Undo now']]);
      assert.deepEqual(first.lines, ['StaticVlanIds[5] {2,-1}', 'StaticVlanIds[5] {2,100,-1}']);
      await page.waitForFunction((left) => Number(document.querySelector('#pending [role="timer"]').textContent.split(' ')[0]) < left,
        first.left, { timeout: 5_000 });
      assert.equal(vlan_line(3), 'StaticVlanIds[5] {2,100,-1}');
      assert.deepEqual(await small_targets(page), [], 'the banner\'s buttons are large enough for a finger');
      await page.click('#pending summary');
      await shoot_top(page, 'pending-vlan');
      // Scrolled down on a wide screen, the banner is still in sight.
      await page.setViewportSize(VIEWPORTS.desktop);
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      assert.ok(await page.locator('#pending').evaluate((b) => b.getBoundingClientRect().top >= 0), 'the banner stays in sight');
      await page.screenshot({ path: path.join(screenshot_dir('apply'), 'pending-vlan-desktop-scrolled.png') });
      await page.setViewportSize(VIEWPORTS.phone);
    });

    await t.test('another page shows it too, and it is reached by keyboard', async () => {
      await page.goto(`${device.origin}/landing`);
      const again = await banner(page);
      assert.equal(again.title, first.title);
      assert.ok(again.left <= first.left);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
      await shoot_top(page, 'pending-landing');
      const keep = page.locator('#pending button', { hasText: 'Keep' });
      const focused = () => keep.evaluate((b) => b === document.activeElement);
      for (let i = 0; i < 10 && !(await focused()); i++) await page.keyboard.press('Tab');
      assert.equal(await focused(), true, 'Keep is reached with Tab');

      await page.keyboard.press('Enter');
      const got = await banner_result(page);
      assert.deepEqual([got.state, got.title, got.message], ['ok', 'VLAN change: kept', 'The change is kept.']);
      assert.equal(await page.locator('#pending').count(), 0);
      assert.deepEqual(await api(page, '/api/apply'), { pending: null });
      // The overview is read again; the VLAN stays.
      await page.waitForFunction(() => [...document.querySelectorAll('table.ports tbody tr')]
        .some((r) => r.cells[0].textContent === '3' && r.cells[1].textContent === '100'));
      assert.deepEqual(await vlans_of(page, 3), [100]);
      await shoot_top(page, 'kept');
    });

    await t.test('nothing waits any more: the next page shows no banner', async () => {
      await page.goto(`${device.origin}/config`);
      await page.waitForLoadState('networkidle');
      assert.equal(await page.locator('#pending').count(), 0);
      assert.equal(vlan_line(3), 'StaticVlanIds[5] {2,100,-1}');
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('Undo now puts the change back; another change meanwhile is told why it waits', { skip }, async (t) => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await set_vlan(page, 4, 200);
    await banner(page);

    await t.test('a second change gets the 409 message and changes nothing', async () => {
      await set_vlan(page, 6, 300);
      const got = await read_panel(page, 'form + .result');
      assert.equal(got.state, 'refused');
      assert.equal(got.title, 'VLAN: another change waits');
      assert.match(got.message,
        /^The VLAN change by alice waits for its confirmation for \d+ s more\. Keep or undo it before the next change\.$/);
      assert.equal(vlan_line(6), 'StaticVlanIds[8] {2,-1}');
      await banner(page);
      await shoot_top(page, 'second-change-refused');
    });

    await t.test('Undo now', async () => {
      await page.click('#pending button:has-text("Undo now")');
      const got = await banner_result(page);
      assert.deepEqual([got.state, got.title, got.message], ['ok', 'VLAN change: undone', 'The change was undone.']);
      assert.equal(await page.locator('#pending').count(), 0);
      assert.deepEqual(await api(page, '/api/apply'), { pending: null });
      assert.equal(vlan_line(4), 'StaticVlanIds[6] {2,-1}');
      // The page shows the state read again: port 6 is chosen, the table of port 4 is back.
      await page.selectOption('#port', '4');
      await page.waitForFunction(() => document.querySelector('[data-view="port-vlan"]').textContent === 'Port 4 now: no static VLAN');
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('unticked, the change is made as before: no time sent, no banner', { skip }, async () => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    const request = await set_vlan(page, 5, 50, { ticked: false });
    assert.equal(request.headers()['x-apply-timeout'], undefined);
    const got = await read_panel(page, 'form + .result');
    assert.deepEqual([got.state, got.message], ['ok', 'VLAN configured!']);
    assert.deepEqual(await api(page, '/api/apply'), { pending: null });
    await page.reload();
    await page.waitForLoadState('networkidle');
    assert.equal(await page.locator('#pending').count(), 0);
    assert.equal(vlan_line(5), 'StaticVlanIds[7] {2,50,-1}');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('when the time runs out the switch puts the change back and the page says so', { skip }, async () => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    // The form asks for 90 s; this change is given 8.
    await page.route('**/config/vlan_post', (r) => r.continue({ headers: { ...r.request().headers(), 'x-apply-timeout': '8' } }));
    await set_vlan(page, 7, 70);
    assert.ok((await banner(page)).left <= 8);
    assert.equal(vlan_line(7), 'StaticVlanIds[9] {2,70,-1}');
    const got = await banner_result(page);
    assert.deepEqual([got.state, got.title], ['warn', 'VLAN change: put back']);
    assert.match(got.message, /not kept in time/);
    assert.equal(vlan_line(7), 'StaticVlanIds[9] {2,-1}');
    await page.waitForFunction(() => document.querySelector('[data-view="port-vlan"]').textContent === 'Port 7 now: no static VLAN');
    assert.equal(await page.inputValue('#vlan'), '0', 'the field shows the device\'s value again');
    await shoot_top(page, 'put-back');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an address change whose answer is lost is kept once the switch answers again', { skip }, async () => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    // The change reaches the switch, but its answer does not reach the form: the page sends
    // the same request again past this route (inside the device's network, as the browser is)
    // and the form's own is cut. The first looks for the switch get no answer either.
    await page.route('**/config/dhcp_static_post', async (r) => {
      const request = r.request();
      if (request.headers()['x-relayed']) return r.fallback();
      const headers = { ...request.headers(), 'x-relayed': '1' };
      await page.evaluate(({ body, headers }) => fetch('/config/dhcp_static_post', { method: 'POST', body, headers }),
        { body: request.postData(), headers: { 'content-type': headers['content-type'], 'x-apply-timeout': headers['x-apply-timeout'], 'x-relayed': '1' } });
      return r.abort('connectionreset');
    });
    let looks = 0;
    await page.route('**/api/apply', (r) => (++looks <= 2 ? r.abort('addressunreachable') : r.fallback()));
    await page.goto(`${device.origin}/config/dhcp_static`);
    await page.waitForLoadState('networkidle');
    looks = 0;
    const confirmed = page.waitForRequest((r) => /^\/api\/apply\/\d+\/confirm$/.test(new URL(r.url()).pathname), { timeout: 30_000 });
    // The device starts with DHCP.
    await page.fill('#ipaddr', '10.0.0.9');
    await page.locator('form').nth(1).locator('button[type="submit"]').click();
    await page.waitForFunction(() => document.querySelector('.result')?.dataset.state === 'warn');
    assert.match((await read_panel(page)).message, /keeps trying to reach the switch/);
    await confirmed;
    assert.ok(looks >= 3, `${looks} looks for the switch`);
    await page.waitForFunction(() => /kept automatically/.test(document.querySelector('.result').innerText));
    assert.deepEqual(await api(page, '/api/apply'), { pending: null });
    assert.equal(await page.locator('#pending').count(), 0);
    assert.equal((await api(page, '/api/state')).eth1.mode, 'static');
    await shoot_top(page, 'address-kept');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the login\'s idle warning', { skip }, async (t) => {
  await t.test('a minute before the end: the warning, and its button keeps the login', async () => {
    const { context, page, errors } = await logged_in(browser, device, 'alice');
    try {
      const sent = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) sent.push(`${r.method()} ${new URL(r.url()).pathname}`); });
      // The login about to end; the button's post goes to the switch.
      await page.route('**/api/session', (r) => (r.request().method() === 'GET'
        ? r.fulfill({ json: { ...SESSION, idle_seconds_left: 30 } }) : r.fallback()));
      await page.goto(`${device.origin}/config`);
      const warning = page.locator('#idle');
      await warning.waitFor({ state: 'visible' });
      assert.match(await warning.locator('.banner-head').textContent(), /^Your login ends in (30|29|28) s unless you use it$/);
      assert.deepEqual(await small_targets(page), []);
      await shoot_top(page, 'idle-warning');

      const [post] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === '/api/session' && r.request().method() === 'POST'),
        warning.getByRole('button', { name: 'Stay logged in' }).click(),
      ]);
      assert.equal(post.status(), 200);
      assert.ok((await post.json()).idle_seconds_left > 60);
      await warning.waitFor({ state: 'hidden' });
      // The page's own reads are GETs, which keep no login; only the button posted.
      assert.deepEqual(sent.filter((s) => s.startsWith('POST')), ['POST /api/session']);
      assert.ok(sent.includes('GET /api/apply') && sent.includes('GET /api/session'), sent.join());
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  await t.test('at the end: the login has ended, the login page offered', async () => {
    const { context, page, errors } = await logged_in(browser, device, 'alice');
    try {
      let reads = 0;
      await page.route('**/api/session', (r) => {
        reads += 1;
        return r.fulfill(reads > 1 ? { status: 401, json: { error: 'login required' } }
          : { json: { ...SESSION, idle_seconds_left: 2 } });
      });
      await page.goto(`${device.origin}/landing`);
      await page.locator('#idle[data-state="ended"]').waitFor({ timeout: 15_000 });
      assert.equal(await page.locator('#idle .banner-head').textContent(), 'Your login has ended');
      assert.deepEqual(await page.locator('#idle a').evaluateAll((a) => a.map((e) => [e.getAttribute('href'), e.textContent])),
        [['/', 'Go to login']]);
      await shoot_top(page, 'idle-ended');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
