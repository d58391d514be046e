// The templates in a real browser, served by a loopback stand-in for the device: structure,
// what the forms really send, client-side checks, the reboot question and the upload flow.
// The answers of the actions in the page are tested in results.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { launch, inspect, shoot, screenshot_dir, small_targets, VIEWPORTS } from './lib/browser.mjs';
import { start_stand, TEMPLATE_DIR } from './lib/stand.mjs';
import { TEMPLATES, CHOICES } from './lib/expected.mjs';
import { respond_refer, STATE } from './lib/answers.mjs';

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

async function open(name, options = {}) {
  const context = await browser.newContext({ viewport: VIEWPORTS.phone, ...options });
  const page = await context.newPage();
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => failed.push(`failed ${r.url()}`));
  const foreign = [];
  page.on('request', (r) => { if (!r.url().startsWith(stand.origin)) foreign.push(r.url()); });
  await page.goto(`${stand.origin}/web/templates/${name}`);
  await page.evaluate(() => document.fonts.ready);
  return { context, page, failed, foreign };
}

test('the template directory holds exactly the expected pages', () => {
  const files = readdirSync(TEMPLATE_DIR).filter((f) => f.endsWith('.html')).sort();
  assert.deepEqual(files, Object.keys(TEMPLATES).sort());
});

