import { describe, expect, it } from 'vitest';
import { ManualClock } from '../manual-clock';
import type { ProjectApi, ProjectMessage } from '../types';
import { LAYOUT_TEAMS, ReferenceLayout, seeded } from './reference-layout';
import { VotingGameRuntime, clampPollPeriod, pollMessage, takeVoteDelta, voteDeltaLine } from './runtime';
import { TEAMS } from './teams';

const T0 = 1_700_000_000_000;

// A runtime whose project interface records what it sends, as the back end would receive it,
// and takes every send. With `totals`, the layout answers every poll 20 ms later with the totals
// it holds then. sessionUp() tells the runtime of a session that has just come up: nothing sent
// before it is answered.
function setup(totals?: () => Record<string, number>) {
  const clock = new ManualClock(T0);
  const layout: { at: number; text: string }[] = [];
  const osc: { at: number; address: string; args: unknown[] }[] = [];
  const logs: string[] = [];
  const api: ProjectApi = {
    sendOsc: (address, args) => osc.push({ at: clock.now() - T0, address, args }),
    sendJsonToLayout: (value) => {
      const text = JSON.stringify(value);
      layout.push({ at: clock.now() - T0, text });
      if (totals && text.startsWith('{"action":"tarvexGetVotes"')) clock.setTimeout(() => reply(totals()), 20);
      return Promise.resolve(true);
    },
    sendWsMessage: () => {},
    log: (level, message) => logs.push(`${level}: ${message}`),
    getAppState: () => null,
  };
  const runtime = new VotingGameRuntime(api, { clock, random: () => 0 });
  const polls = () => layout.filter((e) => e.text.startsWith('{"action":"tarvexGetVotes"')).map((e) => e.at);
  const reply = (data: unknown) =>
    runtime.handleMessage({ type: 'json', json: { action: 'tarvexVotes', data }, timestamp: clock.now() });
  const osc_ = (address: string, args: unknown = []) =>
    runtime.handleMessage({ type: 'osc', address, args, timestamp: clock.now() } as ProjectMessage);
  const sessionUp = () => {
    for (const state of ['connecting', 'connected']) runtime.handleMessage({ type: 'connection-state', state, timestamp: clock.now() });
  };
  return { clock, runtime, layout, osc, logs, polls, reply, vote: osc_, sessionUp };
}
type Setup = ReturnType<typeof setup>;

describe('texts sent', () => {
  it('poll, status and rankings are compact JSON with members in order', () => {
    expect(JSON.stringify(pollMessage('countdown'))).toBe('{"action":"tarvexGetVotes","data":{"clearVotes":true}}');
    expect(JSON.stringify(pollMessage('voting'))).toBe('{"action":"tarvexGetVotes"}');
    expect(JSON.stringify(pollMessage('award'))).toBe('{"action":"tarvexGetVotes"}');

    const { runtime, clock, layout, osc } = setup();
    runtime.state.setPhase('voting');
    runtime.state.addVotes('ARC', 2.5);
    clock.advance(100);
    expect(layout.filter((e) => e.text.includes('destinationAction')).map((e) => e.text)).toEqual([
      `{"action":"destinationAction","data":{"p":"v","nAt":${T0 + 60000},"v":[]}}`,
    ]);
    expect(osc.map((e) => [e.address, e.args])).toEqual([
      ['/game/status', [`{"p":"v","nAt":${T0 + 60000},"v":[]}`]],
      ['/game/rankings', ['[{"teamKey":"ARC","votes":2.5,"rank":1}]']],
      ['/game/status', [`{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":2.5}]}`]],
    ]);
  });

  it('rankings sent by OSC hold the first ten; an empty ranking sends none', () => {
    const { runtime, clock, osc } = setup();
    runtime.state.setPhase('voting');
    runtime.state.setVotes(new Map(TEAMS.map((t, i) => [t, 32 - i])));
    const last = osc.filter((e) => e.address === '/game/rankings').at(-1)!;
    expect(JSON.parse(last.args[0] as string).map((r: { teamKey: string }) => r.teamKey)).toEqual(TEAMS.slice(0, 10));
    osc.length = 0;
    runtime.state.clearVotes();
    clock.advance(200);
    expect(osc.filter((e) => e.address === '/game/rankings')).toEqual([]);
  });

  it.each([
    [1, 6, 'Vote delta: 1 teams, +6 new votes (simulation preserves existing)'],
    [0, 0, 'Vote delta: 0 teams, +0 new votes (simulation preserves existing)'],
    [2, 2.5, 'Vote delta: 2 teams, +2.5 new votes (simulation preserves existing)'],
  ])('vote delta line for %i teams, +%d', (n, m, line) => {
    expect(voteDeltaLine(n, m)).toBe(line);
  });

  it('logs phase changes with their ids', () => {
    const { runtime, logs } = setup();
    runtime.state.advancePhase();
    runtime.state.reset();
    expect(logs).toEqual(['info: Phase changed: countdown → voting', 'info: Phase changed: voting → countdown']);
  });
});

