// The overview on a loopback stand-in for the device with an hour of samples: the interface
// table, the charts with their time axis, what they say under the pointer, the finger and the
// keys, their text alternative, the menu in the first screen, and the polling that stops while
// the page is not seen. Screenshots at phone and desktop width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import path from 'node:path';
import { launch, screenshot_dir, small_targets, VIEWPORTS } from './lib/browser.mjs';
import { start_stand } from './lib/stand.mjs';
import { SERIES, STATE, series_since } from './lib/answers.mjs';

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
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${stand.origin}/web/templates/${name}`);
  await page.waitForSelector('[data-chart] path.line');
  return { context, page, errors };
}

// As the page writes them: local time, decimal rates, binary sizes.
const two = (n) => String(n).padStart(2, '0');
const clock = (t, seconds) => {
  const d = new Date(t * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}${seconds ? `:${two(d.getSeconds())}` : ''}`;
};
const samples = SERIES.samples;
const last = samples.at(-1);

const rows = (page) => page.locator('table.interfaces tbody tr').evaluateAll((trs) => trs.map((tr) => ({
  cells: [...tr.cells].map((c) => c.innerText.replace(/\s+/g, ' ').trim()),
  light: tr.querySelector('.light').className.replace('light ', ''),
  growing: tr.querySelector('.errors').classList.contains('grow'),
})));