test('every template: links, forms, resources and phone layout', async (t) => {
  const shots = screenshot_dir('templates');
  for (const [name, want] of Object.entries(TEMPLATES)) {
    await t.test(name, async () => {
      const { context, page, failed, foreign } = await open(name);
      try {
        const got = await inspect(page);
        for (const link of want.links) assert.ok(got.links.includes(link), `link to ${link} missing`);
        for (const link of got.links) assert.match(link, /^\//, `link ${link} leaves the device`);

        assert.equal(got.forms.length, want.forms.length, 'number of forms');
        want.forms.forEach((form, i) => {
          const f = got.forms[i];
          assert.equal(f.action, form.action);
          assert.equal(f.method, 'post');
          assert.equal(f.enctype, form.json ? null : 'multipart/form-data');
          assert.deepEqual(f.fields, [...form.fields].sort(), `fields of ${form.action}`);
          for (const [field, values] of Object.entries(f.choices)) {
            const allowed = CHOICES[form.action]?.[field];
            assert.ok(allowed, `${field} of ${form.action} offers choices nobody expects`);
            for (const v of values) assert.ok(allowed.includes(v), `${field}=${v} is refused by ${form.action}`);
          }
          for (const [field, value] of f.radios) {
            assert.ok(CHOICES[form.action]?.[field]?.includes(value), `${field}=${value} on ${form.action}`);
          }
        });

        assert.equal(got.viewport, 'width=device-width, initial-scale=1');
        assert.deepEqual(got.inline_handlers, []);
        assert.deepEqual(failed, [], 'every style sheet, script and font loads');
        assert.deepEqual(foreign, [], 'no resource from elsewhere');
        assert.ok(await page.evaluate(() => document.fonts.check('16px Inter')), 'Inter is loaded');
        assert.ok(await page.evaluate(() => document.fonts.check('16px FontAwesome')), 'Font Awesome is loaded');
        assert.equal(got.overflow, false, 'no sideways scrolling at phone width');
        assert.deepEqual(await small_targets(page), [], 'tap targets are large enough');

        await shoot(page, shots, name.replace('.html', ''));
      } finally {
        await context.close();
      }
    });
  }
});

// How to fill each form with valid values, and what the browser must send for it.
const SUBMISSIONS = [
  {
    page: 'login.html', form: 0,
    fill: async (p) => { await p.fill('#username', 'Jörg7'); await p.fill('#password', 'pa ss'); },
    sent: [['username', 'Jörg7'], ['password', 'pa ss']],
  },
  {
    page: 'uservlan.html', form: 0,
    fill: async (p) => { await p.selectOption('#port', '3'); await p.fill('#vlan', '100'); },
    sent: [['ports', '3'], ['vlanadd', '100']],
  },
  {
    page: 'uservlan.html', form: 0,
    fill: async (p) => { await p.fill('#vlan', '0'); },
    sent: [['ports', '0'], ['vlanadd', '0']],
  },
  {
    page: 'useravnumilan.html', form: 0,
    fill: async (p) => { await p.check('input[value="MILAN"]'); },
    sent: [['mode', 'MILAN']],
  },
  {
    page: 'useravnumilan.html', form: 0,
    fill: async (p) => { await p.check('input[value="AVB"]'); },
    sent: [['mode', 'AVB']],
  },
  {
    page: 'usersfpspeed.html', form: 0,
    fill: async (p) => { await p.check('input[value="2.5G"]'); },
    sent: [['mode', '2.5G']],
  },
  {
    page: 'userdhcpstatic.html', form: 0,
    fill: async () => {},
    sent: [['mode', 'dhcp'], ['ipaddr', '0.0.0.0']],
  },
  {
    page: 'userdhcpstatic.html', form: 1,
    fill: async (p) => { await p.fill('#ipaddr', '192.168.1.10'); },
    sent: [['mode', 'static'], ['ipaddr', '192.168.1.10']],
  },
  {
    page: 'ports.html', form: 0,
    fill: async (p) => {
      await p.selectOption('#port', '3');
      await p.fill('#vlanadd', '100');
      await p.check('input[name="vlandel"]');
      await p.selectOption('#avbenable', '1');
      await p.fill('#ptpthresh', '800');
      await p.fill('#mrpleave', '5000');
    },
    sent: [['ports', '3'], ['vlanadd', '100'], ['vlandel', '1'], ['avbenable', '1'], ['ptpthresh', '800'],
      ['mrpleave', '5000']],
  },
  {
    // Empty fields leave the device's values alone; an unticked box sends nothing. The AVB
    // field, preselected from the port's flags, is set back to "Leave unchanged".
    page: 'ports.html', form: 0,
    fill: async (p) => { await p.selectOption('#avbenable', ''); },
    sent: [['ports', '0'], ['vlanadd', ''], ['avbenable', ''], ['ptpthresh', ''], ['mrpleave', '']],
  },
];

// With script the action is sent in the background, without it the form posts: the same fields.
test('forms send exactly the fields their actions read', async (t) => {
  for (const script of [true, false]) {
    for (const s of SUBMISSIONS) {
      await t.test(`${script ? '' : 'no script: '}${s.page} #${s.form} ${JSON.stringify(s.sent)}`, async () => {
        const { context, page } = await open(s.page, { javaScriptEnabled: script });
        try {
          await s.fill(page);
          const count = stand.posts.length;
          const action = TEMPLATES[s.page].forms[s.form].action;
          await Promise.all([
            script
              ? page.waitForResponse((r) => new URL(r.url()).pathname === action)
              : page.waitForURL(`**${action}`),
            page.locator('form').nth(s.form).locator('button[type="submit"]').click(),
          ]);
          assert.equal(stand.posts.length, count + 1);
          const post = stand.posts.at(-1);
          assert.equal(post.path, action);
          assert.match(post.content_type, /^multipart\/form-data; boundary=/);
          assert.deepEqual([...post.fields].sort(), [...s.sent].sort());
        } finally {
          await context.close();
        }
      });
    }
  }
});

// Values the actions refuse are caught in the browser before anything is sent.
const REFUSED = [
  ['login.html', '#username', 'user.name'],
  ['login.html', '#username', 'two words'],
  ['uservlan.html', '#vlan', '1'],
  ['uservlan.html', '#vlan', '2'],
  ['uservlan.html', '#vlan', '4095'],
  ['uservlan.html', '#vlan', ''],
  ['userdhcpstatic.html', '#ipaddr', '256.1.1.1'],
  ['userdhcpstatic.html', '#ipaddr', '192.168.1'],
  ['userdhcpstatic.html', '#ipaddr', ''],
  ['ports.html', '#vlanadd', '2'],
  ['ports.html', '#vlanadd', '4095'],
  ['ports.html', '#ptpthresh', '8e2'],
  ['ports.html', '#mrpleave', '-1'],
];

// The VLAN fields take their range from the switch's state.
const state_shown = (page) => page.waitForSelector('[data-view]:not([hidden])');

test('fields refuse values that the device would refuse', async (t) => {
  for (const [name, selector, value] of REFUSED) {
    await t.test(`${name} ${selector}=${JSON.stringify(value)}`, async () => {
      const { context, page } = await open(name);
      try {
        if (selector.includes('vlan')) await state_shown(page);
        await page.fill(selector, value);
        assert.equal(await page.locator(selector).evaluate((el) => el.checkValidity()), false);
      } finally {
        await context.close();
      }
    });
  }
  await t.test('accepted edge values', async () => {
    const { context, page } = await open('uservlan.html');
    try {
      await state_shown(page);
      for (const v of ['0', '3', '4094']) {
        await page.fill('#vlan', v);
        assert.equal(await page.locator('#vlan').evaluate((el) => el.checkValidity()), true, v);
      }
    } finally {
      await context.close();
    }
  });
});

// With the range the switch reports, the VLAN fields take exactly it and say so: [page, field,
// value, the field's message ('' when the value is taken)]. 0 means "no VLAN" on the VLAN page
// only; the port page's empty field leaves the port's VLANs alone.
const RANGED = [
  ['uservlan.html', '#vlan', '0', ''],
  ['uservlan.html', '#vlan', '10', ''],
  ['uservlan.html', '#vlan', '200', ''],
  ['uservlan.html', '#vlan', '3', 'VLAN 1 to 9 are reserved. Enter 10 to 200, or 0.'],
  ['uservlan.html', '#vlan', '201', 'The highest VLAN id is 200. Enter 10 to 200, or 0.'],
  ['uservlan.html', '#vlan', '4094', 'The highest VLAN id is 200. Enter 10 to 200, or 0.'],
  ['uservlan.html', '#vlan', '-1', 'Enter 10 to 200, or 0.'],
  ['ports.html', '#vlanadd', '', ''],
  ['ports.html', '#vlanadd', '150', ''],
  ['ports.html', '#vlanadd', '0', 'Enter 10 to 200.'],
  ['ports.html', '#vlanadd', '9', 'VLAN 1 to 9 are reserved. Enter 10 to 200.'],
  ['ports.html', '#vlanadd', '201', 'The highest VLAN id is 200. Enter 10 to 200.'],
];

test('the VLAN fields follow the range the switch reports', async (t) => {
  for (const name of new Set(RANGED.map((c) => c[0]))) {
    const cases = RANGED.filter((c) => c[0] === name);
    await t.test(name, async () => {
      stand.api['/api/state'] = { status: 200, body: { ...STATE, vlan_range: { min: 10, max: 200 } } };
      const { context, page } = await open(name);
      try {
        await state_shown(page);
        for (const [, selector, value, message] of cases) {
          await page.fill(selector, value);
          const got = await page.locator(selector).evaluate((e) => [e.checkValidity(), e.validationMessage]);
          assert.deepEqual(got, [message === '', message], `${selector}=${JSON.stringify(value)}`);
        }
        // A refused value is not sent.
        const count = stand.posts.length;
        const [, field, refused] = cases.find((c) => c[3]);
        await page.fill(field, refused);
        await page.locator('button[type="submit"]').first().click();
        await page.evaluate(() => fetch('/web/templates/style.css'));
        assert.equal(stand.posts.length, count);
      } finally {
        stand.reset_api();
        await context.close();
      }
    });
  }
  await t.test('without the state the fields\' own limits stand', async () => {
    stand.api['/api/state'] = { status: 500, body: {} };
    const { context, page } = await open('ports.html');
    try {
      await state_shown(page);
      for (const [value, valid] of [['2', false], ['4095', false], ['3', true], ['4094', true]]) {
        await page.fill('#vlanadd', value);
        assert.equal(await page.locator('#vlanadd').evaluate((e) => e.checkValidity()), valid, value);
      }
    } finally {
      stand.reset_api();
      await context.close();
    }
  });
});

test('the reboot link asks first', async (t) => {
  for (const accept of [false, true]) {
    await t.test(accept ? 'accepted: the reboot is requested' : 'dismissed: nothing is requested', async () => {
      const { context, page } = await open('userdebug.html');
      try {
        const asked = [];
        page.on('dialog', (d) => { asked.push(d.type()); accept ? d.accept() : d.dismiss(); });
        const count = stand.requests.length;
        if (accept) {
          await Promise.all([page.waitForRequest((r) => r.url().endsWith('/reboot')), page.click('a[href="/reboot"]')]);
        } else {
          await page.click('a[href="/reboot"]');
          // A request caused by the click would precede this one on the same connection.
          await page.evaluate(() => fetch('/web/templates/style.css'));
        }
        assert.deepEqual(asked, ['confirm']);
        const reboots = stand.requests.slice(count).filter((r) => r === 'GET /reboot');
        assert.equal(reboots.length, accept ? 1 : 0);
      } finally {
        await context.close();
      }
    });
  }
  await t.test('without script the link still works', async () => {
    const { context, page } = await open('userdebug.html', { javaScriptEnabled: false });
    try {
      await Promise.all([page.waitForRequest((r) => r.url().endsWith('/reboot')), page.click('a[href="/reboot"]')]);
    } finally {
      await context.close();
    }
  });
});

const UPLOAD_PAGES = ['useravbupdate.html', 'avbupdate.html', 'userwebserverupdate.html', 'webserverupdate.html',
  'update.html', 'settings.html'];

test('uploads show progress and then the device answer', async (t) => {
  const file = { name: 'kt9avb-armada_arm64.deb.gpg', mimeType: 'application/octet-stream',
    buffer: Buffer.alloc(3 << 20, 7) };
  for (const name of UPLOAD_PAGES) {
    await t.test(name, async () => {
      const { context, page } = await open(name);
      let release;
      stand.hold = new Promise((r) => { release = r; });
      stand.answer = () => ({ body: respond_refer('Update successful!', '/landing'), outcome: 'success' });
      try {
        const form = page.locator('form[data-upload]').first();
        const action = await form.getAttribute('action');
        await form.locator('input[type="file"]').setInputFiles(file);
        await form.locator('button[type="submit"]').click();
        // The whole body has arrived while the device has not answered yet.
        await form.locator('.progress').waitFor({ state: 'visible' });
        await page.waitForFunction(() => /complete/i.test(document.querySelector('.progress p').textContent));
        assert.equal(await form.locator('button[type="submit"]').isDisabled(), true);
        assert.equal(await page.evaluate(() => document.querySelector('progress').value > 0), true);
        await page.screenshot({ path: path.join(screenshot_dir('templates'), name.replace('.html', '-uploading.png')) });
        release();
        await page.waitForSelector('.result[data-state="ok"]');
        assert.equal(await page.textContent('.result .result-message'), 'Update successful!');
        const post = stand.posts.at(-1);
        assert.equal(post.path, action);
        assert.deepEqual(post.fields, [['file', `file:${file.name}:${file.buffer.length}`]]);
      } finally {
        release();
        stand.hold = null;
        stand.answer = () => '<html><body><p>Done</p></body></html>';
        await context.close();
      }
    });
  }
  await t.test('a plain-text error answer is shown as an error', async () => {
    const { context, page } = await open('useravbupdate.html');
    stand.answer = () => ({ status: 500, type: 'text/plain; charset=utf-8', body: 'Invalid File.' });
    try {
      await page.locator('input[type="file"]').setInputFiles({ name: 'x.deb', mimeType: 'text/plain', buffer: Buffer.from('x') });
      await page.click('button[type="submit"]');
      await page.waitForSelector('.result[data-state="error"]');
      assert.equal(await page.textContent('.result .result-message'), 'Invalid File.');
    } finally {
      stand.answer = () => '<html><body><p>Done</p></body></html>';
      await context.close();
    }
  });
  await t.test('without script the form posts normally', async () => {
    const { context, page } = await open('userwebserverupdate.html', { javaScriptEnabled: false });
    try {
      await page.locator('input[type="file"]').setInputFiles({ name: 'WebserverZQ417.tar.gz', mimeType: 'application/gzip', buffer: Buffer.from('tar') });
      await Promise.all([page.waitForURL('**/update/webserver/webserverupdate'), page.click('button[type="submit"]')]);
      assert.deepEqual(stand.posts.at(-1).fields, [['file', 'file:WebserverZQ417.tar.gz:3']]);
    } finally {
      await context.close();
    }
  });
});
