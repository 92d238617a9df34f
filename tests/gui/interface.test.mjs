// The real web interface in the real program under Xvfb: it boots from the embedded assets under
// the content security policy, saves its settings in the program's data folder, shows a real
// connection state as a console line and puts its View menu into the native menu bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDriver, waitFor } from './harness.mjs';
import { startLayoutService } from './ws-peer.mjs';

let driver;
let s;
let service;
before(async () => {
  driver = await startDriver();
  s = await driver.session();
  service = await startLayoutService();
});
after(async () => {
  await s?.invoke('ws_disconnect', {}).catch(() => {});
  await driver?.stop();
  await service?.close();
});

const settingsFile = () => join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix', 'settings.json');

// The console's rows as shown: {label, message}, newest first.
const consoleRows = () =>
  s.run(`return Array.from(document.querySelectorAll('[data-testid="console-list"] [data-entry-id]')).map((row) => {
    const [, label, message] = Array.from(row.children).map((c) => c.textContent.trim());
    return { label, message };
  })`);

test('the interface boots from the embedded assets under the policy without a violation', async () => {
  await waitFor('the start-up to finish', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  const page = await s.run(`return {
    title: document.title,
    word: document.querySelector('header')?.textContent.includes('Pellix'),
    logo: (() => { const img = document.querySelector('header img'); return img && img.complete ? img.naturalWidth : 0; })(),
    stylesheets: document.styleSheets.length,
    background: getComputedStyle(document.documentElement).backgroundColor,
  }`);
  assert.equal(page.title, 'Norvu Pellix');
  assert.equal(page.word, true);
  assert.equal(page.logo, 1306);
  assert.ok(page.stylesheets >= 1);

  // Each kind of thing the policy governs worked while the page booted: the inline boot script
  // (admitted by its hash) mounted the page, every preloaded module loads, the stylesheet and
  // the fonts apply, the inline style attribute of the mount point holds.
  const governed = await s.runAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const modules = Array.from(document.querySelectorAll('link[rel=modulepreload]')).map((l) => l.href);
      const loaded = await Promise.all(modules.map((m) => import(m).then(() => true, (e) => String(e))));
      await document.fonts.ready;
      return {
        modules: modules.length, loaded: loaded.filter((x) => x === true).length,
        mountPoint: getComputedStyle(document.querySelector('body > div')).display,
        font: getComputedStyle(document.documentElement).fontFamily,
        fontLoaded: Array.from(document.fonts).some((f) => f.family.includes('Pellix Sans') && f.status === 'loaded'),
        button: getComputedStyle(document.querySelector('[data-testid=connection-button]')).borderTopLeftRadius !== '0px',
      };
    })().then(done, (e) => done({ error: String(e) }));`);
  assert.ok(governed.modules >= 5, JSON.stringify(governed));
  assert.deepEqual(governed, {
    modules: governed.modules, loaded: governed.modules, mountPoint: 'contents', font: '"Pellix Sans", sans-serif',
    fontLoaded: true, button: true,
  });

  // From here on every violation is recorded; an inline script the policy does not list shows
  // that the record works. The later tests of this file add nothing to it.
  const probe = await s.runAsync(`const done = arguments[arguments.length - 1];
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__unlisted = true;';
    document.body.append(script);
    setTimeout(() => { done({ ran: window.__unlisted === true, seen: window.__violations.splice(0) }); }, 300);`);
  assert.equal(probe.ran, false);
  assert.ok(probe.seen.some((d) => d.startsWith('script-src')), JSON.stringify(probe.seen));
});

test('the settings are written as "settings.json" in the data folder with all 17 keys', async () => {
  const saved = await waitFor('the settings file', () => {
    if (!existsSync(settingsFile())) return undefined;
    const file = JSON.parse(readFileSync(settingsFile(), 'utf8'));
    return Object.keys(file).length === 17 ? file : undefined;
  });
  assert.deepEqual(saved, {
    url: '', oscIp: '127.0.0.1', oscPort: '9000', conformArgsToFloat: false, rateLimitStrategy: 'none',
    rateLimitMs: 16, rateLimitMaxQueueSize: 1000, messageTypeMappings: [], wsServerEnabled: false, wsServerPort: 8080,
    oscServerEnabled: false, oscServerPort: 9001, httpPollerEnabled: false, httpPollerUrl: '', httpPollerIntervalMs: 100,
    rateLimiterEnabled: false, projectId: '',
  });
});

test('a real connection state shows as a console line and on the connection button', async () => {
  const answer = await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'not-a-real-token' });
  assert.deepEqual(answer, { ok: null });
  const rows = await waitFor('the "Connected" line', async () => {
    const shown = await consoleRows();
    return shown.some((r) => r.label === 'CONN' && r.message === 'Connected') ? shown : undefined;
  });
  assert.ok(rows.some((r) => r.label === 'CONN' && r.message === 'Connecting'));
  assert.equal(service.clients.length, 1);
  assert.equal(service.clients[0].url, '/?qeToken=not-a-real-token');
  assert.equal(await s.run('return document.querySelector("[data-testid=connection-button]").textContent.trim()'), 'Connected');
  // The token is not on the page.
  assert.ok(!(await s.run('return document.body.innerText')).includes('not-a-real-token'));

  assert.deepEqual(await s.invoke('ws_disconnect', {}), { ok: null });
  await waitFor('the "Disconnected" line', async () =>
    ((await consoleRows())[0]?.message === 'Disconnected' ? true : undefined));
});

test('the native menu bar holds the View menu with the four check items', async () => {
  // Setting a menu answers the one it replaces: the interface's own application menu.
  const found = await s.runAsync(`const done = arguments[arguments.length - 1];
    const I = window.__PELLIX__.invoke;
    (async () => {
      const [probe] = await I('plugin:menu|new', { kind: 'Menu', options: {} });
      const [app] = await I('plugin:menu|set_as_app_menu', { rid: probe });
      await I('plugin:menu|set_as_app_menu', { rid: app });
      const menus = [];
      for (const [rid, kind] of await I('plugin:menu|items', { rid: app })) {
        if (kind !== 'Submenu') continue;
        const items = [];
        for (const [item, itemKind] of await I('plugin:menu|items', { rid })) {
          items.push([itemKind, await I('plugin:menu|text', { rid: item }), itemKind === 'Check' ? await I('plugin:menu|is_checked', { rid: item }) : null]);
        }
        menus.push({ text: await I('plugin:menu|text', { rid }), items });
      }
      return menus;
    })().then(done, (e) => done({ error: String(e) }));`);
  const view = found.find((m) => m.text === 'View');
  assert.ok(view, JSON.stringify(found));
  assert.deepEqual(view.items.filter(([kind]) => kind === 'Check'), [
    ['Check', 'Enable OSC Server', false],
    ['Check', 'Enable WebSocket Server', false],
    ['Check', 'Enable HTTP Poller', false],
    ['Check', 'Enable Rate Limiter', false],
  ]);
  // The bar takes its room above the web view.
  const rect = await s.get('/window/rect');
  assert.ok(rect.height - (await s.run('return window.innerHeight')) >= 15);
  assert.deepEqual(await s.run('return window.__violations'), []);
});
