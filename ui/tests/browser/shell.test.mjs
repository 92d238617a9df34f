import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const env = useBrowser({ before, after });

test('the root shows the main page under the policy with no error', async () => {
  const { page, context, logs } = await env.open();
  try {
    assert.equal(await page.title(), 'Norvu Pellix');
    assert.equal(await page.locator('header').getByText('Pellix', { exact: true }).count(), 1);
    const logo = page.getByAltText('Norvu Logo');
    assert.equal(await logo.evaluate((img) => img.complete && img.naturalWidth), 1306);
    assert.ok((await logo.boundingBox()).height <= 24);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily), "\"Pellix Sans\", sans-serif");
    assert.deepEqual(await page.evaluate(() => window.__PELLIX_CSP_VIOLATIONS__), []);
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});

test('a path with no route shows the error page with 404 and "Not Found"', async () => {
  const { page, context } = await env.open({ load: false });
  try {
    await page.goto(new URL('index.html', env.server.url).href);
    await page.waitForSelector('h1', { timeout: 10000 });
    assert.equal(await page.locator('h1').innerText(), '404');
    assert.equal(await page.locator('p').innerText(), 'Not Found');
  } finally {
    await context.close();
  }
});

test('the theme follows the system: dark while the system prefers dark', async () => {
  const background = async (colorScheme) => {
    const { page, context } = await env.open({ colorScheme });
    try {
      // The colour as drawn, whatever notation the stylesheet uses.
      return await page.evaluate(() => {
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.fillStyle = getComputedStyle(document.documentElement).backgroundColor;
        ctx.fillRect(0, 0, 1, 1);
        return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
      });
    } finally {
      await context.close();
    }
  };
  const light = await background('light');
  const dark = await background('dark');
  const sum = (c) => c[0] + c[1] + c[2];
  assert.ok(sum(light) > 600, `light background ${light}`);
  assert.ok(sum(dark) < 200, `dark background ${dark}`);
});
