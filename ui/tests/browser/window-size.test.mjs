// The interface at the program's own window size, 800x600, and at a wide one: headings, fields and
// times fit in the boxes that hold them, in the light and the dark scheme.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { emit, screenshot, until, useBrowser } from './harness.mjs';

const env = useBrowser({ before, after });
const limit = { timeout: 60000 };

const sizes = [
  { width: 800, height: 600 },
  { width: 1280, height: 900 },
];
const schemes = ['light', 'dark'];

// Shot with the page at its top, so that the sticky header stands where it belongs.
async function shot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, name);
}

// What overflows its box in the page: [what, how] for each element the selector finds whose
// `inner` parts stand outside its padding box; empty when everything fits.
function outside(page, selector, inner) {
  return page.evaluate(([sel, part]) => {
    const found = [];
    for (const box of document.querySelectorAll(sel)) {
      const outer = box.getBoundingClientRect();
      const style = getComputedStyle(box);
      const left = outer.left + parseFloat(style.borderLeftWidth);
      const right = outer.right - parseFloat(style.borderRightWidth);
      for (const el of box.querySelectorAll(part)) {
        const r = el.getBoundingClientRect();
        if (r.left < left - 0.5 || r.right > right + 0.5) {
          found.push([el.getAttribute('aria-label') ?? el.textContent.trim(), `${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(left)}..${Math.round(right)}`]);
        }
      }
    }
    return found;
  }, [selector, inner]);
}

// A layout of a dozen controls, one of every type, under addresses as long as real layouts use.
const controls = Object.fromEntries(
  ['Slider', 'Button', 'Toggle', 'XYPad', 'Accelerometer', 'Gyroscope', 'Tap', 'Swipe', 'String', 'Index', 'Slider', 'Button']
    .map((type, i) => [`/stage/main/${type.toLowerCase()}/${i + 1}`, type]),
);
const layoutState = `setLayoutState: ${JSON.stringify({ audienceIds: null, audienceSize: 3, controlMap: controls, activePageId: null, updatedAt: null, createdAt: null, layoutId: 'KLD-4Q7ZP2MX', destinationConnectionIds: null })}`;

test('the control map\'s headings show whole', limit, async () => {
  for (const viewport of sizes) {
    for (const colorScheme of schemes) {
      await env.withPage({ viewport, colorScheme, handlers: { ws_get_state: () => 'connected' } }, async ({ page, logs }) => {
        const map = page.getByTestId('control-map');
        await until('the map\'s listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
        await emit(page, 'incoming-message', layoutState);
        await emit(page, 'incoming-osc', JSON.stringify({ address: '/stage/main/slider/1', args: [0.731] }));
        await emit(page, 'incoming-osc', JSON.stringify({ address: '/stage/main/xypad/4', args: [0.5, 0.25] }));
        await page.clock.runFor(300);
        assert.equal(await map.getByTestId('control-count').innerText(), '12 controls');
        const size = `${viewport.width}x${viewport.height}`;
        // innerText is what is shown: a heading cut with an ellipsis still has its whole text.
        const headings = await map.locator('thead th').evaluateAll((cells) =>
          cells.map((c) => ({ text: c.innerText.replace(/\s+/g, ' '), cut: c.scrollWidth > c.clientWidth })));
        assert.deepEqual(headings.map((h) => h.text), ['LABEL', 'TYPE', 'OSC ADDRESS', 'SCHEMA', 'LIVE VALUE']);
        assert.deepEqual(headings.filter((h) => h.cut).map((h) => h.text), [], `cut at ${size} (${colorScheme})`);
        assert.deepEqual(await outside(page, '[data-section="control-map"]', 'table'), []);
        await shot(page, `window-${size}-control-map-${colorScheme}`);
        assert.deepEqual(logs.errors, []);
      });
    }
  }
});

test('the voting panel\'s sync fields stay in their cards and each poll time keeps to one line', limit, async () => {
  for (const viewport of sizes) {
    for (const colorScheme of schemes) {
      const options = {
        viewport, colorScheme,
        fake: { files: { 'settings.json': { projectId: 'tarvex' } } },
        handlers: { ws_send_to_layout: (args) => `Sent to layout: ${args.message}` },
      };
      await env.withPage(options, async ({ page, logs }) => {
        await page.getByTestId('voting-panel').waitFor({ timeout: 5000 });
        // A poll has gone out at the start; its reply gives the second time.
        await emit(page, 'incoming-message', JSON.stringify({ action: 'tarvexVotes', data: { ARC: 3 } }));
        await page.clock.runFor(100);
        const size = `${viewport.width}x${viewport.height}`;
        for (const id of ['last-sent', 'last-received']) {
          assert.match(await page.getByTestId(id).innerText(), /\d\d:\d\d:\d\d/, id);
          const line = await page.getByTestId(id).evaluate((el) => {
            const box = el.parentElement;
            return {
              height: box.getBoundingClientRect().height,
              lineHeight: parseFloat(getComputedStyle(box).lineHeight),
              overflows: box.scrollWidth > box.clientWidth,
            };
          });
          assert.ok(line.height < 1.5 * line.lineHeight, `${id} at ${size}: ${line.height} px high, lines of ${line.lineHeight} px`);
          assert.equal(line.overflows, false, `${id} at ${size} runs past its card`);
        }
        // Each mode brings its own field beside the select; "Periodic (fixed interval)" is the
        // widest text of the select.
        for (const mode of ['event', 'periodic', 'none']) {
          await page.getByLabel('Mode').selectOption(mode);
          await page.clock.runFor(50);
          assert.deepEqual(await outside(page, '[data-testid="votes-sync"], [data-testid="state-sync"]', 'label, select, input, div'), [],
            `${mode} at ${size} (${colorScheme})`);
          if (mode === 'periodic') await shot(page, `window-${size}-voting-${colorScheme}`);
        }
        assert.deepEqual(await outside(page, '[data-testid="voting-panel"]', 'section'), []);
        assert.deepEqual(logs.errors, []);
      });
    }
  }
});
