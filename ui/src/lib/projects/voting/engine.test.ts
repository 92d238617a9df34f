import { describe, expect, it } from 'vitest';
import { ManualClock } from '../manual-clock';
import { VotingGame, type VotingGameConfig } from './engine';
import { rankVotes, sameStatus, type GameStatus } from './status';
import { TEAMS } from './teams';

const T0 = 1_700_000_000_000;

// A game on a manual clock that records every callback with the time it came.
function setup(config: VotingGameConfig = {}, random: () => number = () => 0) {
  const clock = new ManualClock(T0);
  const layout: { at: number; s: GameStatus }[] = [];
  const output: { at: number; s: GameStatus }[] = [];
  const rankings: { at: number; r: string }[] = [];
  const phases: string[] = [];
  const game = new VotingGame({
    onGameStatusToLayout: (s) => layout.push({ at: clock.now() - T0, s }),
    onGameStatusToOutput: (s) => output.push({ at: clock.now() - T0, s }),
    onRankingsChange: (r) => rankings.push({ at: clock.now() - T0, r: r.map((e) => `${e.rank}.${e.teamKey}=${e.votes}`).join(' ') }),
    onPhaseChange: (n, p) => phases.push(`${p}>${n}`),
    ...config,
  }, { clock, random });
  return { clock, game, layout, output, rankings, phases };
}

const text = (s: GameStatus) => JSON.stringify(s);

describe('ranking', () => {
  it.each([
    ['most votes first', [['ARC', 1], ['BAY', 3], ['CRW', 2]], '1.BAY=3 2.CRW=2 3.ARC=1'],
    ['a tie goes to the key that came first, ranks stay distinct', [['BAY', 3], ['ARC', 3]], '1.BAY=3 2.ARC=3'],
    ['zero and negative counts are not ranked', [['ARC', 0], ['BAY', -1], ['CRW', 0.5]], '1.CRW=0.5'],
    ['keys that name object members are ordinary keys', [['__proto__', 2], ['constructor', 1]], '1.__proto__=2 2.constructor=1'],
  ] as const)('%s', (_, entries, expected) => {
    const r = rankVotes(new Map(entries as unknown as [string, number][]));
    expect(r.map((e) => `${e.rank}.${e.teamKey}=${e.votes}`).join(' ')).toBe(expected);
  });

  it('a status of a key such as "__proto__" carries it as an own member', () => {
    const { game, clock, output } = setup();
    game.setPhase('voting');
    game.addVotes('__proto__', 2);
    game.addVotes('constructor', 1);
    clock.advance(70);
    expect(text(output.at(-1)!.s)).toBe(`{"p":"v","nAt":${T0 + 60000},"v":[{"__proto__":2},{"constructor":1}]}`);
    expect([...game.votes]).toEqual([['__proto__', 2], ['constructor', 1]]);
  });

  it('statuses are equal only member for member in order', () => {
    const a: GameStatus = { p: 'v', nAt: 5, v: [{ ARC: 1 }, { BAY: 2 }] };
    expect(sameStatus(a, { p: 'v', nAt: 5, v: [{ ARC: 1 }, { BAY: 2 }] })).toBe(true);
    expect(sameStatus(a, { p: 'v', nAt: 5, v: [{ BAY: 2 }, { ARC: 1 }] })).toBe(false);
    expect(sameStatus(a, { p: 'v', nAt: 5, v: [{ ARC: 1 }, { BAY: 3 }] })).toBe(false);
    expect(sameStatus(a, { p: 'v', nAt: 6, v: [{ ARC: 1 }, { BAY: 2 }] })).toBe(false);
    expect(sameStatus(a, { p: 'a', nAt: 5, v: [{ ARC: 1 }] })).toBe(false);
  });
});

