// The actions on the simulated device, clicked in the interface: each answer of the real
// server appears in the page's result panel, and without script the server's own page appears.
import { test } from 'node:test';
import { existsSync } from 'node:fs';
import assert from 'node:assert/strict';
import { shoot, screenshot_dir } from './lib/browser.mjs';
import { logged_in, on_device, read_panel, skip } from './lib/fixtures.mjs';
import { respond_refer } from './lib/answers.mjs';

const PRIVILEGED = 'dev';
const HOST_FW_SETENV = ['/usr/sbin', '/usr/bin', '/sbin', '/bin'].some((d) => existsSync(`${d}/fw_setenv`));
const ACCOUNTS = { alice: 'correct horse 1', [PRIVILEGED]: 'battery staple 2' };

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; });

// The panel once the action has been answered (state, title, texts, links).
async function answer_of(page, states = ['ok', 'error', 'refused', 'warn', 'info']) {
  await page.waitForFunction((states) => states.includes(document.querySelector('.result')?.dataset.state),
    states, { timeout: 60_000 });
  const got = await read_panel(page);
  return { ...got, links: got.links.map((l) => [l.href, l.download]) };
}

// Every action's route is in the build: a 404 from one is a fault, never a reason to skip.
function built(t, got) {
  assert.doesNotMatch(got.title, /failed \(404\)$/, 'the route is missing from this build');
  return true;
}

const shots = () => screenshot_dir('device-actions');
const log_since = (mark) => device.fake_log().slice(mark);

