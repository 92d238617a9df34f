// The user's disconnect while the Secret Service is gone: the real program on a D-Bus session
// of its own, whose keyring daemon the test stops mid-run and starts again, with no service
// that the bus could start in its place. The token cannot be forgotten then; the disconnect
// still holds at the next start, with the keyring back and the token still in it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectionButtonLabel, quitProgram as quit, startDriver, startReadyProgram, waitConnectionLabel as waitLabel, waitFor } from './harness.mjs';
import { makeToken, startOutputService } from './layout-service.mjs';

const startProgram = () => startReadyProgram(driver);

const layoutId = 'KLD-KEYRING1';
const token = makeToken(layoutId);

// A session bus without service directories: a name nobody owns stays unowned.
const busConfig = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

let dir;
let bus;
let busAddress;
let keyring;
let driver;
let service;

function startBus() {
  const config = join(dir, 'bus.conf');
  writeFileSync(config, busConfig);
  const child = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the bus did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, address: out.split('\n')[0] });
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the bus exited with ${code}`)); });
  });
}

function secretServiceOwned() {
  return new Promise((resolve) => {
    execFile('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress }, timeout: 5000 },
    (err, stdout) => resolve(!err && stdout.includes('boolean true')));
  });
}

// The keyring daemon keeps its unlocked keyring in its own home, so a restart finds the token.
async function startKeyring() {
  const home = join(dir, 'keyring');
  mkdirSync(home, { recursive: true });
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  child.stdin.end('x');
  await waitFor('the Secret Service', async () => ((await secretServiceOwned()) ? true : undefined), 10000, 100);
  return child;
}

async function stopKeyring() {
  const exited = new Promise((ok) => keyring.once('exit', ok));
  keyring.kill('SIGTERM');
  await exited;
  keyring = undefined;
  await waitFor('the Secret Service to be gone', async () => ((await secretServiceOwned()) ? undefined : true), 10000, 100);
}


// The texts of the console's "State" lines, the filter ticked first.
const stateLines = (s) => s.run(`const box = [...document.querySelectorAll('[data-testid="console"] label')]
    .find((l) => l.textContent.trim() === 'State')?.querySelector('input');
  if (box && !box.checked) box.click();
  return [...document.querySelectorAll('[data-testid="console-list"] [data-entry-id] span:nth-child(3)')].map((e) => e.textContent);`);

const settingsFile = () => join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix', 'settings.json');

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'pellix-keyring-'));
  ({ child: bus, address: busAddress } = await startBus());
  keyring = await startKeyring();
  service = await startOutputService({ token });
  driver = await startDriver({ env: { DBUS_SESSION_BUS_ADDRESS: busAddress } });
});

after(async () => {
  await driver?.stop();
  await service?.close();
  keyring?.kill('SIGKILL');
  bus?.kill('SIGKILL');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a disconnect whose token the gone keyring cannot forget is said in the console, and no later start connects', async (t) => {
  const s = await startProgram();
  t.after(() => s.end());
  // The user connects with a pasted token, which the program stores in the keyring.
  await s.click(await s.find('css selector', '[data-testid="connection-button"]'));
  await waitFor('the connect dialog', async () =>
    ((await s.run(`return !!document.querySelector('.modal.modal-open #url-input')`)) ? true : undefined));
  await s.click(await s.find('xpath', "//div[contains(@class,'modal-open')]//button[normalize-space()='Token']"));
  await s.type(await s.find('css selector', '#token-input'), token);
  await s.type(await s.find('css selector', '#socket-url-input'), service.socketUrl);
  await s.click(await s.find('xpath', "//div[contains(@class,'modal-open')]//button[normalize-space()='Connect']"));
  await waitLabel(s, 'Connected');
  assert.equal((await s.invoke('retrieve_qe_token', {})).ok?.token, token);

  await stopKeyring();
  await s.click(await s.find('css selector', '[data-testid="connection-button"]'));
  await waitLabel(s, 'Connect');
  await waitFor('the session to end', async () => (service.openSessions().length === 0 ? true : undefined));
  const line = await waitFor('the console line', async () =>
    (await stateLines(s)).find((l) => l.startsWith('Failed to clear token: ')), 10000, 100);
  assert.ok(!line.includes(token), 'the token is not in the line');
  const file = await waitFor('the disconnect saved', () => {
    const saved = JSON.parse(readFileSync(settingsFile(), 'utf8'));
    return saved.userDisconnected === true ? saved : undefined;
  });
  assert.equal(Object.keys(file).length, 18);
  assert.equal(file.oscIp, '127.0.0.1');
  await quit(s);

  // The keyring is back with the token in it; the start connects nothing all the same.
  keyring = await startKeyring();
  const sessions = service.sessions.length;
  const next = await startProgram();
  t.after(() => next.end());
  assert.equal((await next.invoke('retrieve_qe_token', {})).ok?.token, token);
  // The automatic connection would have been made at once; give it ample time to show.
  await sleep(3000);
  assert.equal(await connectionButtonLabel(next), 'Connect');
  assert.equal(service.sessions.length, sessions);
  await quit(next);
});