describe('phase timer and phase changes', () => {
  it('sends nothing at creation; the first tick goes to both outputs; an unchanged status is not repeated', () => {
    const { clock, layout, output } = setup();
    expect(layout.length + output.length).toBe(0);
    clock.advance(100);
    expect(layout.map((e) => [e.at, text(e.s)])).toEqual([[100, `{"p":"c","nAt":${T0 + 30000},"v":[]}`]]);
    expect(output.map((e) => [e.at, text(e.s)])).toEqual([[100, `{"p":"c","nAt":${T0 + 30000},"v":[]}`]]);
    clock.advance(20000);
    expect(layout.length).toBe(1);
    expect(output.length).toBe(1);
  });

  it('runs the cycle countdown → voting → award → countdown on time, with one forced status per change', () => {
    const { clock, game, layout, phases } = setup();
    clock.advance(29900);
    expect(game.timeRemaining).toBe(100);
    expect(game.phase).toBe('countdown');
    clock.advance(100);
    expect(game.phase).toBe('voting');
    expect(game.timeRemaining).toBe(60000);
    expect(game.nextPhaseChangeAtMs).toBe(T0 + 90000);
    clock.advance(60000);
    expect(game.phase).toBe('award');
    clock.advance(30000);
    expect(game.phase).toBe('countdown');
    expect(game.cycleCount).toBe(2);
    expect(phases).toEqual(['countdown>voting', 'voting>award', 'award>countdown']);
    // Entering the countdown: the cleared votes' status still carries the old nAt, then the new one.
    expect(layout.map((e) => [e.at, text(e.s)])).toEqual([
      [100, `{"p":"c","nAt":${T0 + 30000},"v":[]}`],
      [30000, `{"p":"v","nAt":${T0 + 90000},"v":[]}`],
      [90000, `{"p":"a","nAt":${T0 + 120000},"v":[]}`],
      [120000, `{"p":"c","nAt":${T0 + 120000},"v":[]}`],
      [120000, `{"p":"c","nAt":${T0 + 150000},"v":[]}`],
    ]);
  });

  it('pause sends nAt 0 and keeps the time; resume 10 s later restarts from the time left', () => {
    const { clock, game, layout } = setup();
    clock.advance(5000);
    game.pause();
    expect(text(layout.at(-1)!.s)).toBe('{"p":"c","nAt":0,"v":[]}');
    clock.advance(10000);
    expect(game.timeRemaining).toBe(25000);
    game.resume();
    expect(text(layout.at(-1)!.s)).toBe(`{"p":"c","nAt":${T0 + 15000 + 25000},"v":[]}`);
    clock.advance(25000);
    expect(game.phase).toBe('voting');
  });

  it.each([
    ['setPhase countdown during voting: cycle + 1, votes stay', (g: VotingGame) => { g.setPhase('countdown'); }, 'countdown', 2, 1],
    ['setPhase to the same phase restarts it without a callback', (g: VotingGame) => { g.setPhase('voting'); }, 'voting', 1, 1],
    ['advancePhase from voting keeps the votes', (g: VotingGame) => { g.advancePhase(); }, 'award', 1, 1],
    ['reset: countdown, cycle 1, votes cleared', (g: VotingGame) => { g.setPhase('countdown'); g.reset(); }, 'countdown', 1, 0],
    ['resume in a running countdown sets cycle 1', (g: VotingGame) => { g.setPhase('countdown'); g.resume(); }, 'countdown', 1, 1],
  ])('%s', (_, act, phase, cycle, teams) => {
    const { game, clock } = setup();
    game.setPhase('voting');
    game.addVote('ARC');
    clock.advance(1000);
    act(game);
    expect([game.phase, game.cycleCount, game.votes.size]).toEqual([phase, cycle, teams]);
    expect(game.timeRemaining).toBe({ countdown: 30000, voting: 60000, award: 30000 }[phase]);
  });

  it('while paused a phase change sets the full time but the timer waits for resume', () => {
    const { clock, game } = setup();
    game.pause();
    game.advancePhase();
    expect(game.nextPhaseChangeAtMs).toBe(null);
    clock.advance(120000);
    expect([game.phase, game.timeRemaining]).toEqual(['voting', 60000]);
    game.resume();
    clock.advance(60000);
    expect(game.phase).toBe('award');
  });

  // A paused game has no phase change ahead: the layout must not be told of a countdown running.
  it.each([
    ['advancePhase', (g: VotingGame) => g.advancePhase(), 'voting', 60000],
    ['setPhase to another phase', (g: VotingGame) => g.setPhase('award'), 'award', 30000],
    ['setPhase to the same phase', (g: VotingGame) => g.setPhase('countdown'), 'countdown', 30000],
  ] as const)('%s while paused sends nAt 0; resume sends now plus the full time', (_, act, phase, duration) => {
    const { clock, game, layout, output } = setup();
    clock.advance(5000);
    game.pause();
    layout.length = 0;
    output.length = 0;
    act(game);
    clock.advance(3000);
    expect([game.phase, game.isPaused, game.nextPhaseChangeAtMs, game.timeRemaining]).toEqual([phase, true, null, duration]);
    for (const sent of [layout, output]) expect(sent.map((e) => e.s.nAt).filter((n) => n !== 0)).toEqual([]);
    clock.advance(7000);
    game.resume();
    expect(text(layout.at(-1)!.s)).toBe(`{"p":"${phase[0]}","nAt":${T0 + 15000 + duration},"v":[]}`);
  });

  // The cleared votes go out with the old nAt; the new one follows at once, not 5 s later.
  it.each([
    ['in a running countdown', () => {}, [`${T0 + 30000}`, `${T0 + 40000}`]],
    ['in a paused countdown', (g: VotingGame) => g.pause(), ['0', `${T0 + 40000}`]],
    ['in the voting phase', (g: VotingGame) => g.advancePhase(), [`${T0 + 60000}`, `${T0 + 40000}`]],
  ])('reset %s sends the new nAt at once', (_, before, nAts) => {
    const { clock, game, layout, output } = setup();
    before(game);
    clock.advance(10000);
    layout.length = 0;
    output.length = 0;
    game.reset();
    for (const sent of [layout, output]) {
      expect(sent.map((e) => [e.at, e.s.nAt])).toEqual(nAts.map((n) => [10000, Number(n)]));
    }
    expect(game.nextPhaseChangeAtMs).toBe(T0 + 40000);
  });

  it('with autoAdvance off no timer runs and phases change only by the operations', () => {
    const { clock, game, layout } = setup({ autoAdvance: false });
    expect(clock.pending).toBe(0);
    clock.advance(100000);
    expect([game.phase, game.timeRemaining, layout.length]).toEqual(['countdown', 30000, 0]);
    game.resume();
    game.reset();
    expect(clock.pending).toBe(0);
  });

  it('resetCycleCount sends a forced status even when nothing else changed', () => {
    const { clock, game, layout } = setup();
    clock.advance(100);
    game.resetCycleCount();
    expect(layout.length).toBe(2);
    expect(sameStatus(layout[0].s, layout[1].s)).toBe(true);
  });

  it('destroy leaves no timer behind', () => {
    const { clock, game } = setup({ layoutSendMode: 'periodic' });
    game.setPhase('voting');
    game.startSimulation();
    clock.advance(150);
    game.addVote('ARC');
    game.destroy();
    expect(clock.pending).toBe(0);
  });
});

