import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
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