describe('vote poll and watchdog', () => {
  it('creation polls at once; every poll in the countdown asks to clear', () => {
    const { layout } = setup();
    expect(layout).toEqual([{ at: 0, text: '{"action":"tarvexGetVotes","data":{"clearVotes":true}}' }]);
  });

  it.each([
    ['a reply 100 ms after the poll: the next one waits for the period', 100, [0, 500]],
    ['a reply 800 ms after the poll: the next one goes out at once', 800, [0, 800]],
  ])('%s', (_, delay, expected) => {
    const { clock, reply, polls } = setup();
    clock.advance(delay);
    reply({});
    clock.advance(1000 - delay - 1);
    expect(polls()).toEqual(expected);
  });

  it('without replies the watchdog warns and polls every 5000 ms', () => {
    const { clock, polls, logs, runtime } = setup();
    clock.advance(15000);
    expect(polls()).toEqual([0, 5000, 10000, 15000]);
    expect(logs.filter((l) => l.startsWith('warn'))).toEqual(Array(3).fill('warn: No tarvexVotes response received in 5s, retrying...'));
    expect(runtime.state.lastSentTimestamp).toBe(T0 + 15000);
    expect(runtime.state.lastReceivedTimestamp).toBe(null);
  });

  it('a reply cancels the watchdog; replies that overlap make at most one scheduled poll', () => {
    const { clock, reply, polls, logs } = setup();
    clock.advance(50);
    reply({});
    reply({});
    reply({});
    clock.advance(450);
    expect(polls()).toEqual([0, 500]);
    clock.advance(4999);
    expect(logs.some((l) => l.startsWith('warn'))).toBe(false);
  });

  it.each([
    ['in range', 250, 250],
    ['below', 0, 10],
    ['above', 5000, 1000],
    ['not a number', Number.NaN, 10],
  ])('the poll period is clamped: %s', (_, value, expected) => {
    expect(clampPollPeriod(value)).toBe(expected);
  });

  it('a new period replaces a scheduled poll and applies at once', () => {
    const { clock, runtime, reply, polls } = setup();
    clock.advance(100);
    reply({}); // poll scheduled for 500
    runtime.state.setGetVotesInterval(200);
    expect(runtime.state.getVotesIntervalMs).toBe(200);
    clock.advance(100);
    expect(polls()).toEqual([0, 200]);
  });

  it('destroy stops the poll, the watchdog and the game, and sends nothing more', () => {
    const { clock, runtime, layout, osc } = setup();
    runtime.state.startSimulation();
    runtime.destroy();
    const sent = layout.length + osc.length;
    clock.advance(20000);
    expect(layout.length + osc.length).toBe(sent);
    expect(clock.pending).toBe(0);
  });
});