describe('votes', () => {
  it('addVotes outside the voting phase changes and sends nothing', () => {
    for (const phase of ['countdown', 'award'] as const) {
      const { game, clock, layout, output, rankings } = setup();
      game.setPhase(phase);
      const before = [layout.length, output.length, rankings.length];
      game.addVotes('ARC', 3);
      expect(game.votes.size).toBe(0);
      expect([layout.length, output.length, rankings.length]).toEqual(before);
      expect(clock.pending).toBe(1);
    }
  });

  it('counts fractions, adds new keys at the end, and takes keys outside the team list', () => {
    const { game } = setup();
    game.setPhase('voting');
    game.addVotes('ZZZZ', 0.5);
    game.addVotes('ARC', 1);
    game.addVotes('ZZZZ', 2);
    expect([...game.votes]).toEqual([['ZZZZ', 2.5], ['ARC', 1]]);
    expect(game.leadingTeamKey).toBe('ZZZZ');
  });

  it('clearVotes and setVotes notify the ranking at once', () => {
    const { game, rankings } = setup();
    game.setPhase('voting');
    game.setVotes(new Map([['BAY', 2], ['ARC', 2]]));
    game.clearVotes();
    expect(rankings.map((e) => [e.at, e.r])).toEqual([[0, '1.BAY=2 2.ARC=2'], [0, '']]);
  });

  it('top10Rankings holds the first ten; the status lists every ranked team', () => {
    const { game, clock, output } = setup();
    game.setPhase('voting');
    TEAMS.forEach((t, i) => game.addVotes(t, i + 1));
    clock.advance(100);
    expect(game.top10Rankings.map((r) => r.teamKey)).toEqual([...TEAMS].reverse().slice(0, 10));
    expect(output.at(-1)!.s.v.length).toBe(32);
  });
});

