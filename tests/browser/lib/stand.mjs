// A stand-in for the device on loopback: serves the templates and the installed web assets
// under the same paths as the real server, and records every form post instead of acting.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SERIES, SESSION, STATE, series_since } from './answers.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const TEMPLATE_DIR = path.join(ROOT, 'web/templates');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8', '.otf': 'font/otf', '.ttf': 'font/ttf',
  '.woff': 'font/woff', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.eot': 'application/vnd.ms-fontobject',
};

export async function start_stand() {
  // The fonts are not in the repository: install them the way an installation does.
  const assets = mkdtempSync(path.join(tmpdir(), 'web-assets-'));
  execFileSync(path.join(ROOT, 'tools/install-web-assets'), [assets]);
  const mounts = [
    ['/web/templates/', TEMPLATE_DIR],
    ['/web/fonts/', path.join(assets, 'fonts')],
    ['/web/font-awesome-4.7.0/', path.join(assets, 'font-awesome-4.7.0')],
  ];

  const stand = {
    requests: [],
    posts: [],
    // Answer of the next post (HTML text, or { status, type, body, outcome }); a test may hold it
    // back to look at the page meanwhile.
    answer: () => '<html><body><p>Done</p></body></html>',
    hold: null,
    // The read-only routes: path -> { status, body } (body as JSON), or a function of the
    // request's URL giving one; a test may change them.
    api: {},
  };
  const api_defaults = () => ({
    '/api/session': { status: 200, body: SESSION },
    '/api/state': { status: 200, body: STATE },
    '/api/state/sfp': { status: 200, body: { speed: '1G', problem: null } },
    '/api/history': { status: 200, body: { entries: [], problem: null } },
    '/api/apply': { status: 200, body: { pending: null } },
    '/api/series': (url) => ({ status: 200, body: series_since(SERIES, new URL(url, 'http://stand').searchParams.get('since')) }),
  });
  stand.reset_api = () => { stand.api = api_defaults(); };
  stand.reset_api();

  const server = createServer(async (req, res) => {
    stand.requests.push(`${req.method} ${req.url}`);
    if (req.method === 'POST') {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const body = Buffer.concat(chunks);
      const form = await new Request(`http://stand${req.url}`, {
        method: 'POST', headers: { 'content-type': req.headers['content-type'] ?? '' }, body,
      }).formData().catch(() => null);
      const post = {
        path: req.url,
        content_type: req.headers['content-type'] ?? '',
        fields: form ? [...form.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : `file:${v.name}:${v.size}`]) : null,
      };
      stand.posts.push(post);
      if (stand.hold) await stand.hold;
      const answer = stand.answer(post);
      const { status = 200, type = 'text/html', body: text, outcome } = typeof answer === 'string' ? { body: answer } : answer;
      res.writeHead(status, { 'content-type': type, ...(outcome ? { 'x-outcome': outcome } : {}) });
      res.end(text);
      return;
    }
    const api = stand.api[req.url.split('?')[0]];
    if (api || req.url.startsWith('/api/')) {
      const { status, body } = (typeof api === 'function' ? api(req.url) : api) ?? { status: 404, body: { error: 'not found' } };
      res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(body));
      return;
    }
    const mount = mounts.find(([prefix]) => req.url.startsWith(prefix));
    const rel = mount && decodeURIComponent(req.url.slice(mount[0].length).split('?')[0]);
    if (!mount || rel.split('/').some((s) => s.startsWith('.'))) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(path.join(mount[1], rel));
      res.writeHead(200, { 'content-type': TYPES[path.extname(rel)] ?? 'application/octet-stream' });
      res.end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  stand.origin = `http://127.0.0.1:${server.address().port}`;
  stand.close = async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    rmSync(assets, { recursive: true, force: true });
  };
  return stand;
}
