// The update forms in the browser. The AVB update: a signed package chosen in the file field
// goes up with the progress shown, is checked and installed (dpkg is the simulated device's
// fake), and the answer appears in the page's result panel. The web-server update: the page
// waits while the new server is on trial, then says which version answers and whether the
// update was rolled back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, screenshot_dir, shoot } from './lib/browser.mjs';
import { start_device } from './lib/device.mjs';
import { logged_in, read_panel } from './lib/fixtures.mjs';
import { ROOT } from './lib/stand.mjs';

const BUILD = process.env.WEBSERVER_BUILD_DIR;
const skip = BUILD ? false : 'WEBSERVER_BUILD_DIR is not set: no server to test';
const ACCOUNTS = { alice: 'correct horse 1' };

let device;
let browser;
let work;

// The AVB software of `version`, as dpkg-deb builds it.
function package_of(version) {
  const root = path.join(work, 'root');
  execFileSync('mkdir', ['-p', path.join(root, 'DEBIAN')]);
  writeFileSync(path.join(root, 'DEBIAN', 'control'), ['Package: kt9avb-armada', `Version: ${version}`,
    'Architecture: arm64', 'Maintainer: Packages <packages@switch.test>', 'Description: AVB software of the tests', ''].join('\n'));
  const out = path.join(work, 'kt9avb-armada_arm64.deb');
  execFileSync('dpkg-deb', ['--root-owner-group', '--build', root, out], { stdio: 'pipe' });
  return readFileSync(out);
}

// Signs and encrypts as the vendor does, with the test keys, on a date the signing key was valid.
function seal(payload) {
  const home = path.join(work, 'gnupg');
  const gpg = (...args) => execFileSync('gpg', ['--homedir', home, '--batch', '--quiet',
    '--faked-system-time', '20230601T000000', '--trust-model', 'always', ...args], { stdio: 'pipe' });
  execFileSync('mkdir', ['-m', '700', home]);
  gpg('--import', ...['signer.sec.asc', 'device.pub.asc'].map((k) => path.join(ROOT, 'tests/keys', k)));
  writeFileSync(path.join(work, 'payload'), payload);
  const out = path.join(work, 'kt9avb-armada_arm64.deb.gpg');
  gpg('--sign', '--local-user', 'packages@switch.test', '--encrypt', '--recipient', 'device@switch.test',
    '--output', out, path.join(work, 'payload'));
  execFileSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
  return out;
}

// The web-server bundle of this build as `version`, its server replaced by the script `server`
// when one is given (MANIFEST made anew). Unsigned: the device's tree names no signer.
function bundle_of(version, server) {
  const out = path.join(work, `bundle-${version}`);
  execFileSync(path.join(ROOT, 'packaging/bundle.sh'), ['--version', version, '--signer', '', '--no-deb', BUILD, out],
    { stdio: 'pipe' });
  if (server) {
    execFileSync('bash', ['-c', `set -e
      mkdir "$1/tree" && cd "$1/tree" && tar -xzf ../WebserverZQ417.tar.gz
      printf '%s' "$2" > webserver_zq417
      { head -n 2 MANIFEST; find . -type f ! -name MANIFEST -printf '%P\\n' | LC_ALL=C sort |
          while IFS= read -r f; do sha256sum -- "$f"; done; } > ../MANIFEST && mv ../MANIFEST MANIFEST
      tar -czf ../WebserverZQ417.tar.gz $(ls -A)`, '-', out, server], { stdio: 'pipe' });
  }
  return path.join(out, 'WebserverZQ417.tar.gz');
}

// Uploads `bundle` on the web-server update page; resolves once the page waits for the server.
async function update_with(page, bundle) {
  await page.goto(`${device.origin}/update/webserver`);
  await page.waitForFunction(() => document.querySelector('.current')?.textContent.includes('web server'));
  await page.setInputFiles('#ws-file', bundle);
  await page.click('form[action="/update/webserver/webserverupdate"] button[type="submit"]');
  await page.waitForSelector('.result[data-state="restarting"]', { timeout: 60_000 });
}

