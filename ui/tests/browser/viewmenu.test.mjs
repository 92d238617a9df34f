import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { calls, until, useBrowser } from './harness.mjs';

const env = useBrowser({ before, after });

test('the View menu gets four check items marked from the loaded flags; choosing one toggles its section', async () => {
  const files = { 'settings.json': { wsServerEnabled: true } };
  const { page, context } = await env.open({ fake: { files } });
  try {
    await page.waitForSelector('[data-ready="true"]');
    const view = await page.evaluate(() => {
      const fake = window.__PELLIX_FAKE__;
      const sub = fake.menu.app.items.find((i) => i.kind === 'Submenu' && i.text === 'View');
      return sub.items.map((i) => ({ kind: i.kind, id: i.id, text: i.text, checked: i.checked }));
    });
    assert.deepEqual(view.slice(1), [
      { kind: 'Check', id: 'toggle-osc-server', text: 'Enable OSC Server', checked: false },
      { kind: 'Check', id: 'toggle-ws-server', text: 'Enable WebSocket Server', checked: true },
      { kind: 'Check', id: 'toggle-http-poller', text: 'Enable HTTP Poller', checked: false },
      { kind: 'Check', id: 'toggle-rate-limiter', text: 'Enable Rate Limiter', checked: false },
    ]);
    assert.equal(view[0].text, 'Toggle Full Screen');
    assert.equal(await page.locator('[data-section="ws-server"]').count(), 1);

    const pushes = (await calls(page, 'set_osc_settings')).length;
    await page.evaluate(() => window.__PELLIX_FAKE__.menu.click('toggle-rate-limiter'));
    await until('the Rate Limiter section', async () => ((await page.locator('[data-section="rate-limiter"]').count()) === 1 ? true : undefined));
    await until('the save', async () => ((await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].rateLimiterEnabled)) ? true : undefined));
    assert.equal((await calls(page, 'set_osc_settings')).length, pushes + 1);
    await page.evaluate(() => window.__PELLIX_FAKE__.menu.click('toggle-ws-server'));
    await until('the WebSocket section to go', async () => ((await page.locator('[data-section="ws-server"]').count()) === 0 ? true : undefined));

    // A reload makes a new default menu with a new set of items, not a second set in the old one.
    await page.reload();
    await page.waitForSelector('[data-ready="true"]');
    const checks = await page.evaluate(() => {
      const sub = window.__PELLIX_FAKE__.menu.app.items.find((i) => i.text === 'View');
      return sub.items.filter((i) => i.kind === 'Check').map((i) => i.checked);
    });
    assert.deepEqual(checks, [false, false, false, true]);
  } finally {
    await context.close();
  }
});

// The default menu is the framework's: it may already hold an item with the id "view" or
// "View", a submenu or not. Only a submenu found by id is taken; otherwise the first submenu
// whose text is "View"; otherwise a new "View" submenu ends the menu bar.
test('the check items go into the default menu\'s own "View" submenu, found by id or else by text', async () => {
  // [name, the default menu's top-level items as [kind, id, text], where the four items go]
  const cases = [
    ['an item "view" that is no submenu, and a "View" submenu', [['Submenu', 'file', 'File'], ['MenuItem', 'view', 'View'], ['Submenu', 'v2', 'View']], 'v2'],
    ['a check item "View", and a "View" submenu', [['Check', 'View', 'View'], ['Submenu', 'v2', 'View']], 'v2'],
    ['a submenu "view" of another text', [['Submenu', 'v2', 'View'], ['Submenu', 'view', 'Show']], 'view'],
    ['a submenu "View" found by id before the text', [['Submenu', 'v2', 'View'], ['Submenu', 'View', 'Look']], 'View'],
    ['an item "view" that is no submenu, and no "View" submenu', [['MenuItem', 'view', 'View'], ['Submenu', 'file', 'File']], 'new'],
  ];
  const handlers = {
    'plugin:menu|create_default': async () => {
      const invoke = window.__PELLIX__.invoke;
      const make = async (kind, options) => (await invoke('plugin:menu|new', { kind, options }))[0];
      const items = [];
      for (const [kind, id, text] of window.__DEFAULT_MENU__) {
        const options = { id, text };
        if (kind === 'Submenu') options.items = [await make('MenuItem', { id: `${id}-inner`, text: 'Inner' })];
        items.push(await make(kind, options));
      }
      return invoke('plugin:menu|new', { kind: 'Menu', options: { items } });
    },
  };
  for (const [name, layout, target] of cases) {
    const { page, context, logs } = await env.open({ handlers, load: false });
    try {
      await page.addInitScript((l) => { window.__DEFAULT_MENU__ = l; }, layout);
      await page.goto(env.server.url);
      await page.waitForSelector('[data-ready="true"]');
      const top = await page.evaluate(() => window.__PELLIX_FAKE__.menu.app.items.map((i) => ({
        kind: i.kind, id: i.id, text: i.text, checks: i.items.filter((c) => c.kind === 'Check').map((c) => c.id),
      })));
      const four = ['toggle-osc-server', 'toggle-ws-server', 'toggle-http-poller', 'toggle-rate-limiter'];
      const expected = layout.map(([kind, id, text]) => ({ kind, id, text, checks: id === target ? four : [] }));
      if (target === 'new') expected.push({ kind: 'Submenu', id: 'view', text: 'View', checks: four });
      assert.deepEqual(top, expected, name);
      assert.equal(logs.lines.some((l) => l.text.startsWith('Failed to create native menu:')), false, name);
    } finally {
      await context.close();
    }
  }
});

// The system keeps the ports below net.ipv4.ip_unprivileged_port_start (1024 on Debian) for
// root. "bound", or the error code, of a bind of 0.0.0.0 (as the program's server binds) by a
// user without privileges. A port another program holds at the moment answers EADDRINUSE.
async function bindWithoutPrivileges(port) {
  if (process.getuid?.() !== 0) {
    return new Promise((done) => {
      const server = createServer();
      server.on('error', (e) => done(e.code ?? String(e)));
      server.listen(port, '0.0.0.0', () => server.close(() => done('bound')));
    });
  }
  const script = `const s = require('node:net').createServer();
    s.on('error', (e) => { console.log(e.code); process.exit(0); });
    s.listen(Number(process.argv[1]), '0.0.0.0', () => { console.log('bound'); s.close(); });`;
  const run = spawnSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', script,
    String(port)], { encoding: 'utf8', timeout: 10000 });
  if (run.error) throw run.error;
  return run.stdout.trim();
}

test('the WebSocket server switched on with the default port starts on one a user without privileges can bind', async () => {
  const { page, context } = await env.open({});
  try {
    await page.waitForSelector('[data-ready="true"]');
    await page.evaluate(() => window.__PELLIX_FAKE__.menu.click('toggle-ws-server'));
    const [start] = await until('the server start', async () => {
      const started = await calls(page, 'ws_server_start');
      return started.length > 0 ? started : undefined;
    });
    const bind = await bindWithoutPrivileges(start.args.port);
    assert.ok(['bound', 'EADDRINUSE'].includes(bind), `port ${start.args.port}: ${bind}`);
    assert.equal(start.args.port, 8080);
    // The check tells a reserved port from a free one.
    const firstFree = Number(readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8'));
    if (firstFree > 80) assert.equal(await bindWithoutPrivileges(80), 'EACCES');
  } finally {
    await context.close();
  }
});
