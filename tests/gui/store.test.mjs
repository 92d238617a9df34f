// A settings.json that does not parse, in the real program: the file is kept aside whole, the
// page's console (State) and the terminal say once where it went, and the settings are saved
// again in a fresh file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDriver, waitFor } from './harness.mjs';

let driver;
let s;
const folder = () => join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
const settingsFile = () => join(folder(), 'settings.json');
const cut = '{"oscIp":"127.0.0.1","oscPort"';

before(async () => {
  driver = await startDriver();
  mkdirSync(folder(), { recursive: true });
  writeFileSync(settingsFile(), cut);
  s = await driver.session();
  await waitFor('the start-up to finish', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
});

after(async () => {
  await driver?.stop();
});

// The console's rows as shown: {label, message}, newest first.
const consoleRows = () =>
  s.run(`return Array.from(document.querySelectorAll('[data-testid="console-list"] [data-entry-id]')).map((row) => {
    const [, label, message] = Array.from(row.children).map((c) => c.textContent.trim());
    return { label, message };
  })`);

test('the unreadable file is kept aside, said once on the console and the terminal, and saves work again', async () => {
  const kept = readdirSync(folder()).filter((name) => name.startsWith('settings.json.bad-'));
  assert.equal(kept.length, 1, readdirSync(folder()).join(' '));
  assert.equal(readFileSync(join(folder(), kept[0]), 'utf8'), cut);
  const line = `Could not read the settings file ${settingsFile()} (incomplete JSON); it was kept as ` +
    `${join(folder(), kept[0])}, and the settings start from the defaults`;

  await s.run(`const box = Array.from(document.querySelectorAll('[data-testid="console"] label'))
    .find((l) => l.textContent.trim() === 'State').querySelector('input');
    if (!box.checked) box.click();`);
  const rows = await waitFor('the console line', async () => {
    const shown = await consoleRows();
    return shown.some((r) => r.message === line) ? shown : undefined;
  });
  assert.deepEqual(rows.filter((r) => r.message.startsWith('Could not read the settings file')), [{ label: 'STATE', message: line }]);
  await waitFor('the terminal line', () => (driver.output().includes(line) ? true : undefined));
  assert.equal(driver.output().split(line).length - 1, 1);

  const saved = await waitFor('a save of all 17 keys', () => {
    if (!existsSync(settingsFile())) return undefined;
    const file = JSON.parse(readFileSync(settingsFile(), 'utf8'));
    return Object.keys(file).length === 17 ? file : undefined;
  });
  assert.equal(saved.oscIp, '127.0.0.1');
});