before(async () => {
  if (skip) return;
  assert.ok(existsSync(path.join(BUILD, 'webserver_zq417')), `no server binary in ${BUILD}`);
  work = mkdtempSync(path.join(tmpdir(), 'update-test-'));
  device = await start_device(BUILD, ACCOUNTS);
  browser = await launch({ netns: device.netns });
});

after(async () => {
  await browser?.close();
  await device?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a signed AVB package through the update form', { skip }, async () => {
  const sealed = seal(package_of('2.0-1'));
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    // The installation takes a moment, so the progress can be seen before the answer.
    writeFileSync(path.join(device.info.dpkg_dir, 'delay'), '2');
    await page.goto(`${device.origin}/update/avb`);
    await page.waitForFunction(() => document.querySelector('.current')?.textContent.includes('AVB package not installed'));
    await page.setInputFiles('#avb-file', sealed);
    await page.click('form[data-upload] button[type="submit"]');
    // The progress box shows while the upload and the installation run, then the answer
    // appears below the form.
    await page.waitForSelector('form[data-upload] .progress:not([hidden])');
    await page.waitForFunction(() => document.querySelector('.progress p')?.textContent.includes('Waiting for the device'));
    await page.waitForSelector('.result[data-state="ok"]', { timeout: 60_000 });
    assert.equal(await page.textContent('.result .result-message'), 'Update successful!');
    // The page reads the installed version again.
    await page.waitForFunction(() => document.querySelector('.current').textContent.includes('AVB package 2.0-1'));
    assert.match(device.fake_log(), /^dpkg --force-confdef --force-confnew -i \/tmp\/kt9avb-armada_arm64\.deb$/m);
    assert.doesNotMatch(device.fake_log(), /^date/m);

    await Promise.all([page.waitForURL('**/landing'), page.click('.result a[href="/landing"]')]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a web-server update whose server fails its trial: the page waits, then says it was rolled back', { skip }, async () => {
  const bundle = bundle_of('1.0.9-broken', '#!/bin/sh\nexit 1\n');
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await update_with(page, bundle);
    assert.match((await read_panel(page)).title, /The web server is restarting/);
    await shoot(page, screenshot_dir('update'), 'webserver-update-waiting');
    await page.waitForSelector('.result[data-state="warn"]', { timeout: 90_000 });
    const got = await read_panel(page);
    assert.equal(got.title, 'The update was rolled back');
    assert.equal(got.message, 'Version 1.0.8 answers again: the update was rolled back, because the new server ' +
      'exited with status 1 (version 1.0.9-broken was on trial). Log in again to go on.');
    assert.deepEqual(got.links, [{ href: '/logout', text: 'Go to login', download: false }]);
    assert.equal(got.overflow, false);
    await shoot(page, screenshot_dir('update'), 'webserver-update-rolled-back');

    // Logged in again, the version shown says so too.
    await context.close();
    const again = await logged_in(browser, device, 'alice');
    await again.page.goto(`${device.origin}/update/webserver`);
    await again.page.waitForFunction(() => document.querySelector('.current')?.textContent ===
      'Installed: web server 1.0.8 (the update to 1.0.9-broken was rolled back)');
    await shoot(again.page, screenshot_dir('update'), 'webserver-update-rolled-back-shown');
    await again.context.close();
    assert.deepEqual([...errors, ...again.errors], []);
  } finally {
    await context.close();
  }
});

test('a web-server update that passes its trial: the page says which version now answers', { skip }, async () => {
  const bundle = bundle_of('1.0.9');
  const { context, page, errors } = await logged_in(browser, device, 'alice');
  try {
    await update_with(page, bundle);
    // The new server answers while it settles; the page says it is on trial.
    await page.waitForFunction(() => document.querySelector('.result')?.textContent.includes('is on trial'),
      null, { timeout: 60_000 });
    await shoot(page, screenshot_dir('update'), 'webserver-update-on-trial');
    await page.waitForSelector('.result[data-state="ok"]', { timeout: 90_000 });
    const got = await read_panel(page);
    assert.equal(got.title, 'The web server is back');
    assert.equal(got.message, 'Version 1.0.9 now answers. Log in again to go on.');
    assert.equal(got.overflow, false);
    await shoot(page, screenshot_dir('update'), 'webserver-update-kept');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
