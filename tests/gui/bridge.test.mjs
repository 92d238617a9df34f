// The page bridge of the real program: calls and their answers, events from worker threads,
// the refusal of pages the program does not serve, and the served policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, freePort, waitFor } from './harness.mjs';

let driver;
let s;
before(async () => {
  driver = await startDriver();
  s = await driver.session();
});
after(async () => { await driver?.stop(); });

// Posts a raw message to the native handler, bypassing the bridge.
function postRaw(message) {
  return s.runAsync(`const done = arguments[arguments.length - 1];
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellixIpc;
    if (!h) return done({ missing: true });
    h.postMessage(arguments[0]).then((ok) => done({ ok }), (e) => done({ err: String(e && e.message !== undefined ? e.message : e) }));`,
  message);
}

test('calls from the page are answered through the bridge', async () => {
  const cases = [
    ['listen registration', 'plugin:event|listen', { event: 'x', handler: 5 }, { ok: 5 }],
    ['unlisten', 'plugin:event|unlisten', { event: 'x', eventId: 5 }, { ok: null }],
    ['argument missing', 'plugin:event|listen', { event: 'x' },
      { err: 'invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler', type: 'string' }],
    ['name differing in case', 'Ws_get_state', {}, { err: 'Command Ws_get_state not found', type: 'string' }],
    ['name with a trailing blank', 'ws_get_state ', {}, { err: 'Command ws_get_state  not found', type: 'string' }],
    ['name nobody offers', 'ws_server_broadcast', { message: 'x' }, { err: 'Command ws_server_broadcast not found', type: 'string' }],
    ['plugin not registered', 'plugin:shell|open', { path: 'https://norvu.invalid' }, { err: 'Command plugin:shell|open not found', type: 'string' }],
  ];
  for (const [name, cmd, args, expected] of cases) {
    assert.deepEqual(await s.invoke(cmd, args), expected, name);
  }
});

test('the program\'s own commands answer through the bridge, inline and from their tasks', async (t) => {
  const status = await s.invoke('ws_server_status', {});
  assert.deepEqual({ ...status.ok, localIp: undefined },
    { running: false, port: 80, clientCount: 0, localIp: undefined }, JSON.stringify(status));

  // Task commands answer from a worker thread.
  const refused = await s.invoke('ws_server_start', { port: 70000 });
  assert.equal(refused.type, 'string');
  assert.match(refused.err, /^invalid args `port` for command `ws_server_start`: /);
  const port = await freePort();
  t.after(() => s.invoke('ws_server_stop', {}));
  assert.deepEqual(await s.invoke('ws_server_start', { port }), { ok: `WebSocket server started on port ${port}` });
  assert.equal((await s.invoke('ws_server_status', {})).ok.running, true);
});

test('a malformed message is refused on its own reply', async () => {
  const cases = [
    ['not JSON', 'not json', /^invalid IPC message: /],
    ['not a string', { id: 1, cmd: 'ws_get_state' }, /^invalid IPC message: expected a string$/],
    ['arguments not an object', JSON.stringify({ id: 1, cmd: 'ws_get_state', args: [1] }), /^invalid IPC message: "args" must be an object$/],
    ['no id', JSON.stringify({ cmd: 'ws_get_state' }), /^invalid IPC message: "id" must be a non-negative integer$/],
  ];
  for (const [name, message, pattern] of cases) {
    const answer = await postRaw(message);
    assert.ok(answer.err !== undefined, `${name}: ${JSON.stringify(answer)}`);
    assert.match(answer.err, pattern, name);
  }
});

// An OSC message "/fw/seq" with one int32 argument.
function oscInt(address, n) {
  const pad = (b) => Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]);
  const arg = Buffer.alloc(4);
  arg.writeInt32BE(n);
  return Buffer.concat([pad(Buffer.from(address)), pad(Buffer.from(',i')), arg]);
}

