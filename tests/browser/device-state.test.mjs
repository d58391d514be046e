// The switch's state in the interface, on the simulated device: known daemon files are written
// into the device, and the pages must show exactly them; a change shows its effect, a change that
// did not happen is a failure, and refusals and wrong passwords are explained. Screenshots of the
// overview and of each configuration page at phone and desktop width.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { shoot, screenshot_dir, VIEWPORTS } from './lib/browser.mjs';
import { logged_in, on_device, read_panel, skip } from './lib/fixtures.mjs';

const PRIVILEGED = 'dev';
const ACCOUNTS = { alice: 'correct horse 1', [PRIVILEGED]: 'battery staple 2' };

let device;
let browser;
on_device(ACCOUNTS, (d, b) => { device = d; browser = b; });

// A file of the device's /etc as the running server sees it.
const etc = (name) => `/proc/${device.info.server_pid}/root/etc/${name}`;

// Port 3 (line 5) in VLAN 100, port 5 (line 7) in two VLANs, port 2 with AVB off, port 6's line
// missing; Milan's leave time; a static address.
const VBRM = `# vbrm
JOIN_TIME 200
LEAVE_TIME 5000
MVRP_ENABLE=1,1,0,1,1,1,1,1
MSRP_ENABLE=1,1,0,1,1,1,1,1
StaticVlanIds[2] {2,-1}
StaticVlanIds[3] {2,-1}
StaticVlanIds[4] {2,-1}
StaticVlanIds[5] {2,100,-1}
StaticVlanIds[6] {2,-1}
StaticVlanIds[7] {2,10,20,-1}
StaticVlanIds[9] {2,-1}
`;
const PQTM8 = `# pqtm8
CONF_PTP_PORT_ENABLED {1,1,0,1,1,1,1,1}
CONF_NEIGHBOR_PROPDELAY_THRESH 650
`;
const NETPLAN = `network:
 version: 2
 renderer: networkd
 ethernets:
  eth1:
   dhcp4: no
   addresses: [10.0.0.7/24]
`;

// Rows of the port table as shown: port, VLANs, gPTP, MVRP, MSRP.
const ROWS = [
  ['0', 'none', 'on', 'on', 'on'],
  ['1', 'none', 'on', 'on', 'on'],
  ['2', 'none', 'off', 'off', 'off'],
  ['3', '100', 'on', 'on', 'on'],
  ['4', 'none', 'on', 'on', 'on'],
  ['5', '10, 20', 'on', 'on', 'on'],
  ['6', '?', 'on', 'on', 'on'],
  ['7', 'none', 'on', 'on', 'on'],
];

function write_device_files() {
  writeFileSync(etc('vbrm.conf'), VBRM);
  writeFileSync(etc('pqtm8.conf'), PQTM8);
  writeFileSync(etc('netplan/01-eth1.yaml'), NETPLAN);
}

// Opens a page and waits until its state has been shown.
async function open(page, path) {
  await page.goto(`${device.origin}${path}`);
  await page.waitForSelector('[data-view]:not([hidden])');
}

const table = (page) => page.locator('table.ports tbody tr').evaluateAll((rows) =>
  rows.map((r) => [...r.cells].map((c) => c.textContent)));
