// The interface's browser tests run against a fake of the program's bridge
// (ui/tests/browser/fake-bridge.js). This runs one script of store, menu, event and command
// calls against the real program and against the fake, and compares the answers, so that the
// fake cannot drift from the host unnoticed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, startDriver } from './harness.mjs';
import { launchBrowser, openPage, startServer } from '../../ui/tests/browser/harness.mjs';

// Runs in the page: every answer or rejection in order. Resource ids are numbered by first
// appearance, since the two sides hand out different numbers. `closedPort` names a loopback
// port nobody listens on; on the fake, the connection states the program would report are
// emitted by the script itself.
async function script(closedPort) {
  const B = window.__PELLIX__;
  const fake = window.__PELLIX_FAKE__;
  const ids = new Map();
  const rid = (n) => {
    if (!ids.has(n)) ids.set(n, `rid${ids.size + 1}`);
    return ids.get(n);
  };
  const real = (n) => [...ids.entries()].find(([, v]) => v === n)[0];
  const out = [];
  const call = async (label, cmd, args, shape = (v) => v) => {
    try {
      out.push([label, 'ok', shape(await B.invoke(cmd, args))]);
    } catch (e) {
      out.push([label, 'err', typeof e, typeof e === 'string' ? e.replace(/\d+/g, 'N') : String(e)]);
    }
  };
  const first = ([r, id]) => [rid(r), typeof id];

  // The store.
  await call('load', 'plugin:store|load', { path: 'compare.json' }, rid);
  const store = real('rid1');
  await call('get absent', 'plugin:store|get', { rid: store, key: 'oscIp' });
  await call('set', 'plugin:store|set', { rid: store, key: 'oscIp', value: '10.0.0.1' });
  await call('set list', 'plugin:store|set', { rid: store, key: 'rows', value: [{ oscAddress: '/a', messageType: 'postcard' }] });
  await call('set null', 'plugin:store|set', { rid: store, key: 'port', value: null });
  await call('get', 'plugin:store|get', { rid: store, key: 'oscIp' });
  await call('get list', 'plugin:store|get', { rid: store, key: 'rows' });
  await call('get null', 'plugin:store|get', { rid: store, key: 'port' });
  await call('save', 'plugin:store|save', { rid: store });
  await call('load again', 'plugin:store|load', { path: 'compare.json' }, rid);
  await call('outside path', 'plugin:store|load', { path: '../outside.json' });
  await call('get without key', 'plugin:store|get', { rid: store });
  // A text with a lone UTF-16 surrogate cannot cross the bridge as JSON: the whole message is refused.
  await call('set a lone surrogate', 'plugin:store|set', { rid: store, key: 'oscIp', value: '127.0.0.1\uD800' });
  await call('set a lone surrogate in a key', 'plugin:store|set', { rid: store, key: '\uDC00', value: 1 });
  await call('set two lone high surrogates', 'plugin:store|set', { rid: store, key: 'oscIp', value: '\uD800\uD800' });
  await call('set a lone high surrogate before a line break', 'plugin:store|set', { rid: store, key: 'oscIp', value: 'a\uDBFF\nb' });
  await call('set a surrogate pair', 'plugin:store|set', { rid: store, key: 'pair', value: '\uD83D\uDE00' });
  await call('get after the refusal', 'plugin:store|get', { rid: store, key: 'oscIp' });
  await call('osc settings with a lone surrogate', 'set_osc_settings', { ip: '127.0.0.1\uDBFF', port: '9000', conformArgsToFloat: false });

  // The menu, as the View menu is built.
  await call('new check', 'plugin:menu|new', { kind: 'Check', options: { id: 'toggle-x', text: 'Enable X', checked: true } }, first);
  const check = real('rid' + ids.size);
  await call('default', 'plugin:menu|create_default', {}, first);
  const menu = real('rid' + ids.size);
  await call('get view', 'plugin:menu|get', { rid: menu, id: 'view' });
  let view;
  const items = await B.invoke('plugin:menu|items', { rid: menu });
  out.push(['items', 'ok', items.map(([, kind]) => kind)]);
  for (const [r, kind] of items) {
    await call('submenu text', 'plugin:menu|text', { rid: r });
    if (kind === 'Submenu' && (await B.invoke('plugin:menu|text', { rid: r })) === 'View') view = r;
  }
  await call('view items', 'plugin:menu|items', { rid: view }, (list) => list.map(([, kind]) => kind));
  await call('append', 'plugin:menu|append', { rid: view, items: [check] });
  await call('view items after', 'plugin:menu|items', { rid: view }, (list) => list.map(([r, kind]) => [r === check, kind]));
  await call('set as app menu', 'plugin:menu|set_as_app_menu', { rid: menu }, (v) => (v === null ? null : [typeof v[0], v[1]]));
  await call('is checked', 'plugin:menu|is_checked', { rid: check });
  await call('set checked', 'plugin:menu|set_checked', { rid: check, checked: false });
  await call('is checked after', 'plugin:menu|is_checked', { rid: check });
  await call('text of a menu', 'plugin:menu|text', { rid: menu });
  await call('check of a submenu', 'plugin:menu|is_checked', { rid: view });
  await call('items of a check', 'plugin:menu|items', { rid: check });

  // An event and its listener.
  const seen = [];
  const unlisten = await B.listen('connection-state-changed', (e) => seen.push(e));
  out.push(['unlisten type', 'ok', typeof unlisten]);
  await call('connect', 'ws_connect', { socketUrl: `ws://127.0.0.1:${closedPort}`, qeToken: 'x' });
  if (fake) fake.emit('connection-state-changed', 'connecting');
  const deadline = Date.now() + 5000;
  while (seen.length === 0 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 20));
  const e = seen[0];
  out.push(['event', 'ok', e && [Object.keys(e).sort(), e.event, typeof e.id, e.payload]]);
  await call('disconnect', 'ws_disconnect', {});
  try {
    out.push(['unlisten', 'ok', await unlisten()]);
  } catch (err) {
    out.push(['unlisten', 'err', String(err)]);
  }

  // The page's other start-up commands.
  await call('state', 'ws_get_state', {});
  await call('osc settings', 'set_osc_settings', { ip: '127.0.0.1', port: '9000', conformArgsToFloat: false });
  await call('rate limiter', 'set_rate_limiter_config', { strategy: 'aggregate', rateMs: 20, maxQueueSize: 5, messageTypeMappings: [] });
  await call('unknown strategy', 'set_rate_limiter_config', { strategy: 'bogus', rateMs: 20, maxQueueSize: 5, messageTypeMappings: [] });
  // The two pushes read their arguments by JSON type and refuse any other with the reader's words.
  const osc = { ip: '127.0.0.1', port: '9000', conformArgsToFloat: false };
  await call('port as a number', 'set_osc_settings', { ...osc, port: 7000 });
  await call('address as null', 'set_osc_settings', { ...osc, ip: null });
  await call('flag as text', 'set_osc_settings', { ...osc, conformArgsToFloat: 'true' });
  await call('flag missing', 'set_osc_settings', { ip: '127.0.0.1', port: '9000' });
  const limiter = { strategy: 'discard', rateMs: 20, maxQueueSize: 5, messageTypeMappings: [] };
  for (const [label, args] of Object.entries({
    'rate as text': { rateMs: '50' },
    'rate as null': { rateMs: null },
    'rate as a fraction': { rateMs: 12.5 },
    'rate below zero': { rateMs: -1 },
    'rate as a flag': { rateMs: true },
    'bound beyond 64 bits': { maxQueueSize: 1e20 },
    'bound as a list': { maxQueueSize: [5] },
    'bound of 2^63': { maxQueueSize: 2 ** 63 },
    'strategy in another case': { strategy: 'Discard' },
    'strategy as a number': { strategy: 1 },
    'mappings as an object': { messageTypeMappings: {} },
    'a row as an object': { messageTypeMappings: [{ oscAddress: '/b', messageType: 'default' }] },
    'a pair with a number': { messageTypeMappings: [['/b', 5]] },
    'a pair of one': { messageTypeMappings: [['/b']] },
    'a pair of three': { messageTypeMappings: [['/b', 'default', 'x']] },
    'pairs of other types': { messageTypeMappings: [['/b', 'Postcard'], ['/c', 'default']] },
  })) {
    await call(label, 'set_rate_limiter_config', { ...limiter, ...args });
  }
  await call('stored token', 'retrieve_qe_token', {});
  await call('unknown command', 'no_such_command', {});
  return out;
}

let driver;
let server;
let browser;
before(async () => {
  driver = await startDriver();
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  await driver?.stop();
});

test('the fake bridge answers the store, menu, event and command calls as the program does', async (t) => {
  const closedPort = await freePort();
  const s = await driver.session();
  t.after(() => s.end());
  const fromProgram = await s.runAsync(`const done = arguments[arguments.length - 1];
    (${script.toString()})(arguments[0]).then(done, (e) => done({ error: String(e) }));`, closedPort);
  assert.ok(Array.isArray(fromProgram), JSON.stringify(fromProgram));

  const { page, context } = await openPage(browser, server.url, { time: false });
  t.after(() => context.close());
  const fromFake = await page.evaluate(script, closedPort);

  const differences = [];
  for (let i = 0; i < Math.max(fromProgram.length, fromFake.length); i++) {
    const [a, b] = [JSON.stringify(fromProgram[i]), JSON.stringify(fromFake[i])];
    if (a !== b) differences.push(`program ${a}\n   fake ${b}`);
  }
  assert.deepEqual(differences, []);
});