describe('throttles', () => {
  it('rankings: at most one call per 100 ms, and a trailing call with the ranking of its moment', () => {
    const { game, clock, rankings } = setup();
    game.setPhase('voting');
    rankings.length = 0;
    game.addVote('ARC'); // long after the last call: at once
    clock.advance(10);
    game.addVote('BAY');
    clock.advance(10);
    game.addVote('BAY');
    clock.advance(200);
    game.addVote('ARC');
    expect(rankings.map((e) => [e.at, e.r])).toEqual([
      [0, '1.ARC=1'],
      [100, '1.BAY=2 2.ARC=1'],
      [220, '1.ARC=2 2.BAY=2'],
    ]);
  });

  it('layout, event mode: one status per 5000 ms; the trailing send carries the latest status', () => {
    const { game, clock, layout } = setup();
    game.setPhase('voting'); // forced, at 0
    for (let i = 0; i < 40; i++) {
      clock.advance(250);
      game.addVote(TEAMS[i % 3]);
    }
    clock.advance(2000);
    const sent = layout.map((e) => e.at);
    expect(sent).toEqual([0, 5000, 10000]);
    // The send at 10000 is the trailing one, with the 39 votes counted before it.
    expect(text(layout.at(-1)!.s)).toBe(`{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":13},{"AX":13},{"BAY":13}]}`);
    clock.advance(3000);
    expect(layout.map((e) => e.at)).toEqual([0, 5000, 10000, 15000]);
    expect(text(layout.at(-1)!.s)).toBe(`{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":14},{"AX":13},{"BAY":13}]}`);
  });

  it('output: at most 15 statuses a second outside forced ones', () => {
    const { game, clock, output } = setup();
    game.setPhase('voting');
    output.length = 0;
    for (let i = 0; i < 100; i++) {
      clock.advance(10);
      game.addVote('ARC');
    }
    clock.advance(100);
    const at = output.map((e) => e.at);
    for (let i = 1; i < at.length; i++) expect(at[i] - at[i - 1]).toBeGreaterThanOrEqual(1000 / 15);
    expect(at.length).toBeGreaterThanOrEqual(14);
    expect(at.length).toBeLessThanOrEqual(16);
    expect(output.at(-1)!.s.v).toEqual([{ ARC: 100 }]);
  });

  it('a vote 3 s before the voting ends: the layout waits for the phase change; OSC gets it at once', () => {
    const { game, clock, layout, output } = setup();
    game.setPhase('voting');
    clock.advance(57000);
    layout.length = 0;
    output.length = 0;
    game.addVote('ARC');
    clock.advance(2900);
    expect(layout).toEqual([]);
    expect(output.map((e) => [e.at, e.s.v])).toEqual([[57000, [{ ARC: 1 }]]]);
    clock.advance(100);
    // The last tick, with the change due now, is outside the quiet window; the forced status follows.
    expect(layout.map((e) => [e.at, text(e.s)])).toEqual([
      [60000, `{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":1}]}`],
      [60000, `{"p":"a","nAt":${T0 + 90000},"v":[{"ARC":1}]}`],
    ]);
  });

  it('a trailing layout send that would land in the quiet window is dropped', () => {
    const { game, clock, layout } = setup();
    game.setPhase('voting'); // forced at 0
    clock.advance(53000);
    game.addVote('ARC'); // at once: 53 s since the last send
    clock.advance(1000);
    game.addVote('ARC'); // held for 58000, which is within 5 s of the change at 60000
    clock.advance(5900);
    expect(layout.map((e) => e.at)).toEqual([0, 53000]);
  });

  it.each([
    ['periodic, interval 0 falls back to 5000 ms', 'periodic', 0, [4500, 5000, 10000, 15000]],
    ['periodic, interval 2000, a forced status at once as well', 'periodic', 2000, [2000, 4000, 4500, 6000, 8000, 10000, 12000, 14000]],
    ['none: nothing reaches the layout', 'none', undefined, []],
  ] as const)('%s', (_, mode, interval, expected) => {
    const { game, clock, layout, output } = setup();
    game.setLayoutSendMode(mode, interval);
    clock.advance(4500);
    game.resetCycleCount(); // forced
    clock.advance(10500);
    expect(layout.map((e) => e.at)).toEqual(expected);
    expect(output.map((e) => e.at)).toEqual([100, 4500]);
  });

  it('periodic: each period sends the held status, else a fresh one', () => {
    const { game, clock, layout } = setup({ layoutSendMode: 'periodic', layoutSendIntervalMs: 1000 });
    game.setPhase('voting');
    game.addVote('ARC');
    clock.advance(1000);
    expect(text(layout.at(-1)!.s)).toBe(`{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":1}]}`);
    clock.advance(1000);
    expect(text(layout.at(-1)!.s)).toBe(`{"p":"v","nAt":${T0 + 60000},"v":[{"ARC":1}]}`);
    expect(layout.map((e) => e.at)).toEqual([0, 1000, 2000]);
    expect([game.layoutSendMode, game.layoutSendIntervalMs]).toEqual(['periodic', 1000]);
  });

  it('a change of mode drops a trailing event send; applying the same mode again keeps it', () => {
    for (const [mode, expected] of [['none', [0]], ['event', [0, 5000]]] as const) {
      const { game, clock, layout } = setup();
      game.setPhase('voting');
      clock.advance(1000);
      game.addVote('ARC'); // held for 5000
      game.setLayoutSendMode(mode);
      clock.advance(10000);
      expect(layout.map((e) => e.at), mode).toEqual(expected);
    }
  });
});