test('events emitted on worker threads reach a listener in order, until it unlistens', async (t) => {
  const port = await freePort();
  const started = await s.runAsync(`const done = arguments[arguments.length - 1];
    window.__fwEvents = [];
    window.__PELLIX__.listen('incoming-osc', (e) => window.__fwEvents.push(JSON.parse(e.payload)))
      .then((unlisten) => { window.__fwUnlisten = unlisten; return window.__PELLIX__.invoke('osc_server_start', { port: arguments[0] }); })
      .then((ok) => done({ ok }), (err) => done({ err }));`, port);
  assert.deepEqual(started, { ok: `OSC server started on port ${port}` });
  t.after(() => s.invoke('osc_server_stop', {}));

  const socket = createSocket('udp4');
  t.after(() => socket.close());
  const send = (buf) => new Promise((resolve, reject) => socket.send(buf, port, '127.0.0.1', (e) => (e ? reject(e) : resolve())));
  // The listener binds in its task; wait until a first datagram comes through.
  await waitFor('the listener', async () => {
    await send(oscInt('/fw/probe', 0));
    return (await s.run('return window.__fwEvents.length')) > 0 ? true : undefined;
  }, 10000, 100);
  await s.run('window.__fwEvents.length = 0');

  // Some ten thousand events a second; a call made in the middle of the burst is still
  // answered promptly, so the events do not flood the main loop.
  const count = 2000;
  let call;
  for (let i = 0; i < count; i++) {
    await send(oscInt('/fw/seq', i));
    if (i === count / 2) {
      call = s.runAsync(`const done = arguments[arguments.length - 1]; const t0 = performance.now();
        window.__PELLIX__.invoke('osc_server_status', {}).then((ok) => done({ running: ok.running, ms: performance.now() - t0 }), (err) => done({ err }));`);
    }
    if (i % 50 === 49) await sleep(5);
  }
  const during = await call;
  assert.equal(during.running, true, JSON.stringify(during));
  assert.ok(during.ms < 2000, `answered after ${during.ms} ms`);
  const got = await waitFor('every event', async () => {
    const events = await s.run('return window.__fwEvents');
    return events.length >= count ? events : undefined;
  }, 20000, 100);
  assert.equal(got.length, count);
  assert.ok(got.every((e, i) => e.address === '/fw/seq' && e.args.length === 1 && e.args[0] === i), 'in order, none lost');

  // After unlisten, nothing more reaches the handler.
  assert.deepEqual(await s.runAsync('window.__fwUnlisten().then(arguments[0], (e) => arguments[0]({ err: e }))'), null);
  await s.run('window.__fwEvents.length = 0');
  await send(oscInt('/fw/after', 1));
  await sleep(300);
  assert.equal(await s.run('return window.__fwEvents.length'), 0);
});

test('an event emitted before a command answers reaches the page before the answer', async (t) => {
  const target = createSocket('udp4');
  t.after(() => target.close());
  await new Promise((resolve) => target.bind(0, '127.0.0.1', resolve));
  const port = String(target.address().port);
  const order = await s.runAsync(`const done = arguments[arguments.length - 1];
    const seen = [];
    let unlisten;
    window.__PELLIX__.listen('outgoing-osc', (e) => seen.push('event ' + e.payload))
      .then((u) => { unlisten = u; return window.__PELLIX__.invoke('set_osc_settings', { ip: '127.0.0.1', port: arguments[0], conformArgsToFloat: false }); })
      .then(() => window.__PELLIX__.invoke('send_osc', { address: '/fw/order', args: [1] }))
      .then((ok) => { seen.push('answer ' + ok); unlisten(); done({ seen }); }, (err) => done({ err }));`, port);
  assert.deepEqual(order, { seen: ['event /fw/order [Int(1)]', 'answer Sent OSC: /fw/order [Int(1)]'] });
});

test('answers keep their place after their events while events flood the page', async (t) => {
  const target = createSocket('udp4');
  t.after(() => target.close());
  await new Promise((resolve) => target.bind(0, '127.0.0.1', resolve));
  const listenPort = await freePort();
  const started = await s.runAsync(`const done = arguments[arguments.length - 1];
    window.__fwFlood = 0;
    window.__PELLIX__.listen('incoming-osc', () => { window.__fwFlood++; })
      .then((unlisten) => { window.__fwFloodUnlisten = unlisten; return window.__PELLIX__.invoke('osc_server_start', { port: arguments[0] }); })
      .then((ok) => done({ ok }), (err) => done({ err }));`, listenPort);
  assert.deepEqual(started, { ok: `OSC server started on port ${listenPort}` });
  t.after(() => s.invoke('osc_server_stop', {}));
  t.after(() => s.run('return window.__fwFloodUnlisten()'));

  const flood = createSocket('udp4');
  t.after(() => flood.close());
  const send = (buf) => new Promise((resolve, reject) => flood.send(buf, listenPort, '127.0.0.1', (e) => (e ? reject(e) : resolve())));
  await waitFor('the listener', async () => {
    await send(oscInt('/fw/probe', 0));
    return (await s.run('return window.__fwFlood')) > 0 ? true : undefined;
  }, 10000, 100);

  // Each call's event must be in the page when its answer arrives.
  const calls = s.runAsync(`const done = arguments[arguments.length - 1];
    const seen = new Set();
    const late = [];
    let unlisten;
    window.__PELLIX__.listen('outgoing-osc', (e) => seen.add(e.payload))
      .then((u) => { unlisten = u; return window.__PELLIX__.invoke('set_osc_settings', { ip: '127.0.0.1', port: arguments[0], conformArgsToFloat: false }); })
      .then(async () => {
        for (let i = 0; i < 100; i++) {
          await window.__PELLIX__.invoke('send_osc', { address: '/fw/load/' + i, args: [i] });
          if (!seen.has('/fw/load/' + i + ' [Int(' + i + ')]')) late.push(i);
        }
        await unlisten();
        done({ late });
      })
      .catch((err) => done({ err: String(err) }));`, String(target.address().port));
  let settled = false;
  calls.finally(() => { settled = true; });
  for (let i = 0; i < 20000 && !settled; i++) {
    await send(oscInt('/fw/flood', i));
    if (i % 200 === 199) await sleep(5);
  }
  assert.deepEqual(await calls, { late: [] });
});

