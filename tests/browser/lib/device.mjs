// Starts the simulated device around the real server for the browser tests.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT } from './stand.mjs';

export const ADDRESS = '10.0.0.2';

function shadow_line(user, password, ageing = '19700:0:99999:7:::') {
  const hash = execFileSync('mkpasswd', ['-m', 'yescrypt', '--stdin'], { input: password }).toString().trim();
  return `${user}:${hash}:${ageing}`;
}

// accounts: { name: password }; ageing: { name: the shadow fields after the hash } for accounts
// whose password ages otherwise than never. Resolves once the server listens.
export async function start_device(build_dir, accounts, ageing = {}) {
  const state = mkdtempSync(path.join(tmpdir(), 'browser-device-'));
  const shadow = path.join(state, 'shadow');
  writeFileSync(shadow, ['root:*:19700:0:99999:7:::',
    ...Object.entries(accounts).map(([u, p]) => shadow_line(u, p, ageing[u]))].join('\n') + '\n');

  const child = spawn(path.join(ROOT, 'tests/sim/run-device'),
    ['--build-dir', build_dir, '--state-dir', path.join(state, 'device'), '--shadow', shadow],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  const description = path.join(state, 'device', 'device.json');
  for (let i = 0; !existsSync(description); i++) {
    if (child.exitCode !== null || i > 600) {
      child.kill('SIGTERM');
      await exited;
      rmSync(state, { recursive: true, force: true });
      throw new Error(`the simulated device did not start:\n${output}`);
    }
    await sleep(100);
  }
  const info = JSON.parse(readFileSync(description, 'utf8'));
  return {
    netns: info.netns,
    origin: `http://${ADDRESS}`,
    accounts,
    info,
    fake_log: () => (existsSync(info.fake_log) ? readFileSync(info.fake_log, 'utf8') : ''),
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(state, { recursive: true, force: true });
    },
  };
}