test('the overview: interfaces, the last hour drawn and its figures as a table', async (t) => {
  const shots = screenshot_dir('overview');
  for (const [label, viewport] of Object.entries(VIEWPORTS)) {
    await t.test(label, async () => {
      const { context, page, errors } = await open('landingdebug.html', { viewport, hasTouch: label === 'phone' });
      try {
        // The menu comes first and is whole within the first screen.
        const menu = await page.locator('ul.menu').boundingBox();
        assert.ok(menu.y + menu.height <= viewport.height, `menu ends at ${menu.y + menu.height}`);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > innerWidth), false, 'no sideways scrolling');
        assert.deepEqual(await small_targets(page), [], 'tap targets are large enough');

        // eth0 counts errors and 3 more came in the last minutes: red, with what was added.
        assert.deepEqual(await rows(page), [
          { cells: ['eth0', '1 Gbit/s', `in ${(last.interfaces.eth0.rx_bps / 1e6).toFixed(0)} Mbit/s out 2.0 Mbit/s`, '42 +3'],
            light: 'up', growing: true },
          { cells: ['lan1', 'no link', 'in 0 bit/s out 0 bit/s', '0'], light: 'nolink', growing: false },
          { cells: ['lan2', 'down', 'in – out –', '?'], light: 'down', growing: false },
        ]);
        const red = await page.locator('tr[data-interface="eth0"] .errors').evaluate((e) => getComputedStyle(e).color);
        assert.equal(red, 'rgb(198, 40, 40)');

        // Three charts over the hour; the minute without samples breaks the lines.
        assert.deepEqual(await page.locator('figure.chart').evaluateAll((f) => f.map((e) => e.dataset.chart)), ['cpu', 'memory', 'traffic']);
        const cpu = page.locator('[data-chart="cpu"]');
        const d = await cpu.locator('path.line').getAttribute('d');
        assert.equal(d.match(/M/g).length, 2, 'one gap');
        assert.equal(d.match(/[ML]/g).length, samples.length);
        // The time axis: each quarter of an hour by the clock, within the hour shown.
        const quarters = [];
        for (let q = Math.ceil((last.t - 3600) / 900) * 900; q <= last.t; q += 900) quarters.push(clock(q));
        assert.deepEqual(await cpu.locator('text.time').allTextContents(), quarters);
        assert.equal(await cpu.locator('.chart-now').textContent(), `${last.cpu} %`);

        // Under the pointer (or the finger): the sample there, its time and value.
        const k = 400;
        const box = await cpu.locator('svg').boundingBox();
        const at = { x: ((samples[k].t - (last.t - 3600)) / 3600) * box.width, y: 60 };
        if (label === 'phone') await cpu.locator('svg').tap({ position: at });
        else await cpu.locator('svg').hover({ position: at });
        assert.equal(await cpu.locator('.chart-readout').textContent(), `${clock(samples[k].t, true)} · ${samples[k].cpu} %`);
        assert.equal(await cpu.locator('.cursor circle').count(), 1);
        await page.screenshot({ path: path.join(shots, `overview-pointing-${label}.png`), fullPage: true });

        // The keys walk the samples.
        await cpu.locator('svg').focus();
        await page.keyboard.press('End');
        await page.keyboard.press('ArrowLeft');
        assert.equal(await cpu.locator('.chart-readout').textContent(), `${clock(samples.at(-2).t, true)} · ${samples.at(-2).cpu} %`);

        // The traffic of another interface; both directions under the pointer.
        await page.selectOption('#traffic-of', 'lan1');
        const traffic = page.locator('[data-chart="traffic"]');
        assert.equal(await traffic.locator('.chart-title').textContent(), 'Traffic of lan1');
        assert.equal(await traffic.locator('.chart-now').textContent(), 'In 0 bit/s · Out 0 bit/s');
        await page.selectOption('#traffic-of', 'eth0');
        await traffic.locator('svg').focus();
        await page.keyboard.press('End');
        assert.equal(await traffic.locator('.chart-readout').textContent(),
          `${clock(last.t, true)} · In ${(last.interfaces.eth0.rx_bps / 1e6).toFixed(0)} Mbit/s · Out 2.0 Mbit/s`);

        // The text alternative every chart points to: the latest values and the hour's highest.
        const described = await page.locator('svg.plot').evaluateAll((svgs) => svgs.map((s) => s.getAttribute('aria-describedby')));
        assert.deepEqual(described, ['latest-values', 'latest-values', 'latest-values']);
        assert.equal(await page.locator('#latest-values caption').textContent(), `Latest values, at ${clock(last.t, true)}`);
        const figures = await page.locator('#latest-values tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
        const peak_cpu = Math.max(...samples.map((s) => s.cpu));
        assert.deepEqual(figures[0], ['Processor', `${last.cpu} %`, `${peak_cpu} %`]);
        assert.deepEqual(figures.map((f) => f[0]),
          ['Processor', 'Memory used', 'Memory available', 'eth0 in', 'eth0 out', 'lan1 in', 'lan1 out']);
        assert.deepEqual(figures[3], ['eth0 in', `${(last.interfaces.eth0.rx_bps / 1e6).toFixed(0)} Mbit/s`, '800 Mbit/s']);
        for (const name of ['cpu', 'memory', 'traffic']) {
          assert.match(await page.locator(`[data-chart="${name}"] svg`).getAttribute('aria-label'), /over the last hour; now /);
        }
        assert.deepEqual(errors, []);
        await page.screenshot({ path: path.join(shots, `overview-${label}.png`), fullPage: true });
      } finally {
        await context.close();
      }
    });
  }
});

