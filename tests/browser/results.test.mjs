// Every action answered inside the page: the device's exact answers are fed to the browser
// (Playwright routes the action paths; the loopback stand serves the templates), and the
// result panel must tell success, refusal and failure apart, show outputs, links and waits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launch, shoot, screenshot_dir, VIEWPORTS } from './lib/browser.mjs';
import { start_stand, TEMPLATE_DIR } from './lib/stand.mjs';
import { respond, respond_refer, page as html, plain, told, SESSION } from './lib/answers.mjs';
import { PAGE_ROUTES } from './lib/expected.mjs';
import { read_panel } from './lib/fixtures.mjs';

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

const template = (name) => readFileSync(path.join(TEMPLATE_DIR, name), 'utf8');
// The path a template is served under (the privileged account's, for pages only it sees).
const route_of = (name) => (name === 'login.html' ? '/' : PAGE_ROUTES.find((r) => r[2] === name || r[1] === name)[0]);

// A page of the stand whose action `route` is answered by `answer` (a fulfil object, 'abort',
// or a function of the request). Every request to it is recorded.
async function open(name, route, answer, options = {}) {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone, ...options });
  // The page at the path the device serves it under, so that links to it are recognised.
  await context.route((url) => url.pathname === route_of(name),
    (r) => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: template(name) }));
  const sent = [];
  await context.route((url) => url.pathname === route, async (r) => {
    const request = r.request();
    sent.push({ method: request.method(), type: request.headers()['content-type'] ?? '', body: request.postDataBuffer() });
    const a = typeof answer === 'function' ? await answer(request) : answer;
    if (a === 'abort') await r.abort('connectionreset');
    else await r.fulfill(a);
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${stand.origin}${route_of(name)}`);
  return { context, page, sent, errors };
}

// Fields of a multipart body as the server would read them.
async function fields(sent) {
  const form = await new Request('http://device/', { method: 'POST', headers: { 'content-type': sent.type }, body: sent.body })
    .formData();
  return [...form.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : `file:${v.name}`]).sort();
}

// The panel once its action has been answered.
async function settled(page) {
  await page.waitForFunction(() => {
    const p = document.querySelector('.result');
    return p && !['busy', 'restarting'].includes(p.dataset.state);
  }, null, { timeout: 30_000 });
  return panel(page);
}

const panel = read_panel;

const submit = (form = 0) => async (p) => p.locator('form').nth(form).locator('button[type="submit"]').click();
const click = (href, options) => async (p) => p.click(`main a[href="${href}"]`, options);
const vlan = async (p) => { await p.selectOption('#port', '3'); await p.fill('#vlan', '100'); await submit()(p); };
const static_address = async (p) => { await p.fill('#ipaddr', '192.168.1.10'); await submit(1)(p); };
const upload = (name) => async (p) => {
  await p.locator('input[type="file"]').first().setInputFiles({ name, mimeType: 'application/octet-stream', buffer: Buffer.from('pkg') });
  await submit()(p);
};

const with_fields = (answer, headers) => ({ ...answer, headers: { ...answer.headers, ...headers } });

const back = (href, text) => ({ href, text, download: false });
const to_login = back('/', 'Go to login');
const ARCHIVE = '/web/public/Tue_Dec_15_10:00:00_UTC_2026_logs.tar.gz';
const MONITOR = 'System Monitoring: <br>=> disks:<br>Disk("/dev/mmcblk0p1")[FS: [\'e\', \'x\', \'t\', \'4\']][Type: SSD]' +
  '[removable: no] mounted on "/": 512/960 B<br>=> RAM usage:<br>total memory: 1000 bytes<br>used memory : 400 bytes<br>' +
  '=> CPU usage:<br>cpu0: 12.5%<br>=> Services:<br>● switch<br>    State: running<br>';

// Two recorded changes: the newer one only the developer may revert.
const HISTORY = {
  entries: [
    { id: 8, time: '2026-01-05T10:00:00Z', user: 'dev', action: 'ports', needs_privileged: true,
      changes: [{ file: '/etc/pqtm8.conf', before: 'CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}', after: 'CONF_PTP_PORT_ENABLED {1,1,0,1,1,1,1,1}' }] },
    { id: 7, time: '2026-01-05T09:00:00Z', user: 'alice', action: 'vlan', needs_privileged: false,
      changes: [{ file: '/etc/vbrm.conf', before: 'StaticVlanIds[5] {2,-1}', after: 'StaticVlanIds[5] {2,100,-1}' }] },
  ],
  problem: null,
};
const WITH_HISTORY = { api: { '/api/history': { status: 200, body: HISTORY } } };
const revert = async (p) => p.locator('#entries .entry[data-id="7"] button[type="submit"]').click();

// [name, page, action path, act, answer, expected panel]. `api` changes what the read-only
// routes answer for the case; `bars` are the labels of the bars drawn in the panel.
const ENDED = { api: { '/api/session': { status: 401, body: { error: 'login required' } } } };
const CASES = [
  ['VLAN configured', 'uservlan.html', '/config/vlan_post', vlan, told('success', respond_refer('VLAN configured!', '/config')),
    { state: 'ok', title: 'VLAN: done', message: 'VLAN configured!', links: [back('/config', 'Back to Configuration')],
      fields: [['ports', '3'], ['vlanadd', '100']] }],
  // Without the field the page cannot know, and says neither done nor failed.
  ['VLAN answer that does not say', 'uservlan.html', '/config/vlan_post', vlan, html(respond_refer('VLAN configured!', '/config')),
    { state: 'info', title: 'VLAN: answer', message: 'VLAN configured!' }],
  ['VLAN refused, session ended', 'uservlan.html', '/config/vlan_post', vlan, told('refused', respond('Login required!')),
    { state: 'refused', title: 'VLAN: refused', message: /session has ended/, links: [to_login], ...ENDED }],
  ['VLAN form error', 'uservlan.html', '/config/vlan_post', vlan,
    plain(500, 'VLAN ID outside of expected range. Please enter a value between 3 and 4094.'),
    { state: 'error', title: 'VLAN: failed (500)', message: 'VLAN ID outside of expected range. Please enter a value between 3 and 4094.', links: [] }],
  ['VLAN failure page', 'uservlan.html', '/config/vlan_post', vlan, told('failure', respond('Something went wrong while configuring VLAN.')),
    { state: 'error', title: 'VLAN: failed', message: 'Something went wrong while configuring VLAN.', links: [] }],
  // A failure whose words are new to the page is still a failure.
  ['VLAN not changed', 'uservlan.html', '/config/vlan_post', vlan,
    told('failure', respond_refer('VLAN not changed: /etc/vbrm.conf has no line for port 3.', '/config')),
    { state: 'error', title: 'VLAN: failed', links: [back('/config', 'Back to Configuration')] }],
  ['Milan mode echoed as text', 'useravnumilan.html', '/config/avnu_milan_post',
    async (p) => { await p.check('input[value="MILAN"]'); await submit()(p); },
    told('success', respond_refer('Switched to &lt;img src=x onerror=&quot;alert(1)&quot;&gt;!', '/config')),
    { state: 'ok', message: 'Switched to <img src=x onerror="alert(1)">!', links: [back('/config', 'Back to Configuration')],
      fields: [['mode', 'MILAN']] }],
  ['Milan failure', 'useravnumilan.html', '/config/avnu_milan_post',
    async (p) => { await p.check('input[value="AVB"]'); await submit()(p); },
    told('failure', respond('Something went wrong during configuration.')), { state: 'error', title: 'Milan mode: failed', links: [] }],
  // The device read the speed back before it said so: the page shows it without reading again.
  ['SFP speed', 'usersfpspeed.html', '/config/sfp_speed_post',
    async (p) => { await p.check('input[value="2.5G"]'); await submit()(p); },
    told('success', respond_refer('Set speed of SFP port to 2.5G', '/config')),
    { state: 'ok', message: 'Set speed of SFP port to 2.5G', links: [back('/config', 'Back to Configuration')],
      shown: ['[data-sfp-speed]', 'Current speed: 2.5 Gbit/s'] }],
  ['static address', 'userdhcpstatic.html', '/config/dhcp_static_post', static_address,
    told('success', respond_refer('Switched eth1 to static!', '/config')),
    { state: 'ok', links: [back('http://192.168.1.10/', 'Open 192.168.1.10'), back('/config', 'Back to Configuration')],
      fields: [['ipaddr', '192.168.1.10'], ['mode', 'static']] }],
  ['static address, connection lost', 'userdhcpstatic.html', '/config/dhcp_static_post', static_address, 'abort',
    { state: 'warn', links: [back('http://192.168.1.10/', 'Open 192.168.1.10')] }],
  ['DHCP', 'userdhcpstatic.html', '/config/dhcp_static_post', submit(0), told('success', respond_refer('Switched eth1 to dhcp!', '/config')),
    { state: 'ok', links: [back('/config', 'Back to Configuration')], fields: [['ipaddr', '0.0.0.0'], ['mode', 'dhcp']] }],
  // The Back button of the answer leads to the page already shown: no link.
  ['ports', 'ports.html', '/settings/portconf', submit(), told('success', respond_refer('Ports configured!', '/settings/ports')),
    { state: 'ok', title: 'Ports: done', message: 'Ports configured!', links: [] }],
  ['ports failure', 'ports.html', '/settings/portconf', submit(), told('failure', respond('Something went wrong while configuring the ports.')),
    { state: 'error', links: [] }],
  ['monitor report', 'userdebug.html', '/debug/monitor', click('/debug/monitor'), told('success', respond_refer(MONITOR, '/debug')),
    { state: 'ok', title: 'System monitor: done', links: [], bars: ['cpu0', 'cpu1', 'RAM', '/ (/dev/mmcblk0p1)'],
      output: 'System Monitoring: \n=> disks:\nDisk("/dev/mmcblk0p1")[FS: [\'e\', \'x\', \'t\', \'4\']][Type: SSD][removable: no] ' +
        'mounted on "/": 512/960 B\n=> RAM usage:\ntotal memory: 1000 bytes\nused memory : 400 bytes\n=> CPU usage:\n' +
        'cpu0: 12.5%\n=> Services:\n● switch\n    State: running' }],
  ['monitor report, state unavailable', 'userdebug.html', '/debug/monitor', click('/debug/monitor'), told('success', respond_refer(MONITOR, '/debug')),
    { state: 'ok', bars: [], output: /^System Monitoring: \n/, api: { '/api/state': { status: 500, body: {} } } }],
  ['monitor, command cannot start', 'userdebug.html', '/debug/monitor', click('/debug/monitor'), plain(500, 'IO error.'),
    { state: 'error', title: 'System monitor: failed (500)', message: 'IO error.', links: [] }],
  ['route missing', 'userdebug.html', '/debug/uptime', click('/debug/uptime'), { status: 404, body: '' },
    { state: 'error', title: 'Uptime: failed (404)', links: [] }],
  ['uptime', 'userdebug.html', '/debug/uptime', click('/debug/uptime'), told('success', respond_refer('up 2 hours, 3 minutes\n', '/debug')),
    { state: 'ok', output: 'up 2 hours, 3 minutes' }],
  // A Back target or a link of the message that the browser would follow off this device is
  // not offered, however it is spelled; one on this device is.
  ['target on this device', 'userdebug.html', '/debug/uptime', click('/debug/uptime'),
    told('success', respond_refer(`up 2 hours<br><a href='/landing' download>Download Logs</a>`, '/landing')),
    { state: 'ok', links: [{ href: '/landing', text: 'Download Logs', download: true }, back('/landing', 'Back to Overview')] }],
  ...['//elsewhere.test/', '/\\elsewhere.test/', '\\\\elsewhere.test/', '/\t/elsewhere.test/', ' //elsewhere.test/',
    ' /landing', 'https:elsewhere.test', 'http://elsewhere.test/landing', 'javascript:alert(1)']
    .map((target) => [`target elsewhere: ${JSON.stringify(target)}`, 'userdebug.html', '/debug/uptime', click('/debug/uptime'),
      told('success', respond_refer(`up 2 hours<br><a href='${target}' download>Download Logs</a>`, target)),
      { state: 'ok', links: [] }]),
  ['version', 'userdebug.html', '/version', click('/version'),
    told('success', respond_refer('armada_util 2.1<br>#1 SMP PREEMPT<br>\nWebserver Version: 1.0.8', '/landing')),
    { state: 'ok', output: 'armada_util 2.1\n#1 SMP PREEMPT\nWebserver Version: 1.0.8', links: [back('/landing', 'Back to Overview')] }],
  ['register dump', 'userdebug.html', '/debug/reg.txt', click('/debug/reg.txt'),
    told('success', 'port 0: 0x1234\nport 1: 0x0000\n', 200, 'text/plain; charset=utf-8'),
    { state: 'ok', output: 'port 0: 0x1234\nport 1: 0x0000', save: 'reg.txt' }],
  ['daemon log refused', 'userdebug.html', '/debug/avb_log.txt', click('/debug/avb_log.txt'),
    told('refused', template('redirlog.html'), 200, 'text/html; charset=utf-8'),
    { state: 'refused', links: [to_login], ...ENDED }],
  ['full collection refused', 'userdebug.html', '/debug/full', click('/debug/full'), told('refused', respond('Login required!')),
    { state: 'refused', title: 'Debug archive: refused', links: [to_login], ...ENDED }],
  ['boot environment', 'settings.html', '/settings/environment', click('/settings/environment'),
    told('success', respond_refer('bootcmd=run distro_bootcmd bootdelay=3<br>ethaddr=00:11:22:33:44:55<br>', '/settings')),
    { state: 'ok', title: 'Environment: done', output: 'bootcmd=run distro_bootcmd bootdelay=3\nethaddr=00:11:22:33:44:55', links: [] }],
  // Logged in, but not as the developer: the refusal is about the account.
  ['MAC check refused', 'settings.html', '/settings/checkmac', click('/settings/checkmac'), told('refused', respond('Wrong User!')),
    { state: 'refused', title: 'MAC check: refused', message: /only for the developer account "dev"\. You are logged in as "alice"/,
      links: [back('/logout', 'Log in as dev')] }],
  // The answer's Back button leads to the history itself: no link.
  ['change reverted', 'history.html', '/config/revert', revert,
    told('success', respond_refer('VLAN reverted!', '/config/history')),
    { state: 'ok', title: 'Revert: done', message: 'VLAN reverted!', links: [], fields: [['id', '7']], ...WITH_HISTORY }],
  ['change not reverted', 'history.html', '/config/revert', revert,
    told('failure', respond_refer('VLAN not reverted: /etc/vbrm.conf has changed since. Nothing was changed.', '/config/history')),
    { state: 'error', title: 'Revert: failed', message: 'VLAN not reverted: /etc/vbrm.conf has changed since. Nothing was changed.',
      links: [], ...WITH_HISTORY }],
  ['netconsole', 'bootloader.html', '/settings/bootloader_activated', click('/settings/bootloader_activated'),
    told('success', respond_refer('Bootloader will be available via netconsole on next boot', '/settings')),
    { state: 'ok', message: 'Bootloader will be available via netconsole on next boot', links: [back('/settings', 'Back to Settings')] }],
  ['update installed', 'useravbupdate.html', '/update/avb/avbupdate', upload('kt9avb-armada_arm64.deb.gpg'),
    told('success', respond_refer('Update successful!', '/landing')),
    { state: 'ok', title: 'AVB update: done', message: 'Update successful!', links: [back('/landing', 'Back to Overview')],
      fields: [['file', 'file:kt9avb-armada_arm64.deb.gpg']] }],
  ['update not decrypted', 'useravbupdate.html', '/update/avb/avbupdate', upload('kt9avb-armada_arm64.deb.gpg'),
    told('failure', respond_refer('Decryption failed!\n-rw-r--r-- 1 root root 3 Dec 15 10:00 /tmp/kt9avb-armada_arm64.deb.gpg\n', '/landing')),
    { state: 'error', message: 'Decryption failed!\n-rw-r--r-- 1 root root 3 Dec 15 10:00 /tmp/kt9avb-armada_arm64.deb.gpg' }],
  ['update of an unknown file', 'userwebserverupdate.html', '/update/webserver/webserverupdate', upload('notes.txt'),
    told('failure', respond_refer('Invalid File.', '/landing')), { state: 'error', links: [back('/landing', 'Back to Overview')] }],
  ['upload too large', 'update.html', '/upload', upload('big.bin'), plain(413, 'Request body too large'),
    { state: 'error', title: 'Store file: failed (413)', message: 'Request body too large' }],
  ['file stored', 'settings.html', '/upload', upload('notes.txt'), told('success', respond_refer('Upload successful', '/landing')),
    { state: 'ok', message: 'Upload successful' }],
  // The privileged user's package is only stored; the device says whether its signature holds.
  ...[['valid', 'Signature: valid (signed with the package key).'],
    ['invalid', 'Signature: not valid. This package would not be installed.']].map(([signature, note]) =>
    [`package stored, signature ${signature}`, 'settings.html', '/upload', upload('kt9avb-armada_arm64.deb.gpg'),
      with_fields(told('success', respond_refer('Upload successful', '/landing')), { 'X-Package-Signature': signature }),
      { state: 'ok', message: `Upload successful\n${note}` }]),
  ['file not stored, disk full', 'settings.html', '/upload', upload('notes.txt'),
    with_fields(told('failure', respond_refer('IO error.', '/landing')), { 'X-Failure-Reason': 'no space left on the device' }),
    { state: 'error', message: 'IO error.\nReason: no space left on the device.' }],
];

test('each answer is shown in the result panel', async (t) => {
  const shots = screenshot_dir('results');
  for (const [name, page_name, route, act, answer, want] of CASES) {
    await t.test(name, async () => {
      Object.assign(stand.api, want.api ?? {});
      const { context, page, sent, errors } = await open(page_name, route, answer);
      try {
        await act(page);
        const got = await settled(page);
        assert.equal(new URL(page.url()).pathname, route_of(page_name), 'the page stays');
        assert.equal(sent.length, 1);
        assert.equal(got.state, want.state);
        if (want.title) assert.equal(got.title, want.title);
        for (const key of ['message', 'output']) {
          if (want[key] instanceof RegExp) assert.match(got[key], want[key]);
          else if (want[key]) assert.equal(got[key], want[key]);
        }
        if (want.shown) assert.equal(await page.textContent(want.shown[0]), want.shown[1]);
        assert.ok(!stand.requests.some((r) => r.startsWith('GET /api/state/sfp')), 'the SFP register is read only on request');
        if (want.bars) {
          assert.deepEqual(await page.locator('.result [role="meter"]').evaluateAll((m) => m.map((e) => e.getAttribute('aria-label'))),
            want.bars);
        }
        if (want.links) assert.deepEqual(got.links, want.links);
        if (want.save) assert.deepEqual(got.links.map((l) => [l.text, l.download, l.href.startsWith('blob:')]), [['Save as file', true, true]]);
        if (want.fields) {
          assert.equal(sent[0].method, 'POST');
          assert.match(sent[0].type, /^multipart\/form-data; boundary=/);
          assert.deepEqual(await fields(sent[0]), want.fields);
        }
        assert.deepEqual(got.markup, [], 'the message is shown as text');
        assert.equal(got.overflow, false, 'no sideways scrolling at phone width');
        assert.deepEqual(errors, []);
        // The control can be used again.
        assert.equal(await page.locator('[aria-busy="true"]').count(), 0);
        await shoot(page, shots, name.replaceAll(/[^a-z0-9]+/gi, '-'));
      } finally {
        stand.reset_api();
        await context.close();
      }
    });
  }
});

// A change of the privileged account waits; what the banner's buttons are answered, and what
// the page then shows: [name, button, answer, panel below the banners, banner still there].
const WAITING = { id: 77, action: 'ports', account: 'dev', seconds_left: 80,
  changes: [{ file: '/etc/vbrm.conf', before: 'MVRP_ENABLE=1,1,1,1,1,1,1,1', after: 'MVRP_ENABLE=1,1,0,1,1,1,1,1' }] };
const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
const DECISIONS = [
  ['kept', 'Keep', json(200, { outcome: 'success', message: 'The change is kept.' }),
    { state: 'ok', title: 'Ports change: kept', message: 'The change is kept.', links: [] }, false],
  ['undone', 'Undo now', json(200, { outcome: 'success', message: 'The change was undone.' }),
    { state: 'ok', title: 'Ports change: undone', message: 'The change was undone.', links: [] }, false],
  ['not undone', 'Undo now', json(200, { outcome: 'failure', message: 'The change could not be undone: see the change history and the log.' }),
    { state: 'error', title: 'Ports change: not undone', links: [back('/config/history', 'Change history')] }, false],
  // Not this account's to decide: the banner stays for the one who may.
  ['for the privileged account', 'Keep', json(403, { error: 'this change needs the privileged account' }),
    { state: 'refused', title: 'Ports change: refused', message: 'Only the dev account may keep or undo this change.',
      links: [back('/logout', 'Log in as dev')] }, true],
  ['gone meanwhile', 'Keep', json(404, { error: 'no change of this id waits' }),
    { state: 'warn', title: 'Ports change: no longer waits', links: [] }, false],
  ['login ended', 'Undo now', json(401, { error: 'login required' }),
    { state: 'refused', message: /login has ended/, links: [to_login] }, false],
  ['no answer', 'Keep', 'abort', { state: 'error', title: 'Ports change: no answer', links: [] }, true],
];

test('a change that waits: the banner on any page, and the answers of its buttons', async (t) => {
  for (const [name, button, answer, want, stays] of DECISIONS) {
    await t.test(name, async () => {
      stand.api['/api/apply'] = { status: 200, body: { pending: WAITING } };
      const verb = button === 'Keep' ? 'confirm' : 'undo';
      const { context, page, sent, errors } = await open('userdebug.html', `/api/apply/77/${verb}`, answer);
      try {
        const banner = page.locator('#pending');
        await banner.waitFor();
        assert.equal(await banner.locator('.banner-head').textContent(), 'Ports change by dev waits for confirmation');
        assert.match(await banner.locator('p').textContent(), /^Unless you keep it, the switch puts it back in (80|79) s\.$/);
        await banner.getByRole('button', { name: button }).click();
        await page.waitForFunction(() => document.querySelector('.banners + .result')?.dataset.state);
        const got = await read_panel(page, '.banners + .result');
        assert.equal(sent.length, 1);
        assert.equal(sent[0].method, 'POST');
        assert.equal(got.state, want.state);
        if (want.title) assert.equal(got.title, want.title);
        if (want.message instanceof RegExp) assert.match(got.message, want.message);
        else if (want.message) assert.equal(got.message, want.message);
        assert.deepEqual(got.links, want.links);
        assert.equal(await banner.count(), stays ? 1 : 0);
        if (stays) assert.equal(await banner.getByRole('button', { name: button }).isDisabled(), false, 'it may be tried again');
        assert.equal(got.overflow, false);
        assert.deepEqual(errors, []);
      } finally {
        stand.reset_api();
        await context.close();
      }
    });
  }
});

test('a long action shows what it waits for and is sent once', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { context, page, sent } = await open('userdebug.html', '/debug/full', async () => {
    await held;
    return told('success', respond_refer(`<a href='${ARCHIVE}' download>Download Logs</a>`, '/debug'));
  });
  try {
    await click('/debug/full')(page);
    await page.waitForSelector('.result[data-state="busy"]');
    assert.match(await page.textContent('.result .result-message'), /Collecting register dumps, daemon logs.*can take a minute/);
    assert.equal(await page.getAttribute('.menu', 'aria-busy'), 'true');
    assert.equal(await page.locator('a[href="/debug/full"].busy .fa-spinner').count(), 1);
    await page.waitForFunction(() => /\d+ s/.test(document.querySelector('.result .elapsed').textContent));
    await shoot(page, screenshot_dir('results'), 'full-collection-waiting');

    // Neither a second click nor another action of the menu sends anything meanwhile.
    await click('/debug/full', { force: true })(page);
    await click('/debug/monitor', { force: true })(page);
    assert.equal(new URL(page.url()).pathname, '/debug');
    release();
    const got = await settled(page);
    assert.equal(sent.length, 1);
    assert.equal(got.state, 'ok');
    // No Back link: it would lead to the page already shown.
    assert.deepEqual(got.links, [{ href: ARCHIVE, text: 'Download Logs', download: true }]);
    assert.equal(await page.locator('.menu[aria-busy]').count(), 0);
    await shoot(page, screenshot_dir('results'), 'full-collection-archive');
  } finally {
    release();
    await context.close();
  }
});

test('history: the recorded changes, who may revert them, and the list read again after a revert', async (t) => {
  const DEV = { user: 'dev', privileged: true, privileged_user: 'dev' };
  for (const [user, session] of [['alice', SESSION], ['dev', DEV]]) {
    await t.test(user, async () => {
      stand.api['/api/history'] = { status: 200, body: { ...HISTORY, problem: 'line 3 is not a record' } };
      stand.api['/api/session'] = { status: 200, body: session };
      const { context, page, errors } = await open('history.html', '/config/revert',
        told('success', respond_refer('VLAN reverted!', '/config/history')));
      try {
        await page.locator('#entries .entry').first().waitFor();
        const entries = await page.locator('#entries .entry').evaluateAll((list) => list.map((e) => ({
          head: e.querySelector('h2').textContent,
          meta: e.querySelector('.meta').textContent,
          lines: [...e.querySelectorAll('pre')].map((p) => p.textContent),
          revert: !e.querySelector('button').disabled,
          hint: e.querySelector('.hint')?.textContent.trim() ?? null,
        })));
        const lines = (entry) => [entry.changes[0].before, entry.changes[0].after];
        assert.deepEqual(entries, [
          { head: '#8 Ports', meta: '2026-01-05 10:00:00 UTC · dev', lines: lines(HISTORY.entries[0]), revert: user === 'dev',
            hint: user === 'dev' ? null : 'Only the dev account may revert this change.' },
          { head: '#7 VLAN', meta: '2026-01-05 09:00:00 UTC · alice', lines: lines(HISTORY.entries[1]), revert: true, hint: null },
        ]);
        assert.equal(await page.textContent('#entries .note.warn'), 'The history cannot be read: line 3 is not a record');
        assert.equal(await page.locator('#restore').isHidden(), user !== 'dev', 'only the developer may restore');

        await Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname === '/api/history'), revert(page)]);
        const got = await settled(page);
        assert.deepEqual([got.state, got.title], ['ok', 'Revert: done']);
        await page.locator('#entries .entry').first().waitFor();
        assert.equal(await page.locator('#entries .entry').count(), 2);
        assert.equal(await page.locator('#result').isVisible(), true, 'the answer stays above the list drawn anew');
        assert.equal(got.overflow, false);
        assert.deepEqual(errors, []);
      } finally {
        stand.reset_api();
        await context.close();
      }
    });
  }
  await t.test('a session that has ended leads to the login', async () => {
    stand.api['/api/history'] = { status: 401, body: { error: 'login required' } };
    const { context, page } = await open('history.html', '/',
      { status: 200, contentType: 'text/html; charset=utf-8', body: template('login.html') });
    try {
      await page.waitForURL(`${stand.origin}/`);
    } finally {
      stand.reset_api();
      await context.close();
    }
  });
});

// Upload progress needs the real network: the stand holds its answer until released.
test('uploads keep their progress bar while the device installs', async () => {
  let release;
  stand.hold = new Promise((r) => { release = r; });
  stand.answer = () => ({ body: respond_refer('Update successful!', '/landing'), outcome: 'success' });
  const count = stand.posts.length;
  const { context, page } = await open('useravbupdate.html', '/nothing', 'abort');
  try {
    await page.locator('input[type="file"]').setInputFiles({ name: 'kt9avb-armada_arm64.deb.gpg', mimeType: 'application/octet-stream',
      buffer: Buffer.alloc(3 << 20, 7) });
    await submit()(page);
    await page.waitForFunction(() => /checks and installs/.test(document.querySelector('.result .result-message')?.textContent));
    assert.equal(await page.locator('button[type="submit"]').isDisabled(), true);
    assert.equal(await page.evaluate(() => {
      const bar = document.querySelector('.progress progress');
      return bar.value === bar.max && !bar.closest('.progress').hidden;
    }), true);
    await shoot(page, screenshot_dir('results'), 'upload-installing');
    release();
    const got = await settled(page);
    assert.equal(got.state, 'ok');
    assert.equal(got.message, 'Update successful!');
    assert.equal(stand.posts.length, count + 1);
    assert.deepEqual(stand.posts.at(-1).fields, [['file', `file:kt9avb-armada_arm64.deb.gpg:${3 << 20}`]]);
    assert.equal(await page.locator('.progress').isHidden(), true);
    assert.equal(await page.locator('button[type="submit"]').isDisabled(), false);
  } finally {
    release();
    stand.hold = null;
    stand.answer = () => '<html><body><p>Done</p></body></html>';
    await context.close();
  }
});

test('reboot and web-server update: the page follows the device until it answers with the login page', async (t) => {
  // The device answers the reboot, or goes down before its answer arrives; the web server
  // restarts after its update has answered.
  for (const [name, page_name, route, act, answer] of [
    ['answered', 'userdebug.html', '/reboot', click('/reboot'),
      told('success', respond_refer('Reboot in progress <br> This could take up to 5 minutes.', '/logout'))],
    ['connection lost', 'userdebug.html', '/reboot', click('/reboot'), 'abort'],
    ['web-server update', 'userwebserverupdate.html', '/update/webserver/webserverupdate', upload('WebserverZQ417.tar.gz'),
      told('success', respond_refer('Updating server!', '/logout'))],
  ]) {
    await t.test(name, async () => {
      let probes = 0;
      const { context, page, sent } = await open(page_name, route, answer);
      // The start page: still up once, then gone, then back without the session.
      await context.route((url) => url.pathname === '/', async (r) => {
        probes += 1;
        if (probes === 1) await r.fulfill(html(template('landing.html')));
        else if (probes === 2) await r.abort('connectionrefused');
        else await r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: template('login.html') });
      });
      try {
        page.on('dialog', (d) => d.accept());
        await act(page);
        await page.waitForSelector('.result[data-state="restarting"]');
        assert.match(await page.textContent('.result'), /restarting/);
        assert.equal(await page.locator('[aria-busy="true"]').count(), 1, 'nothing else is sent meanwhile');
        await shoot(page, screenshot_dir('results'), `reboot-restarting-${name.replaceAll(' ', '-')}`);
        const got = await settled(page);
        assert.equal(sent.length, 1);
        assert.equal(got.state, 'ok');
        assert.deepEqual(got.links, [{ href: '/logout', text: 'Go to login', download: false }]);
        assert.ok(probes >= 3);
        await shoot(page, screenshot_dir('results'), `reboot-back-${name.replaceAll(' ', '-')}`);
      } finally {
        await context.close();
      }
    });
  }
});

test('reboot: after the time limit the page says what it saw and offers the login', async (t) => {
  for (const [name, probe, state] of [
    ['the device kept answering', html(template('landing.html')), 'warn'],
    ['the device never came back', 'abort', 'error'],
  ]) {
    await t.test(name, async () => {
      const { context, page } = await open('userdebug.html', '/reboot',
        html(respond_refer('Reboot in progress <br> This could take up to 5 minutes.', '/logout')));
      await context.route((url) => url.pathname === '/', (r) => (probe === 'abort' ? r.abort('connectionrefused') : r.fulfill(probe)));
      await page.clock.install();
      await page.reload();
      try {
        page.on('dialog', (d) => d.accept());
        await click('/reboot')(page);
        await page.waitForSelector('.result[data-state="restarting"]');
        await page.clock.fastForward('06:01');
        const got = await settled(page);
        assert.equal(got.state, state);
        assert.deepEqual(got.links, [{ href: '/logout', text: 'Go to login', download: false }]);
        await shoot(page, screenshot_dir('results'), `reboot-limit-${state}`);
      } finally {
        await context.close();
      }
    });
  }
});

test('without script the server page appears, byte for byte', async (t) => {
  const cases = [
    ['uservlan.html', '/config/vlan_post', vlan, respond_refer('VLAN configured!', '/config')],
    ['userdebug.html', '/debug/monitor', click('/debug/monitor'), respond_refer(MONITOR, '/debug')],
    ['settings.html', '/settings/checkmac', click('/settings/checkmac'), respond('Wrong User!')],
  ];
  for (const [name, route, act, body] of cases) {
    await t.test(`${name} ${route}`, async () => {
      const { context, page, sent } = await open(name, route, html(body), { javaScriptEnabled: false });
      try {
        const [response] = await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === route), act(page)]);
        await page.waitForLoadState('load');
        assert.equal(new URL(page.url()).pathname, route);
        assert.equal(await response.text(), body);
        assert.equal(sent.length, 1);
        assert.equal(await page.locator('.result').count(), 0);
      } finally {
        await context.close();
      }
    });
  }
});

test('without the state the pages say so, and nothing else', async (t) => {
  for (const [status, body] of [[404, { error: 'not found' }], [401, { error: 'login required' }], [500, {}]]) {
    for (const name of ['landing.html', 'uservlan.html', 'ports.html']) {
      await t.test(`${status}: ${name}`, async () => {
        stand.api['/api/state'] = { status, body };
        const { context, page, errors } = await open(name, '/nothing', 'abort');
        try {
          await page.waitForSelector('[data-view]:not([hidden])');
          const shown = await page.locator('[data-view]:not([hidden])').allInnerTexts();
          assert.deepEqual([...new Set(shown)], ['Current settings unavailable.']);
          assert.equal(await page.locator('table, [role="meter"]').count(), 0);
          assert.deepEqual(errors, []);
        } finally {
          stand.reset_api();
          await context.close();
        }
      });
    }
  }
});

test('login: the page explains a failed attempt and a busy device', async (t) => {
  for (const [name, answer, message] of [
    ['wrong password', told('failure', template('login.html'), 200, 'text/html; charset=utf-8'), /^Wrong user name or password$/],
    ['busy', { status: 503, contentType: 'text/plain; charset=utf-8', body: 'Busy', headers: { 'Retry-After': '10' } },
      /^The switch is busy\. Try again in 10 seconds\.$/],
  ]) {
    await t.test(name, async () => {
      const { context, page, sent, errors } = await open('login.html', '/login', answer);
      try {
        await page.fill('#username', 'alice');
        await page.fill('#password', 'secret');
        await submit()(page);
        await page.waitForSelector('#login-message:not([hidden])');
        assert.match(await page.textContent('#login-message'), message);
        assert.equal(new URL(page.url()).pathname, '/', 'the page stays');
        assert.equal(sent.length, 1);
        assert.equal(await page.inputValue('#password'), name === 'wrong password' ? '' : 'secret');
        assert.equal(await page.locator('form[action="/login"] button[type="submit"]').isDisabled(), false);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