const facts = (page, scope) => page.locator(`${scope} .facts`).first().evaluate((dl) =>
  Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
const shown = (page, view) => page.locator(`[data-view="${view}"]`).innerText();

async function settled(page) {
  await page.waitForFunction(() => ['ok', 'error', 'refused', 'info', 'warn'].includes(document.querySelector('.result')?.dataset.state),
    null, { timeout: 60_000 });
  return read_panel(page);
}

test('the overview and the configuration pages show the device\'s files', { skip }, async (t) => {
  write_device_files();
  const shots = screenshot_dir('state');
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await t.test('overview: interfaces, the last hour, address, versions, system bars and the port table', async () => {
      await page.waitForSelector('[data-view="overview"]:not([hidden]) table.ports');
      // The device's port, cabled to a namespace of its own, and sampled every 5 s.
      const port = await page.locator('table.interfaces tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
      assert.deepEqual(port.map((r) => r.slice(0, 2)), [['eth1', '10 Gbit/s']]);
      assert.equal(await page.locator('tr[data-interface="eth1"] .light').getAttribute('class'), 'light up');
      await page.waitForSelector('[data-chart="traffic"] path.line', { state: 'attached', timeout: 15_000 });
      assert.equal(await page.locator('[data-chart="traffic"] .chart-title').textContent(), 'Traffic of eth1');
      assert.equal(await page.locator('#latest-values tbody th').first().textContent(), 'Processor');
      const status = await facts(page, '[data-part="status"]');
      assert.equal(status.eth1, 'Static');
      assert.equal(status.Address, '10.0.0.7');
      assert.match(status['Web server'], /^\d+\.\d+\.\d+/);
      assert.match(status.Uptime, /\d+ (s|min)$/);
      assert.deepEqual(await table(page), ROWS);
      const wide = await facts(page, '[data-part="ports"]');
      assert.deepEqual(wide, { 'MRP leave time': '5000', Milan: 'yes', 'gPTP threshold': '650 ns' });
      const bars = await page.locator('[data-view="overview"] [role="meter"]').evaluateAll((m) => m.map((e) => e.getAttribute('aria-label')));
      assert.ok(bars.includes('RAM'), bars.join());
      assert.ok(bars.some((b) => /^cpu/.test(b)), bars.join());
      assert.ok(bars.some((b) => /^\/ /.test(b)), bars.join());
      await shoot(page, shots, 'overview');
    });

    await t.test('VLAN page follows the chosen port', async () => {
      await open(page, '/config/vlan');
      for (const [port, text, field] of [['3', 'Port 3 now: VLAN 100', '100'], ['4', 'Port 4 now: no static VLAN', '0'],
        ['5', 'Port 5 now: VLANs 10, 20', ''], ['6', 'Port 6 now: unknown', '']]) {
        await page.selectOption('#port', port);
        assert.equal(await shown(page, 'port-vlan'), text);
        assert.equal(await page.inputValue('#vlan'), field, `field for port ${port}`);
      }
      // The field refuses what the server's range leaves out, in the server's numbers.
      for (const [value, message] of [['2', 'VLAN 1 and 2 are reserved. Enter 3 to 4094, or 0.'],
        ['4095', 'The highest VLAN id is 4094. Enter 3 to 4094, or 0.']]) {
        await page.fill('#vlan', value);
        assert.equal(await page.locator('#vlan').evaluate((e) => e.validationMessage), message);
      }
      await page.selectOption('#port', '3');
      await shoot(page, shots, 'vlan');
    });

    await t.test('Milan page: the running mode preselected', async () => {
      await open(page, '/config/avnu_milan');
      assert.equal(await shown(page, 'milan'), 'Now: Avnu Milan (MRP leave time 5000)');
      assert.equal(await page.isChecked('input[value="MILAN"]'), true);
      await shoot(page, shots, 'milan');
    });

    await t.test('address page: the static address prefilled', async () => {
      await open(page, '/config/dhcp_static');
      assert.equal(await shown(page, 'eth1'), 'eth1 now: static address 10.0.0.7/24');
      assert.equal(await page.inputValue('#ipaddr'), '10.0.0.7');
      assert.equal(await page.getAttribute('#ipaddr', 'placeholder'), null);
      await shoot(page, shots, 'address');
    });

    await t.test('SFP page: the register is read only on request', async () => {
      const asked = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/state/sfp') asked.push(r.url()); });
      await page.goto(`${device.origin}/config/sfp_speed`);
      await page.waitForSelector('[data-sfp]:not([hidden])');
      assert.deepEqual(asked, [], 'nothing read on load');
      await page.click('[data-sfp-read]');
      // No SMI controller answers on this device: the code is not recognised.
      await page.waitForFunction(() => /^Current speed: /.test(document.querySelector('[data-sfp-speed]').textContent));
      assert.equal(asked.length, 1);
      await shoot(page, shots, 'sfp');
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('ports page: the table, and the AVB field follows the chosen port', { skip }, async () => {
  write_device_files();
  const { context, page, errors } = await logged_in(browser, device, PRIVILEGED);
  try {
    await open(page, '/settings/ports');
    assert.deepEqual(await table(page), ROWS);
    assert.equal(await page.inputValue('#avbenable'), '1');
    await page.selectOption('#port', '2');
    assert.equal(await page.inputValue('#avbenable'), '0');
    assert.equal(await page.locator('table.ports tr.selected th').textContent(), '2');
    // Nothing missing from the state shows up as a word of its own.
    assert.doesNotMatch(await page.locator('[data-view="ports"]').innerText(), /\b(null|undefined)\b/);
    await shoot(page, screenshot_dir('state'), 'ports');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a change shows its effect; a change that did not happen is a failure', { skip }, async (t) => {
  write_device_files();
  const shots = screenshot_dir('state');
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await t.test('VLAN of port 4 set: the shown setting changes', async () => {
      await open(page, '/config/vlan');
      await page.selectOption('#port', '4');
      assert.equal(await shown(page, 'port-vlan'), 'Port 4 now: no static VLAN');
      await page.fill('#vlan', '200');
      // Kept at once: later changes of this file must not wait for it.
      await page.uncheck('[data-apply-guard]');
      await page.click('button[type="submit"]');
      const got = await settled(page);
      assert.deepEqual([got.state, got.title, got.message], ['ok', 'VLAN: done', 'VLAN configured!']);
      await page.waitForFunction(() => document.querySelector('[data-view="port-vlan"]').textContent === 'Port 4 now: VLAN 200');
      assert.match(readFileSync(etc('vbrm.conf'), 'utf8'), /^StaticVlanIds\[6\] \{2,200,-1\}$/m);
      await shoot(page, shots, 'vlan-changed');
    });

    await t.test('VLAN of a port without its line: failure', async () => {
      await open(page, '/config/vlan');
      await page.selectOption('#port', '6');
      await page.fill('#vlan', '300');
      await page.click('button[type="submit"]');
      const got = await settled(page);
      assert.deepEqual([got.state, got.title], ['error', 'VLAN: failed']);
      assert.match(got.message, /^VLAN not configured: /);
      await shoot(page, shots, 'vlan-failed');
    });

    await t.test('a file removed: the page says the settings are unavailable, the action fails', async () => {
      unlinkSync(etc('vbrm.conf'));
      await open(page, '/config/avnu_milan');
      assert.equal(await shown(page, 'milan'), 'Now: unknown');
      await page.check('input[value="AVB"]');
      await page.click('button[type="submit"]');
      const got = await settled(page);
      assert.deepEqual([got.state, got.title], ['error', 'Milan mode: failed']);
      assert.match(got.message, /No such file or directory/);
    });
    assert.deepEqual(errors, []);
  } finally {
    write_device_files();
    await context.close();
  }
});

test('an ordinary account is told that a page is for the developer account', { skip }, async (t) => {
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await t.test('the redirect page', async () => {
      await page.goto(`${device.origin}/settings/ports`);
      await page.waitForFunction(() => document.querySelector('h1').textContent === 'Developer account needed');
      assert.match(await page.textContent('#refusal-text'), /developer account "dev"\. You are logged in as "alice"/);
      assert.deepEqual(await page.locator('#refusal-links a').evaluateAll((a) => a.map((e) => e.getAttribute('href'))),
        ['/landing', '/logout']);
      await shoot(page, screenshot_dir('state'), 'developer-only-page');
    });

    await t.test('a refused action in a result panel', async () => {
      // The settings page itself is public as a file; its MAC check is refused for alice.
      await page.goto(`${device.origin}/web/templates/settings.html`);
      await page.click('main a[href="/settings/checkmac"]');
      const got = await settled(page);
      assert.deepEqual([got.state, got.title], ['refused', 'MAC check: refused']);
      assert.match(got.message, /only for the developer account/);
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Last: a failed login ends the login in force for everybody.
test('a wrong password is explained on the login page', { skip }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  const page = await context.newPage();
  try {
    await page.goto(`${device.origin}/`);
    await page.fill('#username', 'alice');
    await page.fill('#password', 'wrong');
    await page.click('form[action="/login"] button[type="submit"]');
    await page.waitForSelector('#login-message:not([hidden])');
    assert.equal(await page.textContent('#login-message'), 'Wrong user name or password');
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(new URL(page.url()).pathname, '/');
    await shoot(page, screenshot_dir('state'), 'login-wrong-password');
  } finally {
    await context.close();
  }
});