test('ordinary account: configuration, diagnostics and uploads answer in the page', { skip }, async (t) => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await t.test('VLAN configured', async (t) => {
      await page.goto(`${device.origin}/config/vlan`);
      await page.selectOption('#port', '3');
      await page.fill('#vlan', '100');
      // Kept at once: later changes must not wait for it.
      await page.uncheck('[data-apply-guard]');
      const mark = device.fake_log().length;
      await page.click('button[type="submit"]');
      const got = await answer_of(page);
      if (!built(t, got)) return;
      assert.deepEqual([got.state, got.message, got.links], ['ok', 'VLAN configured!', [['/config', false]]]);
      assert.match(log_since(mark), /^systemctl restart vbrm pqtm8 rstpd$/m);
      assert.equal(new URL(page.url()).pathname, '/config/vlan');
      await shoot(page, shots(), 'vlan-configured');
    });

    await t.test('a form the device refuses: plain-text 500 shown as an error', async (t) => {
      await page.goto(`${device.origin}/config/vlan`);
      // Past the browser's own checks, as an old page or another client would send it.
      await page.evaluate(() => { document.querySelector('form').noValidate = true; });
      await page.fill('#vlan', '4095');
      await page.click('button[type="submit"]');
      const got = await answer_of(page);
      if (!built(t, got)) return;
      assert.deepEqual([got.state, got.title, got.message],
        ['error', 'VLAN: failed (500)', 'VLAN ID outside of expected range. Please enter a value between 3 and 4094.']);
      await shoot(page, shots(), 'vlan-refused-form');
    });

    await t.test('monitor, uptime and version in a monospace block', async (t) => {
      for (const [href, pattern] of [['/debug/monitor', /^System Monitoring: \n=> disks:\n[^]*\n=> Services:\n/],
        ['/debug/uptime', /^up /], ['/version', /\nWebserver Version: 1\.0\.8$/]]) {
        await page.goto(`${device.origin}/debug`);
        await page.click(`main a[href="${href}"]`);
        const got = await answer_of(page);
        if (!built(t, got)) return;
        assert.equal(got.state, 'ok', href);
        assert.match(got.output, pattern);
        await shoot(page, shots(), href.replaceAll('/', '_'));
      }
    });

    await t.test('full collection: waits, then offers the archive', async (t) => {
      await page.goto(`${device.origin}/debug`);
      await page.click('main a[href="/debug/full"]');
      const got = await answer_of(page);
      if (!built(t, got)) return;
      assert.equal(got.state, 'ok');
      // The Back button of the answer leads to this page: not offered.
      assert.equal(got.links.length, 1);
      const [archive] = got.links;
      assert.match(archive[0], /^\/web\/public\/.*_logs\.tar\.gz$/);
      assert.equal(archive[1], true, 'a download');
      // Fetched by the browser, inside the device's network: the archive is there for this session.
      const download = await page.evaluate(async (href) => {
        const r = await fetch(href);
        return [r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength];
      }, archive[0]);
      assert.equal(download[0], 200);
      assert.equal(download[1], 'application/gzip');
      assert.ok(download[2] > 0);
      await shoot(page, shots(), 'debug-full');
    });

    await t.test('register dump shown as text', async (t) => {
      await page.goto(`${device.origin}/debug`);
      await page.click('main a[href="/debug/reg.txt"]');
      const got = await answer_of(page);
      if (!built(t, got)) return;
      assert.equal(got.state, 'ok');
      assert.equal(got.links.length, 1, 'save as file');
    });

    await t.test('a log the device does not have: its error answer shown as an error', async (t) => {
      await page.goto(`${device.origin}/debug`);
      assert.notEqual(await page.evaluate(() => fetch('/debug/reg.txt').then((r) => r.status)), 404,
        'the route is missing from this build');
      // The daemon has written no debug log on this device, so there is nothing to serve.
      await page.click('main a[href="/debug/avb_log.txt"]');
      const got = await answer_of(page);
      assert.deepEqual([got.state, got.title, got.message], ['error', 'AVB daemon log: failed (404)', 'The device has no such log to show.']);
      await shoot(page, shots(), 'daemon-log-missing');
    });

    await t.test('an upload the device refuses', async (t) => {
      await page.goto(`${device.origin}/update/webserver`);
      await page.locator('input[type="file"]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
      await page.click('button[type="submit"]');
      const got = await answer_of(page);
      if (!built(t, got)) return;
      assert.deepEqual([got.state, got.title], ['error', 'Web-server update: failed']);
      assert.match(got.message, /^Invalid File\.$/);
      await shoot(page, shots(), 'upload-invalid');
    });

    await t.test('reboot: the device is restarting and the page watches for it', async (t) => {
      await page.goto(`${device.origin}/debug`);
      page.once('dialog', (d) => d.accept());
      const mark = device.fake_log().length;
      const probe = page.waitForRequest((r) => /\/\?restart=\d+$/.test(r.url()), { timeout: 30_000 });
      probe.catch(() => {});  // not awaited when the route is missing
      await page.click('main a[href="/reboot"]');
      const got = await answer_of(page, ['restarting', 'error', 'refused']);
      if (!built(t, got)) return;
      assert.equal(got.state, 'restarting');
      await probe;
      assert.match(log_since(mark), /^reboot$/m);
      await shoot(page, shots(), 'reboot');
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('privileged tools and the address mode', { skip }, async (t) => {
  const { context, page, errors } = await logged_in(browser, device, PRIVILEGED);
  try {
    for (const [href, kind] of [['/settings/environment', 'output'], ['/settings/checkmac', 'output'],
      ['/settings/bootloader_activated', 'message']]) {
      await t.test(href, async (t) => {
        const from = href.startsWith('/settings/bootloader') ? '/settings/bootloader' : '/settings';
        await page.goto(`${device.origin}${from}`);
        const [response] = await Promise.all([
          page.waitForResponse((r) => new URL(r.url()).pathname === href), page.click(`main a[href="${href}"]`)]);
        const got = await answer_of(page);
        if (!built(t, got)) return;
        // A Back link to the page already shown is left out.
        assert.deepEqual(got.links, from === '/settings' ? [] : [['/settings', false]]);
        if (kind === 'message') {
          // The confirmation comes only when fw_setenv did its work; this device has it only
          // where the host has it (as a fake), else its script's error is the answer.
          assert.deepEqual([got.state, got.message], HOST_FW_SETENV
            ? ['ok', 'Bootloader will be available via netconsole on next boot']
            : ['error', 'togglencflag: fw_setenv is not installed; the boot environment was not changed.']);
        } else {
          // The scripts read the board (fw_printenv, the EEPROM): on this host they may fail, and
          // then their error is shown as a failure, never as output.
          const outcome = response.headers()['x-outcome'];
          assert.ok(['success', 'failure'].includes(outcome), `${href} says its outcome`);
          if (outcome === 'success') {
            assert.equal(got.state, 'ok');
            assert.equal(typeof got.output, 'string');
          } else {
            assert.deepEqual([got.state, got.output], ['error', null]);
            assert.match(got.message, /^(readenv|checkmac): /);
          }
        }
        await shoot(page, shots(), href.replaceAll('/', '_'));
      });
    }

    await t.test('static address: the new address as a link, kept once the switch answers here', async (t) => {
      await page.goto(`${device.origin}/config/dhcp_static`);
      await page.fill('#ipaddr', '10.0.0.5');
      await page.locator('form').nth(1).locator('button[type="submit"]').click();
      const got = await answer_of(page);
      if (!built(t, got)) return;
      assert.equal(got.state, 'ok');
      assert.equal(got.message.split('\n')[0], 'Switched eth1 to static!');
      assert.deepEqual(got.links, [['http://10.0.0.5/', false], ['/config', false]]);
      // The simulated device keeps answering here: the page keeps the change by itself.
      await page.waitForFunction(() => /kept automatically/.test(document.querySelector('.result').innerText), null, { timeout: 30_000 });
      assert.equal(await page.evaluate(async () => (await (await fetch('/api/apply')).json()).pending), null);
      assert.equal(await page.locator('#pending').count(), 0);
      await shoot(page, shots(), 'address-static');
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a session ended elsewhere: the action is refused and leads to the login', { skip }, async (t) => {
  const first = await logged_in(browser, device, 'alice');
  const second = await logged_in(browser, device, 'alice');  // the newer login ends the first one
  try {
    await first.page.goto(`${device.origin}/web/templates/usersfpspeed.html`);
    await first.page.check('input[value="1G"]');
    await first.page.click('button[type="submit"]');
    const got = await answer_of(first.page);
    if (!built(t, got)) return;
    assert.deepEqual([got.state, got.title, got.links], ['refused', 'SFP speed: refused', [['/', false]]]);
    assert.match(got.message, /session has ended/);
    await shoot(first.page, shots(), 'refused');
  } finally {
    await first.context.close();
    await second.context.close();
  }
});

test('without script the server page appears', { skip }, async (t) => {
  const { context, page } = await logged_in(browser, device, 'alice', { javaScriptEnabled: false });
  try {
    await page.goto(`${device.origin}/config/vlan`);
    await page.selectOption('#port', '2');
    await page.fill('#vlan', '0');
    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/config/vlan_post'),
      page.click('button[type="submit"]'),
    ]);
    assert.notEqual(response.status(), 404, 'the route is missing from this build');
    await page.waitForLoadState('load');
    assert.equal(new URL(page.url()).pathname, '/config/vlan_post');
    assert.equal(await response.text(), respond_refer('VLAN configured!', '/config'));
    assert.equal(await page.locator('input[type="button"][value="Back"]').count(), 1);
  } finally {
    await context.close();
  }
});