test('the overview asks for what is newer every 5 s, and nothing while it is not seen', async () => {
  // The switch records a sample whenever it is asked (as if 5 s had passed), and its uptime
  // grows a minute with every reading of the state, so the page shows which answer it took.
  let held = { interval_s: 5, samples: samples.slice(0, 100) };
  const asked = [];
  stand.api['/api/series'] = (url) => {
    const since = new URL(url, 'http://stand').searchParams.get('since');
    asked.push(since);
    const answer = series_since(held, since);
    const t = held.samples.at(-1).t + 5;
    held = { ...held, samples: [...held.samples, { ...samples[100], t }] };
    return { status: 200, body: answer };
  };
  let states = 0;
  stand.api['/api/state'] = () => ({ status: 200, body: { ...STATE, uptime_s: 60 * ++states } });
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  const page = await context.newPage();
  // The page has taken the n-th answer of each: its next turn is set.
  const taken = async (series, state) => {
    for (let i = 0; i < 200; i++) {
      const shown = await page.evaluate(() => [
        document.querySelector('#latest-values caption')?.textContent,
        document.querySelector('[data-part="status"] dd:last-of-type')?.textContent]);
      const want = [`Latest values, at ${clock(samples[99].t + 5 * (series - 1), true)}`, `${state} min`];
      if (asked.length === series && states === state && shown[0] === want[0] && shown[1] === want[1]) return;
      await sleep(50);
    }
    assert.fail(`expected ${series} series and ${state} state answers taken, got ${asked.length} and ${states}`);
  };
  const visible = (seen) => page.evaluate((seen) => {
    Object.defineProperty(document, 'visibilityState', { value: seen ? 'visible' : 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, seen);
  try {
    // The page's clock moves only when the test moves it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.goto(`${stand.origin}/web/templates/landing.html`);
    await taken(1, 1);
    assert.deepEqual(asked, [null]);

    await page.clock.runFor(5000);
    await taken(2, 1);
    assert.equal(asked[1], String(samples[99].t), 'only what is newer than the newest held');
    await page.clock.runFor(5000);
    await taken(3, 1);
    assert.equal(asked[2], String(samples[99].t + 5));

    // Hidden: nothing at all, however long.
    await visible(false);
    await page.clock.runFor(10 * 60 * 1000);
    await sleep(300);
    assert.deepEqual([asked.length, states], [3, 1]);

    // Seen again: both at once, then on the clock; the state every 30 s.
    await visible(true);
    await taken(4, 2);
    assert.equal(asked[3], String(samples[99].t + 10));
    for (let n = 5; n <= 10; n++) {
      await page.clock.runFor(5000);
      await taken(n, n < 10 ? 2 : 3);
    }
    assert.equal(await page.locator('[data-chart="cpu"] path.line').count(), 1);
  } finally {
    stand.reset_api();
    await context.close();
  }
});

test('a switch that restarted gives samples of a new time line: the page starts over', async () => {
  let restarted = false;
  stand.api['/api/series'] = (url) => {
    const since = new URL(url, 'http://stand').searchParams.get('since');
    if (!restarted) return { status: 200, body: series_since(SERIES, since) };
    // The new server's samples begin earlier than the newest the page holds.
    return { status: 200, body: { interval_s: 5, samples: [{ ...last, t: last.t - 600, cpu: 7 }] } };
  };
  const { context, page, errors } = await open('landing.html');
  try {
    restarted = true;
    await page.waitForFunction(() => document.querySelector('[data-chart="cpu"] .chart-now').textContent === '7 %');
    // One sample: a dot.
    assert.match(await page.locator('[data-chart="cpu"] path.line').getAttribute('d'), /^M[\d.]+ [\d.]+l0 0$/);
    assert.deepEqual(errors, []);
  } finally {
    stand.reset_api();
    await context.close();
  }
});

test('without interfaces or samples the overview says so', async () => {
  stand.api['/api/state'] = { status: 200, body: { ...STATE, interfaces: [] } };
  stand.api['/api/series'] = { status: 200, body: { interval_s: 5, samples: [] } };
  const context = await browser.newContext({ viewport: VIEWPORTS.phone });
  const page = await context.newPage();
  try {
    await page.goto(`${stand.origin}/web/templates/landing.html`);
    await page.waitForSelector('[data-part="history"] .current');
    assert.equal(await page.locator('[data-part="interfaces"] .current').textContent(), 'The switch reports no network interface.');
    assert.equal(await page.locator('[data-part="history"] .current').textContent(), 'No samples yet: the switch records one every 5 s.');
    assert.equal(await page.locator('figure.chart, #latest-values').count(), 0);
  } finally {
    stand.reset_api();
    await context.close();
  }
});