describe('a step of the system clock', () => {
  // Ten seconds into the voting phase, with the layout answering every poll and a vote by OSC
  // every 100 ms, the wall clock is stepped by `step`; then 4 more seconds of votes. What the
  // game does after the step, with the shown times read against the wall clock, and how the
  // phase ends.
  function show(step: number) {
    let counted = 0;
    const s = setup(() => ({ BAY: counted }));
    const toLayout = () => s.layout.filter((e) => e.text.startsWith('{"action":"destinationAction"'));
    s.runtime.state.setPhase('voting');
    const votes = (n: number) => {
      for (let i = 0; i < n; i++) {
        s.clock.advance(100);
        counted += 1;
        s.vote('/vote/ARC');
        // A forced status 2.5 s in, so that one of the layout's sends 5 s apart would fall in
        // the quiet window before the phase ends.
        if (s.clock.monotonic() === 2500) s.runtime.state.resetCycleCount();
      }
    };
    votes(100);
    const polls = s.polls().length;
    const statuses = s.osc.filter((e) => e.address === '/game/status').length;
    const rankings = s.osc.filter((e) => e.address === '/game/rankings').length;
    const sentToLayout = toLayout().length;
    const wallAfterStep = s.clock.now() + step;
    s.clock.stepWall(step);
    votes(40);
    const v = s.runtime.state;
    const after = {
      polls: s.polls().length - polls,
      statuses: s.osc.filter((e) => e.address === '/game/status').length - statuses,
      rankings: s.osc.filter((e) => e.address === '/game/rankings').length - rankings,
      timeRemaining: v.timeRemaining,
      votes: [...v.votes],
      lastStatus: s.osc.filter((e) => e.address === '/game/status').at(-1)!.args[0],
      sentAgo: s.clock.now() - v.lastSentTimestamp!,
      receivedAgo: s.clock.now() - v.lastReceivedTimestamp!,
      toLayoutAfterStep: [] as number[],
      phaseAt: [] as string[],
    };
    // On to the end of the phase, votes still coming.
    votes(459);
    after.toLayoutAfterStep = toLayout().slice(sentToLayout).map((e) => e.at + T0 - wallAfterStep);
    after.phaseAt.push(s.runtime.state.phase);
    s.clock.advance(100);
    after.phaseAt.push(s.runtime.state.phase);
    return after;
  }

  it('without a step: a poll every 500 ms, every vote sent on, the phase ends on time', () => {
    expect(show(0)).toEqual({
      polls: 8, statuses: 48, rankings: 40, timeRemaining: 46000, votes: [['ARC', 140], ['BAY', 135]],
      lastStatus: `{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":140},{"BAY":135}]}`,
      sentAgo: 0, receivedAgo: 480, phaseAt: ['voting', 'award'],
      // 12.5 s to 52.5 s into the phase, 5 s apart from the forced status at 2.5 s; the one at
      // 57.5 s is held back for the forced status at the change.
      toLayoutAfterStep: [2500, 7500, 12500, 17500, 22500, 27500, 32500, 37500, 42500],
    });
  });

  it.each([
    ['back 5 s', -5000],
    ['back 10 minutes', -600000],
    ['forward 5 s', 5000],
    ['forward an hour', 3_600_000],
  ])('a step %s changes nothing of the game, and the times shown follow the wall clock', (_, step) => {
    expect(show(step)).toEqual(show(0));
  });
});

