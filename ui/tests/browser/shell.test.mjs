import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startServer } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('the root shows the main page under the policy with no error', async () => {
  const { page, context, logs } = await openPage(browser, server.url);
  try {
    assert.equal(await page.title(), 'Norvu Pellix');
    assert.equal(await page.locator('header').getByText('Pellix', { exact: true }).count(), 1);
    assert.deepEqual(await page.evaluate(() => window.__PELLIX_CSP_VIOLATIONS__), []);
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});
