// Connecting the real program to a fake layout service through the page's own controls: a
// pasted token, an output URL, the automatic connection after a restart, the disconnect that
// forgets the credentials, and the output window opened and closed from its menu. The
// credentials go through the real Secret Service (run under scripts/with-keyring.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectionButtonLabel, quitProgram as quit, startDriver, startReadyProgram, waitConnectionLabel as waitLabel, waitFor } from './harness.mjs';
import { makeToken, startOutputService } from './layout-service.mjs';

const startProgram = () => startReadyProgram(driver);

const ENTER = '\uE007';
const layoutId = 'KLD-GUI12345';
const token = makeToken(layoutId);

let driver;
let service;

const css = (s, selector) => s.find('css selector', selector);
const xpath = (s, path) => s.find('xpath', path);
const click = (s, id) => s.click(id);
const type = (s, id, text) => s.type(id, text);


async function openDialog(s) {
  await click(s, await css(s, '[data-testid="connection-button"]'));
  await waitFor('the connect dialog', async () =>
    ((await s.run(`return !!document.querySelector('.modal.modal-open #url-input')`)) ? true : undefined));
}

const dialogConnect = (s) => xpath(s, "//div[contains(@class,'modal-open')]//button[normalize-space()='Connect']");

before(async () => {
  service = await startOutputService({ token });
  driver = await startDriver();
  // Start from no stored credentials, whatever an earlier test left in the keyring.
  const s = await driver.session();
  assert.deepEqual(await s.invoke('clear_qe_token', {}), { ok: null });
  await quit(s);
});

after(async () => {
  if (driver) {
    const s = await driver.session().catch(() => null);
    if (s) await s.invoke('clear_qe_token', {}).catch(() => {});
    await driver.stop();
  }
  await service?.close();
});

test('a pasted token with a ws:// URL connects, and the session carries the token', async (t) => {
  const s = await startProgram();
  t.after(() => s.end());
  assert.equal(await connectionButtonLabel(s), 'Connect');
  await openDialog(s);
  await click(s, await xpath(s, "//div[contains(@class,'modal-open')]//button[normalize-space()='Token']"));
  await type(s, await css(s, '#token-input'), `  ${token}\n`);
  await type(s, await css(s, '#socket-url-input'), service.socketUrl);
  await click(s, await dialogConnect(s));
  await waitLabel(s, 'Connected');
  assert.equal(service.openSessions().length, 1);
  assert.equal(service.sessions.at(-1).url, `/socket/?qeToken=${token}`);
  assert.equal(await s.run(`return document.querySelector('.modal.modal-open') === null`), true);
  assert.match(await s.run('return document.body.textContent'), new RegExp(layoutId));
  await quit(s);
});

test('the next start connects at once with the stored token; the disconnect ends it', async (t) => {
  await waitFor('the old session to end', async () => (service.openSessions().length === 0 ? true : undefined));
  const before = service.sessions.length;
  const s = await startProgram();
  t.after(() => s.end());
  await waitLabel(s, 'Connected');
  assert.equal(service.sessions.length, before + 1);
  assert.equal(service.sessions.at(-1).url, `/socket/?qeToken=${token}`);

  await click(s, await css(s, '[data-testid="connection-button"]'));
  await waitLabel(s, 'Connect');
  await waitFor('the session to end', async () => (service.openSessions().length === 0 ? true : undefined));
  assert.doesNotMatch(await s.run('return document.body.textContent'), new RegExp(layoutId));
  await quit(s);
});

test('after a disconnect the next start stays disconnected', async (t) => {
  const before = service.sessions.length;
  const s = await startProgram();
  t.after(() => s.end());
  // The automatic connection would have been made at once; give it ample time to show.
  await sleep(3000);
  assert.equal(await connectionButtonLabel(s), 'Connect');
  assert.equal(service.sessions.length, before);
  const stored = await s.invoke('retrieve_qe_token', {});
  assert.match(String(stored.err), /No matching entry found in secure storage/);
  await quit(s);
});

test('connecting by output URL, then the output window opens floating from the menu and closes from its button', async (t) => {
  const s = await startProgram();
  t.after(() => s.end());
  await openDialog(s);
  await type(s, await css(s, '#url-input'), service.outputUrl(layoutId) + ENTER);
  await waitLabel(s, 'Connected', 30000);
  assert.equal(service.sessions.at(-1).url, `/socket/?qeToken=${token}`);

  const outputWindows = async () => (await driver.windows()).filter((w) => w.title === 'Norvu Output' && w.width > 10);
  assert.deepEqual(await outputWindows(), []);
  await click(s, await css(s, 'header button[title="Launch output window"]'));
  // The menu opens once the program has answered with its monitors.
  const floating = await waitFor('the menu', () =>
    xpath(s, "//button[normalize-space()='Floating Window']").catch(() => undefined),
  );
  await click(s, floating);
  const [shown] = await waitFor('the output window', async () => {
    const windows = await outputWindows();
    return windows.length === 1 ? windows : undefined;
  });
  assert.deepEqual([shown.width, shown.height], [1280, 720]);

  await click(s, await waitFor('the close button', () => css(s, 'header button[title="Close output window"]').catch(() => undefined)));
  await waitFor('the output window to go', async () => ((await outputWindows()).length === 0 ? true : undefined));
  await waitFor('the launch button again', () => css(s, 'header button[title="Launch output window"]').catch(() => undefined));

  await click(s, await css(s, '[data-testid="connection-button"]'));
  await waitLabel(s, 'Connect');
  await quit(s);
});

test('the token was never written to the program\'s output', () => {
  const output = driver.output();
  assert.match(output, /\[Token Fetcher\] Found socket URL/);
  assert.equal(output.includes(token), false);
  // Nor its signature-less head, which a log of the socket address would carry.
  assert.equal(output.includes(token.split('.').slice(0, 2).join('.')), false);
});
