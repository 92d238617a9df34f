// The HTTP poller of the real program against a URL that answers oversized bodies: each body
// is cut at the limit with an error, and once the poller stops the program's memory is back
// within 50 MB of its figure before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, waitFor } from './harness.mjs';
import { makeToken } from './layout-service.mjs';

const residentBytes = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;

let driver;
let server;
const body = Buffer.alloc(100_000_000, 'A');
let answered = 0;
before(async () => {
  server = createServer((req, res) => {
    answered += 1;
    res.on('error', () => {});
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': body.length });
    res.end(body);
  });
  server.on('clientError', (e, socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  driver = await startDriver();
});
after(async () => {
  await driver?.stop();
  server?.closeAllConnections();
  server?.close();
});

test('after polling 100 MB answers the program is back within 50 MB of its memory before', async (t) => {
  const s = await driver.session();
  t.after(() => s.end());
  const response = await s.invoke('parse_token_direct', { token: makeToken('KLD-MEM12345') });
  assert.ok(response.ok, JSON.stringify(response));
  assert.deepEqual(await s.invoke('store_qe_token', { response: response.ok }), { ok: null });
  t.after(() => s.invoke('clear_qe_token', {}).catch(() => {}));
  await sleep(2000); // the page's start-up settles
  const before = residentBytes(s.pid());

  const url = `http://127.0.0.1:${server.address().port}/osc`;
  assert.deepEqual(await s.invoke('http_poller_start', { url, intervalMs: 200 }), { ok: `HTTP poller started for ${url}` });
  await waitFor('thirty oversized answers', () => (answered >= 30 ? true : undefined), 60000, 100);
  const status = await s.invoke('http_poller_status', {});
  assert.equal(status.ok.lastError, 'HTTP poll error: Failed to read response: error reading body: the body exceeds 33554432 bytes');
  await s.invoke('http_poller_stop', {});
  await sleep(1000); // a transfer under way at the stop ends
  const after = residentBytes(s.pid());
  t.diagnostic(`resident before ${before}, after ${after} bytes`);
  assert.ok(after < before + 50_000_000, `resident ${before} bytes before, ${after} after`);
});
