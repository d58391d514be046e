// What a browser fetches to show a page: the bytes on the wire (encoded, headers included) and
// the requests, for a cold load (empty cache) and a warm one (the same page opened again), of
// the overview and the VLAN page, in Chromium inside the simulated device's network.
//   node tools/bench.d/page_weight.mjs BUILD_DIR
// Prints one JSON object.
import { launch, VIEWPORTS } from '../../tests/browser/lib/browser.mjs';
import { start_device } from '../../tests/browser/lib/device.mjs';

const PAGES = { overview: '/landing', vlan: '/config/vlan' };

async function measure(page, url) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: false });
  const seen = new Map();
  cdp.on('Network.requestWillBeSent', (e) => seen.set(e.requestId, { url: e.request.url, bytes: 0, cached: false }));
  cdp.on('Network.requestServedFromCache', (e) => { if (seen.has(e.requestId)) seen.get(e.requestId).cached = true; });
  cdp.on('Network.responseReceived', (e) => {
    if (seen.has(e.requestId) && (e.response.fromDiskCache || e.response.fromPrefetchCache)) seen.get(e.requestId).cached = true;
  });
  cdp.on('Network.loadingFinished', (e) => { if (seen.has(e.requestId)) seen.get(e.requestId).bytes = e.encodedDataLength; });
  await page.goto(url, { waitUntil: 'networkidle' });
  await cdp.detach();
  const wire = [...seen.values()].filter((r) => !r.cached && !r.url.startsWith('data:'));
  return {
    requests: wire.length,
    bytes: wire.reduce((sum, r) => sum + r.bytes, 0),
    from_cache: seen.size - wire.length,
    urls: wire.map((r) => `${new URL(r.url).pathname} ${r.bytes}`),
  };
}

const device = await start_device(process.argv[2], { user: 'user' });
const browser = await launch({ netns: device.netns });
try {
  // A login made once; each cold load starts from a fresh profile holding only its cookie.
  const first = await browser.newContext({ viewport: VIEWPORTS.desktop });
  const p = await first.newPage();
  await p.goto(`${device.origin}/`);
  await p.fill('#username', 'user');
  await p.fill('#password', 'user');
  await Promise.all([p.waitForURL('**/landing'), p.click('form[action="/login"] button[type="submit"]')]);
  const cookies = await first.cookies();
  await first.close();

  const out = {};
  for (const [name, path] of Object.entries(PAGES)) {
    const context = await browser.newContext({ viewport: VIEWPORTS.desktop });
    await context.addCookies(cookies);
    const page = await context.newPage();
    const cold = await measure(page, `${device.origin}${path}`);
    const other = await context.newPage();
    const warm = await measure(other, `${device.origin}${path}`);
    out[name] = { cold, warm };
    await context.close();
  }
  console.log(JSON.stringify(out, null, 1));
} finally {
  await browser.close();
  await device.stop();
}