test('events and answers keep their order and their exact texts, whatever characters they carry', async (t) => {
  const target = createSocket('udp4');
  t.after(() => target.close());
  await new Promise((resolve) => target.bind(0, '127.0.0.1', resolve));
  // Texts that would end or bend a script literal, or that JSON and script read differently,
  // each with the argument text the program writes for it.
  const cases = [
    ["it's", `"it's"`],
    ['a "quoted" word', String.raw`"a \"quoted\" word"`],
    [String.raw`back\slash \' and \"`, String.raw`"back\\slash \\' and \\\""`],
    ["');window.__fwHit=1;//", `"');window.__fwHit=1;//"`],
    ['</script>', '"</script>"'],
    ['line\nbreak\ttab', String.raw`"line\nbreak\ttab"`],
    ['sep\u2028ara\u2029tors', String.raw`"sep\u{2028}ara\u{2029}tors"`],
    ['é € 😀 \u2027', '"é € 😀 \u2027"'],
    [String.raw`\u2028 as text`, String.raw`"\\u2028 as text"`],
    ['', '""'],
  ];
  const result = await s.runAsync(`const done = arguments[arguments.length - 1];
    const [port, texts] = [arguments[0], arguments[1]];
    const seen = [];
    let unlisten;
    window.__PELLIX__.listen('outgoing-osc', (e) => seen.push('event ' + e.payload))
      .then((u) => { unlisten = u; return window.__PELLIX__.invoke('set_osc_settings', { ip: '127.0.0.1', port, conformArgsToFloat: false }); })
      .then(async () => {
        // Calls in flight together, so that their events and answers share batches.
        await Promise.all(texts.map((text, i) => window.__PELLIX__.invoke('send_osc', { address: '/fw/text/' + i, args: [text] })
          .then((ok) => seen.push('answer ' + ok))));
        await unlisten();
        done({ seen, hit: window.__fwHit === 1 });
      })
      .catch((err) => done({ err: String(err) }));`, String(target.address().port), cases.map(([text]) => text));
  assert.equal(result.err, undefined, result.err);
  assert.equal(result.hit, false, 'no text ran as script');
  assert.equal(result.seen.length, cases.length * 2, JSON.stringify(result.seen));
  // Each call's event, with its text exactly, comes before the call's answer.
  cases.forEach(([, shown], i) => {
    const event = `/fw/text/${i} [String(${shown})]`;
    const at = result.seen.indexOf(`event ${event}`);
    assert.ok(at >= 0, `event ${i}: ${JSON.stringify(result.seen)}`);
    assert.ok(result.seen.indexOf(`answer Sent OSC: ${event}`) > at, `answer ${i} after its event: ${JSON.stringify(result.seen)}`);
  });
  // The program runs the calls in the order they came, so their events and answers keep it.
  const order = (kind) => result.seen.filter((e) => e.startsWith(kind)).map((e) => Number(/\/fw\/text\/(\d+)/.exec(e)[1]));
  assert.deepEqual(order('event'), cases.map((_, i) => i));
  assert.deepEqual(order('answer'), cases.map((_, i) => i));
});

test('an inline script whose hash the policy does not list does not run', async () => {
  const result = await s.runAsync(`const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    window.__fwInline = false;
    const script = document.createElement('script');
    script.textContent = 'window.__fwInline = true;';
    document.body.appendChild(script);
    fetch(location.href).then((r) => setTimeout(() => done({
      ran: window.__fwInline, violations, policy: r.headers.get('content-security-policy'),
    }), 200));`);
  assert.equal(result.ran, false);
  assert.ok(result.violations.some((d) => d.startsWith('script-src')), JSON.stringify(result.violations));
  assert.match(result.policy ?? '', /script-src 'self' 'unsafe-inline'( 'sha256-[A-Za-z0-9+/]{43}=')+/);
});