describe('reply deltas', () => {
  it('growth times the multiplier, counted in the voting phase; baselines move in every phase', () => {
    const { runtime, clock, reply, logs } = setup();
    runtime.state.setPhase('voting');
    runtime.state.setTeamVoteMultiplier('ARC', 2);
    reply({ ARC: 4 });
    reply({ ARC: 7 });
    expect(logs.at(-1)).toBe('info: Vote delta: 1 teams, +6 new votes (simulation preserves existing)');
    expect(runtime.state.votes.get('ARC')).toBe(14);

    runtime.state.advancePhase(); // award
    clock.advance(500); // the first poll after voting; its reply still counts toward it: see below
    reply({ ARC: 7 });
    reply({ ARC: 9, BAY: 3 });
    expect(logs.at(-1)).toBe('info: Vote delta: 2 teams, +7 new votes (simulation preserves existing)');
    expect(runtime.state.votes.get('ARC')).toBe(14);
    expect(runtime.state.votes.has('BAY')).toBe(false);
  });

  // The layout counts votes up to the end of voting but reports them with a later reply, which
  // then comes in the phase after: 5 votes reported at 89.6 s of 90 (the reply to the watchdog's
  // poll at 85 s, the first of a session that came up just before), with a poll in flight. Its
  // reply (10 more) and the reply to the first poll sent after the end (5 more) still count; the
  // reply to the poll after that (5 more) is growth of the phase after.
  it.each([
    ['the time runs out', (r: Setup) => r.clock.advance(400), [15, 20, 20]],
    ['"Advance Phase" to the award phase', (r: Setup) => r.runtime.state.advancePhase(), [15, 20, 20]],
    ['"/interactive/-35": a paused countdown that keeps the votes', (r: Setup) => r.vote('/interactive/-35'), [15, 20, 20]],
    ['"Reset": the votes are gone and stay gone', (r: Setup) => r.runtime.state.reset(), [undefined, undefined, undefined]],
    ['the award phase over too: the votes are gone', (r: Setup) => { r.runtime.state.advancePhase(); r.runtime.state.advancePhase(); },
      [undefined, undefined, undefined]],
    ['back to voting first: every reply counts', (r: Setup) => { r.runtime.state.setPhase('award'); r.runtime.state.setPhase('voting'); },
      [15, 20, 25]],
  ])('votes of the last poll period: %s', (_, end, counted) => {
    const r = setup();
    r.clock.advance(30000);
    expect(r.runtime.state.phase).toBe('voting');
    r.clock.advance(54900);
    r.sessionUp();
    r.clock.advance(4700);
    r.reply({ ARC: 5 });
    expect(r.runtime.state.votes.get('ARC')).toBe(5);
    end(r);
    const seen = [];
    for (const [i, total] of [15, 20, 25].entries()) {
      r.clock.advance(i === 0 ? 100 : 500);
      r.reply({ ARC: total });
      seen.push(r.runtime.state.votes.get('ARC'));
    }
    expect(r.logs.filter((l) => l.startsWith('info: Vote delta')).slice(-3)).toEqual([
      'info: Vote delta: 1 teams, +10 new votes (simulation preserves existing)',
      'info: Vote delta: 1 teams, +5 new votes (simulation preserves existing)',
      'info: Vote delta: 1 teams, +5 new votes (simulation preserves existing)',
    ]);
    expect(seen).toEqual(counted);
  });

  // A session comes up at 84.9 s and the layout answers the watchdog's poll at 85 s at 89.4 s;
  // then polls every 500 ms; voting ends at 90 s. The layout's totals stood at 500 each until 89.5 s,
  // it read 590 and 585 shortly before the end, and BAY's last 15 votes came after that read:
  // they reach the runtime only with the reply to a poll sent after the end. Then the award
  // phase's growth (10 and 40), which must not count.
  const before = { ARC: 500, BAY: 500 };
  const lastRead = { ARC: 590, BAY: 585 };
  const atEnd = { ARC: 590, BAY: 600 };
  const inAward = { ARC: 600, BAY: 640 };
  it.each<[string, [number, Record<string, number> | ((r: Setup) => void)][], number[]]>([
    ['a poll in flight at the end: its reply and the next poll\'s both count',
      [[90_050, lastRead], [90_550, atEnd], [91_050, inAward]], [89_400, 89_900, 90_400, 90_900]],
    ['no poll in flight at the end: the first reply after it is the last that counts',
      [[89_950, lastRead], [90_550, atEnd], [91_050, inAward]], [89_400, 89_900, 90_400, 90_900]],
    ['the reply to the first poll after the end comes after the watchdog\'s poll: it counts, the next does not',
      [[90_050, lastRead], [95_550, atEnd], [96_050, inAward]], [89_400, 89_900, 90_400, 95_400, 95_900]],
    ['a new period sends a poll while one is unanswered: both replies count',
      [[90_020, (r) => r.runtime.state.setGetVotesInterval(100)], [90_050, lastRead], [90_070, atEnd], [90_200, inAward]],
      [89_400, 89_900, 90_020, 90_120, 90_220]],
  ])('votes of the last moments: %s', (_, steps, polls) => {
    const r = setup();
    for (const [at, step] of [[84_900, (r: Setup) => r.sessionUp()], [89_400, before], [89_550, before], ...steps] as typeof steps) {
      r.clock.advance(at - r.clock.monotonic());
      if (typeof step === 'function') step(r);
      else r.reply(step);
    }
    r.clock.advance(200);
    expect(r.polls().filter((at) => at > 89_000)).toEqual(polls);
    const s = r.runtime.state;
    expect([s.phase, s.leadingTeamKey, [...s.votes]]).toEqual(['award', 'BAY', [['ARC', 590], ['BAY', 600]]]);
    expect(r.osc.filter((e) => e.address === '/game/rankings').at(-1)!.args).toEqual([
      '[{"teamKey":"BAY","votes":600,"rank":1},{"teamKey":"ARC","votes":590,"rank":2}]',
    ]);
    expect(r.logs).toContain('info: Vote delta: 1 teams, +15 new votes (simulation preserves existing)');
  });

  // Baselines and added votes as [key, value] pairs, so keys such as "__proto__" stay plain keys.
  it.each([
    ['a total that drops lowers the baseline and counts nothing', { ARC: 5 }, { ARC: 2 }, [['ARC', 2]], []],
    ['a team of the list missing from a reply falls to 0', { ARC: 5 }, {}, [['ARC', 0]], []],
    ['a key outside the list keeps its baseline when missing', { QQQ: 5 }, {}, [['QQQ', 5]], []],
    ['a member that is not a number is skipped', { ARC: 5 }, { ARC: '9', BAY: null }, [['ARC', 5]], []],
    ['an infinite total is skipped', { ARC: 5 }, { ARC: Infinity }, [['ARC', 5]], []],
    ['keys that name object members are ordinary keys', {}, JSON.parse('{"__proto__":3,"constructor":1}'),
      [['__proto__', 3], ['constructor', 1]], [['__proto__', 3], ['constructor', 1]]],
    ["growth of several teams, in the reply's order", { BAY: 1 }, { BAY: 2, ARC: 1.5 }, [['BAY', 2], ['ARC', 1.5]], [['BAY', 1], ['ARC', 1.5]]],
  ] as [string, object, object, [string, number][], [string, number][]][])('%s', (_, first, second, baselines, added) => {
    const b = new Map<string, number>();
    takeVoteDelta(first as Record<string, unknown>, TEAMS, b, () => 1);
    const delta = takeVoteDelta(second as Record<string, unknown>, TEAMS, b, () => 1);
    expect(baselines.map(([k]) => [k, b.get(k)])).toEqual(baselines);
    expect([...delta.added]).toEqual(added);
  });

  it('a reply without an object in "data" counts and logs nothing, and still polls again', () => {
    const { clock, reply, polls, logs, runtime } = setup();
    for (const data of [undefined, null, [1, 2], 'x']) reply(data);
    expect(logs).toEqual([]);
    expect(runtime.state.lastReceivedTimestamp).toBe(T0);
    clock.advance(500);
    expect(polls()).toEqual([0, 500]);
  });

  it('a reply never replaces simulated votes', () => {
    const { runtime, reply } = setup();
    runtime.state.setPhase('voting');
    runtime.state.addVotes('ZEN', 3);
    reply({ ARC: 1 });
    expect([...runtime.state.votes]).toEqual([['ZEN', 3], ['ARC', 1]]);
  });
});

