// The audience indicator in the real program's 800x600 window: every size up to the cap of
// icons fits the layout box, and a size that changes a thousand times a second draws no more
// icons than the cap and ends on the newest size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, waitFor } from './harness.mjs';
import { startLayoutService } from './ws-peer.mjs';

let driver;
let s;
let service;
let client;

before(async () => {
  service = await startLayoutService();
  driver = await startDriver();
  s = await driver.session();
  await waitFor('the interface to start', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  const connected = await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'audience' });
  assert.equal(connected.err, undefined);
  client = await waitFor('the session', async () => service.clients[0], 10000);
});

after(async () => {
  await s?.invoke('ws_disconnect', {}).catch(() => {});
  await s?.invoke('clear_qe_token', {}).catch(() => {});
  await driver?.stop();
  await service?.close();
});

const sendSize = (audienceSize) => client.send(JSON.stringify({ action: 'setLayoutState', data: { audienceSize, layoutId: 'KLD-AUDIENCE' } }));
const glyphs = () => s.run('return document.querySelectorAll("[data-testid=audience-indicator] [data-glyph]").length');

async function saveScreenshot(name) {
  const dir = join(process.env.PELLIX_BINARY_DIR ?? '.', 'gui-artifacts');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await s.get('/screenshot'), 'base64'));
}

// The size shown, once its icons have settled: where the parts stand in the window.
async function shown(size, icons) {
  sendSize(size);
  await waitFor(`${icons} icons for ${size}`, async () => ((await glyphs()) === icons ? true : undefined), 10000);
  await sleep(300);
  return s.run(`const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const label = document.querySelector('[data-testid="audience-scale"]');
    return {
      box: rect(document.querySelector('[data-testid="layout-box"]')),
      glyphs: Array.from(document.querySelectorAll('[data-glyph]')).map(rect),
      label: label ? rect(label) : null,
      sticky: rect(document.querySelector('main > .sticky')).bottom,
      scrollWidth: document.documentElement.scrollWidth,
      width: innerWidth, height: innerHeight,
    };`);
}

test('at every audience size up to the cap, the icons and their label stay inside the layout box of the window', async () => {
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const tenIcons = await shown(100000, 10);
  // [size, icons, screenshot]
  for (const [size, icons, name] of [[0, 0, '0'], [9, 9, '9'], [10000, 10, '10k'], [250000, 25], [400000, 40, '400k'],
    [999999, 100], [1000000, 100, '1m'], [1234567, 100]]) {
    const at = await shown(size, icons);
    const window = { left: 0, top: 0, right: at.width, bottom: at.height };
    const what = `audience ${size}`;
    for (const g of at.glyphs) assert.ok(inside(g, at.box), `${what}: an icon at ${JSON.stringify(g)} outside the box ${JSON.stringify(at.box)}`);
    if (size > 10) assert.ok(at.label && inside(at.label, at.box) && inside(at.label, window), `${what}: the label at ${JSON.stringify(at.label)}`);
    assert.ok(inside(at.box, window), `${what}: the box ${JSON.stringify(at.box)} leaves the window`);
    assert.ok(at.scrollWidth <= at.width, `${what}: the page scrolls sideways (${at.scrollWidth} px of ${at.width})`);
    assert.ok(at.sticky <= tenIcons.sticky + 0.5, `${what}: the sticky part ends at ${at.sticky} px, at ten icons ${tenIcons.sticky} px`);
    if (name) await saveScreenshot(`audience-${name}`);
  }
});

test('a size that changes a thousand times a second draws no more icons than the cap and ends on the newest size', async () => {
  let most = 0;
  const started = Date.now();
  for (let k = 0; Date.now() - started < 5000 && k < 10000; k++) {
    for (let j = 0; j < 10; j++) sendSize(((k * 10 + j) * 7919) % 1300000);
    if (k % 20 === 0) most = Math.max(most, await glyphs());
    await sleep(10);
  }
  sendSize(250);
  await waitFor('the icons of the newest size', async () => ((await glyphs()) === 3 ? true : undefined), 10000);
  assert.ok(most <= 100, `${most} icons drawn`);
  assert.equal(await s.run('return document.querySelector("[data-testid=audience-scale]").textContent'), 'x100');
});