describe('audience simulator', () => {
  // Random numbers taken from a list, in order.
  const fromList = (values: number[]) => {
    let i = 0;
    return () => values[i++ % values.length];
  };

  it('ticks every interval in the voting phase only; bias decides per vote', () => {
    // First draw picks the bias team (0 → "ARC"); then each vote: bias check, and a team when it fails.
    const random = fromList([0, 0.1, 0.9, 0.99]);
    const { game, clock } = setup({}, random);
    game.setSimulationConfig({ votesPerTick: 2, intervalMs: 50, bias: 0.5 });
    game.startSimulation();
    expect(game.simCurrentBiasTeam).toBe('ARC');
    clock.advance(200);
    expect(game.votes.size).toBe(0);
    game.setPhase('voting');
    clock.advance(50);
    // vote 1: 0.1 < 0.5 → ARC; vote 2: 0.9 fails, team 0.99 → ZEN
    expect([...game.votes]).toEqual([['ARC', 1], ['ZEN', 1]]);
  });

  it('without a bias team every vote is drawn from the team list', () => {
    const { game, clock } = setup({}, fromList([0.5]));
    game.setSimulationConfig({ biasTeam: 'SKY', bias: 0 });
    game.setPhase('voting');
    game.startSimulation();
    clock.advance(100);
    expect([...game.votes]).toEqual([[TEAMS[16], 5]]);
    expect(game.simCurrentBiasTeam).toBe(null);
  });

  it('draws a new random bias team on entering the countdown, never on reset or setPhase', () => {
    const random = fromList([0, 1 / 32 + 0.001, 2 / 32 + 0.001, 3 / 32 + 0.001]);
    const { game } = setup({ autoAdvance: false }, random);
    game.startSimulation();
    expect(game.simCurrentBiasTeam).toBe('ARC');
    game.stopSimulation();
    game.setPhase('award');
    game.advancePhase();
    expect(game.simCurrentBiasTeam).toBe('AX');
    game.reset();
    game.setPhase('countdown');
    game.startSimulation();
    expect(game.simCurrentBiasTeam).toBe('AX');
  });

  it('a new interval restarts a running simulator; other settings do not', () => {
    const { game, clock } = setup();
    game.setPhase('voting');
    game.startSimulation();
    clock.advance(90);
    game.setSimulationConfig({ votesPerTick: 1 });
    clock.advance(10);
    expect(game.votes.size > 0).toBe(true);
    game.clearVotes();
    clock.advance(90);
    game.setSimulationConfig({ intervalMs: 100 });
    clock.advance(10);
    expect(game.votes.size).toBe(0);
    clock.advance(90);
    expect([...game.votes.values()].reduce((a, b) => a + b, 0)).toBe(1);
    game.stopSimulation();
    clock.advance(1000);
    expect([...game.votes.values()].reduce((a, b) => a + b, 0)).toBe(1);
  });
});