describe('late votes against a reference layout', () => {
  // Voting runs from 30 s to 90 s. The layout reads each poll 10 ms after it is sent and has
  // counted ARC 510 and BAY 500 by 40 s; BAY's last 100 votes come at 89.55 s, and ARC gains 50
  // in the award phase, at 95 s. Where the replies take 520 ms, the polls go out every 530 ms:
  // 89.57 s is the last before the end and 90.1 s the first after it.
  const slowReplies = (l: ReferenceLayout) => { l.replyDelay = () => 520; };
  it.each<[string, (l: ReferenceLayout) => void, [string, number][]]>([
    ['polls every 500 ms, the reply to the poll read at 89.51 s held 5.49 s: it counts, the reply to the watchdog\'s poll at 94.5 s (the first after the end, 4.5 s after it) does not',
      (l) => { l.replyDelay = () => (l.clock.monotonic() === 89_510 ? 5490 : 10); },
      [['ARC', 510], ['BAY', 500]]],
    ['the session drops at 90.4 s, before the reply to the first poll after the end: no reply after the reconnect counts',
      (l) => { slowReplies(l); l.clock.setTimeout(() => l.drop(), 90_400); },
      [['ARC', 510], ['BAY', 600]]],
    ['the session drops at 89.8 s and its attempts fail until 96 s: the first poll after the end (94.57 s) is lost with its attempt, and no reply counts after it',
      (l) => {
        slowReplies(l);
        l.attemptSucceeds = () => l.clock.monotonic() >= 96_000;
        l.clock.setTimeout(() => l.drop(), 89_800);
      },
      [['ARC', 510], ['BAY', 500]]],
    ['the session drops at 89.8 s and is back at 91.9 s: the first poll after the end goes out on the new connection at 94.57 s, too late for its reply to count',
      (l) => { slowReplies(l); l.clock.setTimeout(() => l.drop(), 89_800); },
      [['ARC', 510], ['BAY', 500]]],
    ['the session drops at 90.05 s, before the reply to the last poll of voting, and is back at 92.15 s: ARC\'s 50 award votes at 92.5 s do not count',
      (l) => {
        slowReplies(l);
        l.clock.setTimeout(() => l.drop(), 90_050);
        l.clock.setTimeout(() => l.totals.set('ARC', 560), 92_500);
      },
      [['ARC', 510], ['BAY', 500]]],
    // A poll the user's new period sends at 82.002 s fails: the attempt that began at 82 s has no
    // queue yet. Taken for one still waiting, it would shift every reply of the new connection by
    // one, so the reply to the second poll after the end (read at 90.72 s) would count too.
    ['a poll that fails while an attempt begins takes no reply of the new connection',
      (l) => {
        slowReplies(l);
        l.queueDelay = () => 5;
        l.clock.setTimeout(() => l.drop(), 80_000);
        l.clock.setTimeout(() => l.setPeriod(500), 82_002);
        l.clock.setTimeout(() => l.totals.set('ARC', 560), 90_500);
      },
      [['ARC', 510], ['BAY', 600]]],
  ])('%s', async (_, arrange, votes) => {
    const layout = new ReferenceLayout();
    const { clock, totals } = layout;
    layout.readDelay = () => 10;
    clock.setTimeout(() => totals.set('ARC', 510).set('BAY', 500), 40_000);
    clock.setTimeout(() => totals.set('BAY', 600), 89_550);
    clock.setTimeout(() => totals.set('ARC', 560), 95_000);
    arrange(layout);
    await layout.run(110_000);
    const s = layout.runtime.state;
    expect([s.phase, [...s.votes]]).toEqual(['award', votes]);
    expect(layout.fault).toBe(null);
  });

  // Each seed plays five minutes of the game (about two and a half rounds) against the layout:
  // replies mostly quick, some held 5 to 8 s (more often near the end of voting), a layout that
  // falls silent until its connection ends, session drops (more often just after the end of
  // voting) with attempts that fail, a session that is down at first, and the show's and the
  // operator's moves: period changes, pauses, "/interactive/-35", resets, "Advance Phase".
  const RUN_MS = 300_000;
  async function play(seed: number) {
    const rnd = seeded(seed);
    const between = (a: number, b: number) => a + Math.floor(rnd() * (b - a + 1));
    const sessionUp = rnd() < 0.7;
    const layout = new ReferenceLayout(sessionUp);
    const { clock, runtime, totals } = layout;
    if (!sessionUp) clock.setTimeout(() => layout.connect(), between(0, 8000));
    layout.readDelay = () => between(1, 20);
    layout.replyDelay = () => {
      const e = runtime.engine;
      const nearEnd = e.phase === 'voting' && e.timeRemaining < 1500;
      return rnd() < (nearEnd ? 0.3 : 0.02) ? between(5000, 8000) : between(2, 40);
    };
    layout.attemptSucceeds = () => rnd() < 0.7;
    layout.attemptMs = () => between(20, 600);
    layout.onVotingEnd = () => {
      if (rnd() < 0.25) clock.setTimeout(() => layout.drop(), between(0, 1500));
    };
    const rates = LAYOUT_TEAMS.map(() => between(0, 6));
    clock.setInterval(() => LAYOUT_TEAMS.forEach((t, i) => totals.set(t, totals.get(t)! + between(0, rates[i]))), 100);
    for (let at = between(0, 20_000); at < RUN_MS; at += between(2000, 25_000)) {
      const move = rnd();
      clock.setTimeout(() => {
        if (move < 0.25) layout.setPeriod([10, 50, 100, 250, 500, 1000, between(10, 1000)][between(0, 6)]);
        else if (move < 0.4) {
          layout.osc('/interactive/end');
          clock.setTimeout(() => layout.osc('/interactive/0'), between(500, 10_000));
        } else if (move < 0.48) {
          layout.osc('/interactive/-35');
          clock.setTimeout(() => layout.osc('/interactive/0'), between(500, 8000));
        } else if (move < 0.53) layout.reset();
        else if (move < 0.6) runtime.state.advancePhase();
        else if (move < 0.8) layout.drop();
        else if (move < 0.85) {
          layout.fallSilent();
          clock.setTimeout(() => layout.drop(), between(5000, 15_000));
        }
      }, at);
    }
    await layout.run(RUN_MS);
    runtime.destroy();
    return layout;
  }

  // Each seed is a test of its own, so that no one hook or test carries the work of all of them
  // against its time limit on a busy machine; the last test reads what they went through.
  const seeds = Array.from({ length: 60 }, (_, i) => i + 1);
  const played = new Map<number, ReferenceLayout>();
  it.each(seeds)('seed %i: the votes counted are those the rule gives', async (seed) => {
    const layout = await play(seed);
    played.set(seed, layout);
    expect(layout.fault).toBe(null);
  });

  it('the seeds together meet every case the rule is about', () => {
    expect([...played.keys()], 'every seed played before this test').toEqual(seeds);
    const runs = [...played.values()];
    const total = (of: (l: ReferenceLayout) => number) => runs.reduce((sum, l) => sum + of(l), 0);
    // About a third of what these seeds give.
    const least: [string, number, number][] = [
      ['ends of voting', 60, total((l) => l.seen.votingEnds)],
      ['replies after an end that count', 50, total((l) => l.seen.lateCounted)],
      ["of them, replies that came after the watchdog's poll", 10, total((l) => l.seen.lateHeldPastWatchdog)],
      ['replies after an end that do not count', 2000, total((l) => l.seen.lateRefused)],
      ['first polls after an end that got no reply', 10, total((l) => l.firstPollsAfterEndLost)],
      ['first polls after an end sent more than a period after it', 5, total((l) => l.seen.firstPollsTooLate)],
      ['failed sends', 70, total((l) => l.seen.failedSends)],
      ['session drops', 120, total((l) => l.seen.drops)],
    ];
    for (const [what, atLeast, seen] of least) expect(seen, what).toBeGreaterThanOrEqual(atLeast);
  });
});

