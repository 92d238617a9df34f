// The voting game's panel in the built interface, on the page's controlled clock, with a random
// source the test fixes and the fake bridge answering the game's commands.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, launchBrowser, openPage, pauseAhead, screenshot, startServer } from './harness.mjs';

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

const TEAMS = ['ARC', 'AX', 'BAY', 'BLZ', 'CRW', 'DSK', 'ELM', 'FOX', 'GLD', 'HAW', 'IRN', 'JAY', 'KES', 'LNX', 'MAR', 'NOV',
  'OAK', 'ORC', 'OX', 'PIK', 'RAV', 'REX', 'SKY', 'SOL', 'TDE', 'TIG', 'UNI', 'VAL', 'VEX', 'WLF', 'YAK', 'ZEN'];

// The commands the game sends answer as the program does when a session is up.
const handlers = {
  ws_send_to_layout: (args) => `Sent to layout: ${args.message}`,
  send_osc: (args) => `Sent OSC: ${args.address}`,
};

// Opens the page with Math.random answering from a fixed list, and selects the game.
async function openGame(options = {}) {
  const opened = await openPage(browser, server.url, { handlers, load: false, ...options });
  const { page } = opened;
  // Time stands still until the test moves it.
  await pauseAhead(page);
  await page.addInitScript(() => {
    const values = [0.05, 0.7, 0.3, 0.95, 0.5, 0.12];
    let i = 0;
    Math.random = () => values[i++ % values.length];
  });
  await page.goto(server.url);
  await page.waitForSelector('[data-ready="true"]', { timeout: 10000 });
  await page.getByTestId('project-select').selectOption('tarvex');
  await page.getByTestId('voting-panel').waitFor({ timeout: 5000 });
  return opened;
}

const text = (page, id) => page.getByTestId(id).innerText();
const layoutTexts = async (page) => (await calls(page, 'ws_send_to_layout')).map((c) => c.args.message);

