// Stored settings of another type in the real program. settings.json is written before the
// program starts, as a hand or another build leaves it: the port as a number, the float flag and
// the rate as text, a queue bound beyond 64 bits, a strategy in another case and an aggregator row
// of another shape. The interface pushes what its fields show in the types the commands read, so
// the program applies them, and the file keeps them as stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDriver, waitFor } from './harness.mjs';

let driver;
let s;
let target;
let port;
const received = [];
const settingsFile = () => join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix', 'settings.json');
const rows = [{ oscAddress: '/a', messageType: 'postcard' }, { oscAddress: '/b', messageType: 5 }];

before(async () => {
  target = createSocket('udp4');
  target.on('message', (m) => received.push(m.toString('latin1')));
  await new Promise((ok) => target.bind(0, '127.0.0.1', ok));
  port = target.address().port;
  driver = await startDriver();
  mkdirSync(join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix'), { recursive: true });
  writeFileSync(settingsFile(), `{"oscIp":"127.0.0.1","oscPort":${port},"conformArgsToFloat":"true","rateLimitMs":"50",` +
    `"rateLimitMaxQueueSize":100000000000000000000,"rateLimitStrategy":"Discard","messageTypeMappings":${JSON.stringify(rows)}}`);
  s = await driver.session();
  await waitFor('the start-up to finish', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
});

after(async () => {
  await driver?.stop();
  target?.close();
});

test('a port stored as a number is the OSC target: send_osc reaches it', async () => {
  assert.deepEqual(await s.run('return Array.from(document.querySelectorAll("[data-testid=osc-parameters] input")).map((i) => i.type === "checkbox" ? i.checked : i.value)'),
    ['127.0.0.1', String(port), true]);
  // The push may still be on its way when the first message goes out: sent again until one arrives.
  await waitFor(`a datagram on port ${port}`, async () => {
    if (received.some((m) => m.startsWith('/stored/port'))) return true;
    await s.invoke('send_osc', { address: '/stored/port', args: [1] });
    return undefined;
  }, 10000, 200);
});

test('the rate limiter values stored as text or beyond range are in force as the page shows them', async () => {
  const config = await waitFor('the pushed configuration', async () => {
    const answer = await s.invoke('get_rate_limiter_config', {});
    return answer.ok?.rateMs === 50 ? answer.ok : undefined;
  });
  assert.deepEqual(config, { strategy: 'none', rateMs: 50, maxQueueSize: 1000, messageTypeMap: { '/a': 'postcard' } });
});

test('the file keeps every stored value as it was stored', async () => {
  const saved = await waitFor('the first save', () => {
    if (!existsSync(settingsFile())) return undefined;
    const file = JSON.parse(readFileSync(settingsFile(), 'utf8'));
    return Object.keys(file).length === 17 ? file : undefined;
  });
  assert.deepEqual(
    [saved.oscPort, saved.conformArgsToFloat, saved.rateLimitMs, saved.rateLimitMaxQueueSize, saved.rateLimitStrategy, saved.messageTypeMappings],
    [port, 'true', '50', 1e20, 'Discard', rows]);
});

// A pasted text can carry a lone UTF-16 surrogate, which the bridge's JSON refuses. The page
// stores it as well-formed text, and a later edit of another field is saved too: after a restart
// both are what the fields held.
test('a lone surrogate in a text field is stored as U+FFFD and keeps no later save from the file', async () => {
  const setField = (label, value) => s.run(`const input = [...document.querySelectorAll("[data-testid=osc-parameters] label")]
      .find((l) => l.textContent.includes(arguments[0])).querySelector("input");
    input.value = arguments[1];
    input.dispatchEvent(new Event("input", { bubbles: true }));`, label, value);
  await setField('OSC IP', '127.0.0.1\uD800');
  await setField('OSC Port', '6666');
  const saved = await waitFor('the port saved', () => {
    const file = JSON.parse(readFileSync(settingsFile(), 'utf8'));
    return file.oscPort === '6666' ? file : undefined;
  });
  assert.equal(saved.oscIp, '127.0.0.1\uFFFD');
  await s.end();
  s = await driver.session();
  await waitFor('the start-up to finish', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  assert.deepEqual(await s.run('return Array.from(document.querySelectorAll("[data-testid=osc-parameters] input[type=text]")).map((i) => i.value)'),
    ['127.0.0.1\uFFFD', '6666']);
  const file = JSON.parse(readFileSync(settingsFile(), 'utf8'));
  assert.deepEqual([file.oscIp, file.oscPort, file.rateLimitStrategy, file.messageTypeMappings], ['127.0.0.1\uFFFD', '6666', 'Discard', rows]);
});