describe('OSC commands', () => {
  it('"/vote/" counts one vote times the multiplier for the rest of the address', () => {
    const { runtime, vote } = setup();
    runtime.state.setPhase('voting');
    runtime.state.setTeamVoteMultiplier('BAY', 0.5);
    for (const a of ['/vote/ARC', '/vote/BAY', '/vote/', '/vote/a/b', '/vote/ARC']) vote(a);
    runtime.handleMessage({ type: 'osc', address: '/vote/ARC', args: undefined, timestamp: 0 }); // no argument list: ignored
    vote('/votes/ARC');
    expect([...runtime.state.votes]).toEqual([['ARC', 2], ['BAY', 0.5], ['', 1], ['a/b', 1]]);
  });

  it('multipliers: 1 removes the entry; they outlive reset', () => {
    const { runtime } = setup();
    runtime.state.setTeamVoteMultiplier('ARC', 2);
    runtime.state.reset();
    expect(runtime.state.getTeamVoteMultiplier('ARC')).toBe(2);
    runtime.state.setTeamVoteMultiplier('ARC', 1);
    expect(runtime.state.getTeamVoteMultiplier('ARC')).toBe(1);
    expect(runtime.state.getTeamVoteMultiplier('__proto__')).toBe(1);
  });

  it('"/interactive/-35" in the voting phase: paused countdown, cycle + 1, votes kept, two forced statuses', () => {
    const { runtime, clock, vote, layout, osc } = setup();
    runtime.state.setPhase('voting');
    vote('/vote/ARC');
    clock.advance(10000);
    layout.length = 0;
    osc.length = 0;
    vote('/interactive/-35');
    const s = runtime.state;
    expect([s.phase, s.isPaused, s.cycleCount, s.votes.get('ARC')]).toEqual(['countdown', true, 2, 1]);
    expect(layout.map((e) => e.text)).toEqual([
      `{"action":"destinationAction","data":{"p":"c","nAt":${T0 + 40000},"v":[{"ARC":1}]}}`,
      '{"action":"destinationAction","data":{"p":"c","nAt":0,"v":[{"ARC":1}]}}',
    ]);
    expect(osc.filter((e) => e.address === '/game/status').map((e) => e.args[0])).toEqual([
      `{"p":"c","nAt":${T0 + 40000},"v":[{"ARC":1}]}`,
      '{"p":"c","nAt":0,"v":[{"ARC":1}]}',
    ]);
    vote('/interactive/0');
    expect([runtime.state.isPaused, runtime.state.cycleCount]).toEqual([false, 1]);
    vote('/interactive/end');
    expect(runtime.state.isPaused).toBe(true);
  });

  it('app-state messages and other actions are ignored', () => {
    const { runtime, layout, osc, logs } = setup();
    const before = [layout.length, osc.length, logs.length];
    runtime.handleMessage({ type: 'app-state', appState: { audienceSize: 3 }, timestamp: 0 });
    runtime.handleMessage({ type: 'json', json: { action: 'other', data: { ARC: 5 } }, timestamp: 0 });
    expect([layout.length, osc.length, logs.length]).toEqual(before);
  });

  it('the view is read afresh and tells its subscribers of changes', () => {
    const { runtime, clock } = setup();
    let changes = 0;
    const stop = runtime.subscribe(() => changes++);
    const before = runtime.state;
    clock.advance(100);
    expect(before.timeRemaining).toBe(30000);
    expect(runtime.state.timeRemaining).toBe(29900);
    expect(changes).toBeGreaterThan(0);
    stop();
    const seen = changes;
    clock.advance(1000);
    expect(changes).toBe(seen);
  });
});