test('a new game: countdown, cycle 1, 0:30, the default controls, no votes, and a poll at once', async () => {
  const { page, context, logs } = await openGame();
  try {
    assert.equal(await text(page, 'phase'), 'Countdown');
    assert.match(await page.getByTestId('phase').getAttribute('class'), /\bbadge\b.*\bbg-warning text-warning-content\b/);
    assert.equal(await text(page, 'cycle'), '1');
    assert.equal(await text(page, 'time'), '0:30');
    assert.equal(await page.getByRole('button', { name: 'Pause' }).count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Start' }).count(), 1);
    assert.equal(await text(page, 'rate'), '50.0/s');
    assert.equal(await text(page, 'bias'), '50%');
    assert.equal(await page.getByLabel('Period').inputValue(), '500');
    assert.equal(await page.getByLabel('Mode').inputValue(), 'event');
    assert.equal(await page.getByLabel('Rate limit').inputValue(), '200');
    assert.equal(await text(page, 'total'), 'Total: 0');
    assert.equal(await page.getByText('No votes yet').count(), 1);
    assert.equal(await text(page, 'last-received'), '-');
    assert.deepEqual(await layoutTexts(page), ['{"action":"tarvexGetVotes","data":{"clearVotes":true}}']);
    await screenshot(page, 'voting-countdown');
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});

test('voting with all 32 teams, a multiplier, and the winner in the award phase', async () => {
  const { page, context, logs } = await openGame();
  try {
    await page.clock.runFor(30050);
    assert.equal(await text(page, 'phase'), 'Voting');
    assert.equal(await text(page, 'time'), '1:00');

    // The layout reports totals for every team; growth since the last reply counts.
    const totals = Object.fromEntries(TEAMS.map((t, i) => [t, (i * 7) % 23 + 1]));
    totals.VEX = 40;
    await emit(page, 'incoming-message', JSON.stringify({ action: 'tarvexVotes', data: totals }));
    await page.clock.runFor(100);
    const cells = page.locator('[data-team]');
    assert.equal(await cells.count(), 32);
    assert.equal(await cells.first().getAttribute('data-team'), 'VEX');
    const sum = Object.values(totals).reduce((a, b) => a + b, 0);
    assert.equal(await text(page, 'total'), `Total: ${sum}`);

    // Grid filled column by column: rank 9 starts the second column, right of rank 1.
    const first = await cells.nth(0).boundingBox();
    const ninth = await cells.nth(8).boundingBox();
    const eighth = await cells.nth(7).boundingBox();
    assert.ok(ninth.x > first.x && Math.abs(ninth.y - first.y) < 2, 'rank 9 tops the second column');
    assert.ok(Math.abs(eighth.x - first.x) < 2 && eighth.y > first.y, 'rank 8 ends the first column');

    // x2 on the leader: its next growth counts double, and the button shows it is on.
    const vex = page.locator('[data-team="VEX"]');
    await vex.getByRole('button', { name: 'x2' }).click();
    await page.clock.runFor(50);
    assert.match(await vex.getByRole('button', { name: 'x2' }).getAttribute('class'), /btn-active/);
    await emit(page, 'incoming-message', JSON.stringify({ action: 'tarvexVotes', data: { ...totals, VEX: 42.5 } }));
    // A vote arrives by OSC as well, times the same multiplier.
    await emit(page, 'incoming-osc', JSON.stringify({ address: '/vote/VEX', args: [] }));
    await page.clock.runFor(100);
    assert.equal(await vex.getByTestId('team-votes').innerText(), '47');
    await screenshot(page, 'voting-voting-32-teams');

    await page.clock.runFor(60050);
    assert.equal(await text(page, 'phase'), 'Award');
    // innerText is the text as shown: a style that changes the letters' case fails here.
    assert.equal(await page.getByTestId('winner').innerText(), 'Winner\nVEX');
    await screenshot(page, 'voting-award-winner');

    // What reached the layout and OSC, in the game's exact texts.
    const statuses = (await layoutTexts(page)).filter((m) => m.includes('destinationAction'));
    assert.match(statuses.at(-1), /^\{"action":"destinationAction","data":\{"p":"a","nAt":\d+,"v":\[\{"VEX":47\},/);
    const osc = await calls(page, 'send_osc');
    assert.ok(osc.some((c) => c.args.address === '/game/rankings' && c.args.args[0].startsWith('[{"teamKey":"VEX","votes":47,"rank":1}')));
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});

test('a step of the system clock back 10 minutes moves neither the time left nor the poll or the OSC status', async () => {
  const { page, context, logs } = await openGame();
  try {
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    await page.clock.runFor(10050);
    assert.equal(await text(page, 'time'), '0:50');
    const reply = (totals) => emit(page, 'incoming-message', JSON.stringify({ action: 'tarvexVotes', data: totals }));
    await reply({ ARC: 1 });
    await page.clock.runFor(600);
    const polls = (await layoutTexts(page)).length;
    const statuses = (await calls(page, 'send_osc')).filter((c) => c.args.address === '/game/status').length;
    const sentBefore = await text(page, 'last-sent');

    // A time service corrects the system clock; the page's timers and monotonic clock go on.
    await page.clock.setSystemTime((await page.evaluate(() => Date.now())) - 600000);
    await reply({ ARC: 2 });
    await emit(page, 'incoming-osc', JSON.stringify({ address: '/vote/BAY', args: [] }));
    await page.clock.runFor(1000);
    assert.equal((await layoutTexts(page)).length, polls + 1, 'the reply is followed by a poll within the period');
    const osc = (await calls(page, 'send_osc')).filter((c) => c.args.address === '/game/status').slice(statuses);
    assert.deepEqual(osc.map((c) => JSON.parse(c.args.args[0]).v), [[{ ARC: 2 }], [{ ARC: 2 }, { BAY: 1 }]]);
    await page.clock.runFor(3000);
    assert.equal(await text(page, 'time'), '0:46');
    // The times shown are those of the wall clock: 14:03 before the step, 13:53 after it.
    assert.match(sentBefore, /:03:/);
    assert.match(await text(page, 'last-sent'), /:53:/);
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});

test('controls: pause and resume, the simulator with its bias team, and the state sync fields', async () => {
  const { page, context } = await openGame();
  try {
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.clock.runFor(5000);
    assert.equal(await text(page, 'time'), '0:30');
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    await page.clock.runFor(50);
    assert.equal(await text(page, 'phase'), 'Voting');

    // The first random number (0.05) picks the bias team AX from the list.
    await page.getByRole('button', { name: 'Start' }).click();
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'bias-badge'), 'Bias: AX');
    assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 1);
    const total = Number((await text(page, 'total')).replace('Total: ', ''));
    assert.ok(total >= 45 && total <= 55, `about 50 votes in a second, got ${total}`);

    // Moving the rate slider restarts the simulator at once; the badge keeps its team.
    await page.getByLabel('Votes per second').fill('1');
    assert.equal(await text(page, 'rate'), '1.0/s');
    await page.clock.runFor(20);
    const before = Number((await text(page, 'total')).replace('Total: ', ''));
    await page.clock.runFor(3000);
    const after = Number((await text(page, 'total')).replace('Total: ', ''));
    assert.equal(after - before, 3);
    assert.equal(await text(page, 'bias-badge'), 'Bias: AX');
    await page.getByLabel('Bias team').selectOption('ZEN');
    await page.clock.runFor(50);
    assert.equal(await text(page, 'bias-badge'), 'Bias: ZEN');
    await page.getByRole('button', { name: 'Stop' }).click();

    // Periodic mode: the interval is clamped to its range, and an empty field is ignored.
    await page.getByLabel('Mode').selectOption('periodic');
    const interval = page.getByLabel('Interval');
    await interval.fill('10');
    await interval.blur();
    await page.clock.runFor(50);
    assert.equal(await interval.inputValue(), '1000');
    const sentBefore = (await layoutTexts(page)).filter((m) => m.includes('destinationAction')).length;
    await interval.fill('');
    await interval.blur();
    await page.clock.runFor(5000);
    const sent = (await layoutTexts(page)).filter((m) => m.includes('destinationAction')).length - sentBefore;
    assert.ok(sent >= 4 && sent <= 6, `one status a second, got ${sent} in 5 s`);
    await page.getByLabel('Mode').selectOption('none');
    assert.equal(await page.getByLabel('Interval').count(), 0);
    assert.equal(await page.getByLabel('Rate limit').count(), 0);
  } finally {
    await context.close();
  }
});

test('outside team keys show as text, and choosing "None" ends the game', async () => {
  const { page, context } = await openGame();
  try {
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    const key = '<img src=x onerror="window.__hit=1">';
    await emit(page, 'incoming-osc', JSON.stringify({ address: `/vote/${key}`, args: [] }));
    await emit(page, 'incoming-osc', JSON.stringify({ address: '/vote/__proto__', args: [1] }));
    await emit(page, 'incoming-osc', 'not json');
    await page.clock.runFor(100);
    const cells = page.locator('[data-team]');
    assert.equal(await cells.count(), 2);
    assert.equal(await cells.first().getAttribute('data-team'), key);
    assert.match(await cells.first().innerText(), /<img src=x onerror="window.__hit=1">/);
    assert.equal(await page.locator('[data-testid="votes"] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);

    await page.getByTestId('project-select').selectOption('');
    assert.equal(await page.getByTestId('voting-panel').count(), 0);
    const polls = (await layoutTexts(page)).length;
    await page.clock.runFor(20000);
    assert.equal((await layoutTexts(page)).length, polls, 'no poll after the game ended');

    // Chosen again: a fresh game.
    await page.getByTestId('project-select').selectOption('tarvex');
    assert.equal(await text(page, 'phase'), 'Countdown');
    assert.equal(await text(page, 'cycle'), '1');
    assert.equal(await page.getByText('No votes yet').count(), 1);
  } finally {
    await context.close();
  }
});

// The game on a session that the test brings up and down: the program refuses sends to the
// layout until the session is up, and while it is disconnected; the session's states reach the
// page as the program reports them.
async function openGameOnASession() {
  const game = await openGame({
    handlers: {
      ...handlers,
      ws_send_to_layout: (args) => {
        if (window.__sessionUp !== true) throw 'Not connected to layout';
        return `Sent to layout: ${args.message}`;
      },
    },
  });
  const { page } = game;
  const session = async (state) => {
    await page.evaluate((up) => { window.__sessionUp = up; }, state !== 'disconnected');
    await emit(page, 'connection-state-changed', state);
  };
  const polls = async () => (await layoutTexts(page)).filter((m) => m.startsWith('{"action":"tarvexGetVotes"')).length;
  // Runs the page's clock until the game sends its next poll, a watchdog's at most 5 s away.
  const nextPoll = async () => {
    const before = await polls();
    for (let i = 0; i < 60 && (await polls()) === before; i++) await page.clock.runFor(100);
    assert.equal(await polls(), before + 1, 'a poll went out');
  };
  const reply = (data) => emit(page, 'incoming-message', JSON.stringify({ action: 'tarvexVotes', data }));
  // Plays the voting phase on a session that comes up (ARC at 10 on the first poll) and ends
  // it right after its last poll went out.
  const endVoting = async () => {
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    await session('connecting');
    await session('connected');
    await nextPoll();
    await reply({ ARC: 10 });
    await nextPoll();
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    await page.clock.runFor(50);
    assert.equal(await text(page, 'phase'), 'Award');
  };
  return { ...game, session, nextPoll, reply, endVoting };
}

test('a session that drops just after the end of voting: no reply after the reconnect counts toward it', async () => {
  const { page, context, logs, session, nextPoll, reply, endVoting } = await openGameOnASession();
  try {
    await endVoting(); // with the last poll of the voting phase in flight
    await reply({ ARC: 100 }); // it answers a poll sent before the end: its growth counts
    await nextPoll(); // the first poll after the end, lost with its connection
    await session('disconnected');
    await nextPoll(); // refused
    await session('connecting');
    await session('connected');
    await nextPoll();
    await reply({ ARC: 487 }); // the award phase's growth
    await page.clock.runFor(100);
    assert.equal(await page.locator('[data-team="ARC"]').getByTestId('team-votes').innerText(), '100');
    assert.equal(await text(page, 'total'), 'Total: 100');
    assert.ok(logs.lines.some((l) => l.text.startsWith('Failed to send JSON to layout:')), 'the refusals in the developer console');
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});

test('a session that drops at the end of voting with a poll in flight: the watchdog\'s poll after the reconnect counts nothing toward it', async () => {
  const { page, context, logs, session, nextPoll, reply, endVoting } = await openGameOnASession();
  try {
    await endVoting(); // with the last poll of the voting phase in flight, lost with its connection
    await session('disconnected');
    await page.clock.runFor(2000);
    await session('connecting');
    await session('connected');
    await nextPoll(); // the watchdog's, the first after the end and seconds after it
    await reply({ ARC: 487 }); // what the layout counted up to now, the award phase's votes among it
    await page.clock.runFor(100);
    assert.equal(await page.locator('[data-team="ARC"]').getByTestId('team-votes').innerText(), '10');
    assert.equal(await text(page, 'total'), 'Total: 10');
    assert.deepEqual(logs.errors, []);
  } finally {
    await context.close();
  }
});

// The console's lines of the "State" filter, newest first.
async function stateLines(page) {
  const state = page.getByTestId('console').getByLabel('State');
  if (!(await state.isChecked())) await state.check();
  return page.locator('[data-testid="console-list"] [data-entry-id] span:nth-child(3)').allInnerTexts();
}

test('a stored project runs at start-up and writes its lines to the console; its failed sends only to the developer console', async () => {
  // No handlers: without a session the program refuses every send to the layout.
  const { page, context, logs } = await openPage(browser, server.url, {
    fake: { files: { 'settings.json': { projectId: 'tarvex' } } },
    handlers: { send_osc: () => 'Sent OSC' },
  });
  try {
    await page.getByTestId('voting-panel').waitFor({ timeout: 5000 });
    assert.equal(await page.getByTestId('project-select').inputValue(), 'tarvex');
    await pauseAhead(page);
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    await page.clock.runFor(5100);
    const lines = await stateLines(page);
    assert.ok(lines.includes('Project loaded: Tarvex'), JSON.stringify(lines));
    assert.ok(lines.includes('[Project] Phase changed: countdown → voting'), JSON.stringify(lines));
    assert.ok(lines.includes('[Project] No tarvexVotes response received in 5s, retrying...'), JSON.stringify(lines));
    assert.ok(logs.lines.some((l) => l.text.startsWith('Failed to send JSON to layout:')), 'the refusal in the developer console');
  } finally {
    await context.close();
  }
});

test('a stored id of no project: no panel, no entry selected, and the id kept', async () => {
  const { page, context } = await openPage(browser, server.url, { fake: { files: { 'settings.json': { projectId: 'gone' } } } });
  try {
    await page.clock.runFor(1000);
    assert.equal(await page.getByTestId('voting-panel').count(), 0);
    assert.equal(await page.getByTestId('project-select').evaluate((s) => s.selectedIndex), -1);
    const saved = await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json']?.projectId);
    assert.equal(saved, 'gone');
    assert.equal((await calls(page, 'ws_send_to_layout')).length, 0);
  } finally {
    await context.close();
  }
});
