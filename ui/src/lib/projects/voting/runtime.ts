// The voting game as a project: votes from "/vote/<team>" and from the layout's running totals,
// the show's pause and resume commands, and the game's status to the layout and to OSC.
import { systemClock, systemRandom, type Clock, type RandomSource, type TimerHandle } from '../clock';
import type { ProjectApi, ProjectMessage, ProjectRuntime } from '../types';
import { VotingGame, type SimulationConfig } from './engine';
import type { GameStatus, PhaseId, TeamRanking } from './status';

export const INITIAL_POLL_MS = 500;
export const MIN_POLL_MS = 10;
export const MAX_POLL_MS = 1000;
export const WATCHDOG_MS = 5000;
const RANKINGS_SENT = 10;
const VOTE_PREFIX = '/vote/';

export const WATCHDOG_WARNING = 'No tarvexVotes response received in 5s, retrying...';

/** The poll of the layout; during the countdown the layout also clears its totals. */
export function pollMessage(phase: PhaseId) {
  return phase === 'countdown' ? { action: 'tarvexGetVotes', data: { clearVotes: true } } : { action: 'tarvexGetVotes' };
}

export function statusMessage(status: GameStatus) {
  return { action: 'destinationAction', data: status };
}

export function rankingsText(rankings: readonly TeamRanking[]): string {
  return JSON.stringify(rankings.slice(0, RANKINGS_SENT).map((r) => ({ teamKey: r.teamKey, votes: r.votes, rank: r.rank })));
}

export function voteDeltaLine(teams: number, votes: number): string {
  return `Vote delta: ${teams} teams, +${JSON.stringify(votes)} new votes (simulation preserves existing)`;
}

export function clampPollPeriod(value: number): number {
  if (Number.isNaN(value)) return MIN_POLL_MS;
  return Math.min(MAX_POLL_MS, Math.max(MIN_POLL_MS, value));
}

export interface VoteDelta {
  /** New votes per team, in the order the teams were met. */
  added: Map<string, number>;
  sum: number;
}

/**
 * Turns the layout's running totals into new votes. Every team of `teams` that the reply lacks
 * counts as reported at 0, so its whole total is new once it is reported again. Baselines move on
 * for every numeric member; growth counts times the team's multiplier.
 */
export function takeVoteDelta(
  data: Record<string, unknown>,
  teams: readonly string[],
  baselines: Map<string, number>,
  multiplierOf: (team: string) => number,
): VoteDelta {
  const totals = new Map<string, unknown>(Object.entries(data));
  for (const team of teams) if (!totals.has(team)) totals.set(team, 0);
  const added = new Map<string, number>();
  let sum = 0;
  for (const [team, total] of totals) {
    // JSON reads 1e400 as Infinity; such a total would poison the counts, so it is skipped too.
    if (typeof total !== 'number' || !Number.isFinite(total)) continue;
    const growth = total - (baselines.get(team) ?? 0);
    if (growth > 0) {
      const votes = growth * multiplierOf(team);
      added.set(team, votes);
      sum += votes;
    }
    baselines.set(team, total);
  }
  return { added, sum };
}

export interface RuntimeDeps {
  clock?: Clock;
  random?: RandomSource;
}

export type VotingGameView = ReturnType<VotingGameRuntime['buildView']>;

export class VotingGameRuntime implements ProjectRuntime<VotingGameView> {
  readonly engine: VotingGame;
  private pollPeriod = INITIAL_POLL_MS;
  private lastPollAt = -Infinity;
  private lastSentTimestamp: number | null = null;
  private lastReceivedTimestamp: number | null = null;
  private scheduledPoll: TimerHandle | null = null;
  private watchdog: TimerHandle | null = null;
  private readonly multipliers = new Map<string, number>();
  private readonly baselines = new Map<string, number>();
  // Polls are numbered as they go out. The layout answers the polls of one connection in the
  // order they were sent, and a poll whose send failed or whose connection has ended gets no
  // reply, so a reply answers the oldest poll still waiting. Those are the polls numbered above
  // `pollsSettled` up to `lastPoll`, less `lostPolls`: the failed sends reported while an older
  // poll still waited.
  private lastPoll = 0;
  private pollsSettled = 0;
  private readonly lostPolls = new Set<number>();
  // The layout counts votes up to the end of the voting phase, but a total it read before the
  // end may reach the runtime after it, and the votes cast between its last read and the end
  // come only with the reply to the first poll sent after the end. So every reply to a poll sent
  // before the end counts toward the ended phase, and so does the reply to the first poll sent
  // after it if that poll went out within one poll period of the end; no other reply does. A
  // first poll sent later (after a drop, a failed send or the watchdog) would bring the phase
  // after's votes too, so it counts nothing: what either way is misplaced is at most one
  // period's votes.
  // 'unsent': voting has ended and no poll has gone out since; a number: the last poll whose
  // reply counts, while it or a poll before it may still be answered; null: no ended phase waits
  // for its totals.
  private lateThrough: 'unsent' | number | null = null;
  private votingEndedAt = -Infinity;
  private readonly listeners = new Set<() => void>();
  private readonly clock: Clock;

  constructor(private readonly api: ProjectApi, deps: RuntimeDeps = {}) {
    this.clock = deps.clock ?? systemClock;
    this.engine = new VotingGame({
      countdownDuration: 30000,
      votingDuration: 60000,
      awardDuration: 30000,
      autoAdvance: true,
      onPhaseChange: (phase, previous) => {
        if (previous === 'voting') {
          this.lateThrough = 'unsent';
          this.votingEndedAt = this.clock.monotonic();
        }
        api.log('info', `Phase changed: ${previous} → ${phase}`);
      },
      onGameStatusToLayout: (status) => api.sendJsonToLayout(statusMessage(status)),
      onGameStatusToOutput: (status) => api.sendOsc('/game/status', [JSON.stringify(status)]),
      onRankingsChange: (rankings) => {
        if (rankings.length > 0) api.sendOsc('/game/rankings', [rankingsText(rankings)]);
      },
    }, { clock: this.clock, random: deps.random ?? systemRandom, onChange: () => this.changed() });
    this.requestPoll();
  }

  /** Tells `listener` after every change a viewer could see; returns the unsubscribe. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const l of this.listeners) l();
  }

  // ---- vote poll

  // The spacing of polls counts on the monotonic clock; the times shown are wall-clock times.
  private requestPoll() {
    const now = this.clock.monotonic();
    if (now - this.lastPollAt >= this.pollPeriod) {
      this.sendPoll();
      return;
    }
    if (this.scheduledPoll !== null) return;
    this.scheduledPoll = this.clock.setTimeout(() => {
      this.scheduledPoll = null;
      this.sendPoll();
    }, this.lastPollAt + this.pollPeriod - now);
  }

  private sendPoll() {
    this.lastPollAt = this.clock.monotonic();
    this.lastSentTimestamp = this.clock.now();
    this.cancelScheduledPoll();
    const poll = ++this.lastPoll;
    if (this.lateThrough === 'unsent') {
      this.lateThrough = this.lastPollAt - this.votingEndedAt <= this.pollPeriod ? poll : poll - 1;
      this.settlePolls();
    }
    void this.api.sendJsonToLayout(pollMessage(this.engine.phase)).then((sent) => {
      if (!sent) this.pollLost(poll);
    });
    this.startWatchdog();
    this.changed();
  }

  private pollLost(poll: number) {
    if (poll <= this.pollsSettled) return;
    this.lostPolls.add(poll);
    this.settlePolls();
  }

  /** The oldest poll still waiting for its reply, now answered; null when none waits. */
  private pollAnswered(): number | null {
    if (this.pollsSettled === this.lastPoll) return null;
    const poll = ++this.pollsSettled;
    this.settlePolls();
    return poll;
  }

  // Moves past the lost polls at the front; the ended phase's totals are all in once no poll up
  // to the first after its end still waits.
  private settlePolls() {
    while (this.lostPolls.delete(this.pollsSettled + 1)) this.pollsSettled += 1;
    if (typeof this.lateThrough === 'number' && this.pollsSettled >= this.lateThrough) this.lateThrough = null;
  }

  // Whatever was sent before a change other than "connected" gets no reply: the connection has
  // ended, or the attempt it waited for failed (its texts are dropped when the next one begins).
  // What is sent while an attempt runs goes out once it succeeds.
  private connectionChanged(state: string) {
    if (state === 'connected') return;
    this.pollsSettled = this.lastPoll;
    this.lostPolls.clear();
    this.settlePolls();
  }

  private cancelScheduledPoll() {
    if (this.scheduledPoll !== null) this.clock.clearTimeout(this.scheduledPoll);
    this.scheduledPoll = null;
  }

  private startWatchdog() {
    this.cancelWatchdog();
    this.watchdog = this.clock.setTimeout(() => {
      this.watchdog = null;
      // The polls still waiting keep their places: a reply held this long still comes in turn.
      this.api.log('warn', WATCHDOG_WARNING);
      this.requestPoll();
    }, WATCHDOG_MS);
  }

  private cancelWatchdog() {
    if (this.watchdog !== null) this.clock.clearTimeout(this.watchdog);
    this.watchdog = null;
  }

  setGetVotesInterval(value: number) {
    this.pollPeriod = clampPollPeriod(value);
    this.cancelScheduledPoll();
    this.requestPoll();
    this.changed();
  }

  // ---- messages

  handleMessage(message: ProjectMessage) {
    if (message.type === 'json') {
      const json = message.json as { action?: unknown; data?: unknown } | null;
      if (json !== null && typeof json === 'object' && json.action === 'tarvexVotes') this.handleVotes(json.data);
    } else if (message.type === 'osc') {
      if (typeof message.address === 'string' && Array.isArray(message.args)) this.handleOsc(message.address);
    } else if (message.type === 'connection-state') {
      this.connectionChanged(message.state);
    }
  }

  private handleVotes(data: unknown) {
    this.lastReceivedTimestamp = this.clock.now();
    this.cancelWatchdog();
    // A reply that answers no poll waiting (the layout answered twice) counts as one of now.
    const lateThrough = this.lateThrough;
    const poll = this.pollAnswered();
    const late = poll !== null && lateThrough !== null && (lateThrough === 'unsent' || poll <= lateThrough);
    if (data !== null && typeof data === 'object' && !Array.isArray(data)) {
      const delta = takeVoteDelta(data as Record<string, unknown>, this.engine.teams, this.baselines,
        (team) => this.getTeamVoteMultiplier(team));
      for (const [team, votes] of delta.added) {
        if (late) this.engine.addLateVotes(team, votes);
        else this.engine.addVotes(team, votes);
      }
      this.api.log('info', voteDeltaLine(delta.added.size, delta.sum));
    }
    this.changed();
    this.requestPoll();
  }

  private handleOsc(address: string) {
    if (address.startsWith(VOTE_PREFIX)) {
      const team = address.slice(VOTE_PREFIX.length);
      this.engine.addVotes(team, 1 * this.getTeamVoteMultiplier(team));
    } else if (address === '/interactive/-35') {
      this.engine.setPhase('countdown');
      this.engine.pause();
    } else if (address === '/interactive/0') {
      this.engine.resume();
    } else if (address === '/interactive/end') {
      this.engine.pause();
    }
  }

  // ---- multipliers

  getTeamVoteMultiplier(team: string): number {
    return this.multipliers.get(team) ?? 1;
  }

  setTeamVoteMultiplier(team: string, multiplier: number) {
    if (multiplier === 1) this.multipliers.delete(team);
    else this.multipliers.set(team, multiplier);
    this.changed();
  }

  destroy() {
    this.cancelScheduledPoll();
    this.cancelWatchdog();
    this.engine.destroy();
    this.listeners.clear();
  }

  get state(): VotingGameView {
    return this.buildView();
  }

  private buildView() {
    const e = this.engine;
    return {
      phase: e.phase,
      timeRemaining: e.timeRemaining,
      isPaused: e.isPaused,
      config: e.config,
      votes: e.votes,
      rankings: e.rankings,
      cycleCount: e.cycleCount,
      leadingTeamKey: e.leadingTeamKey,
      top10Rankings: e.top10Rankings,
      nextPhaseChangeAtMs: e.nextPhaseChangeAtMs,
      simEnabled: e.simEnabled,
      simVotesPerTick: e.simVotesPerTick,
      simIntervalMs: e.simIntervalMs,
      simBiasTeam: e.simBiasTeam,
      simBias: e.simBias,
      simCurrentBiasTeam: e.simCurrentBiasTeam,
      layoutSendMode: e.layoutSendMode,
      layoutSendIntervalMs: e.layoutSendIntervalMs,
      teams: e.teams,
      advancePhase: () => e.advancePhase(),
      setPhase: (phase: PhaseId) => e.setPhase(phase),
      pause: () => e.pause(),
      resume: () => e.resume(),
      reset: () => e.reset(),
      resetCycleCount: () => e.resetCycleCount(),
      addVote: (team: string) => e.addVote(team),
      addVotes: (team: string, count: number) => e.addVotes(team, count),
      clearVotes: () => e.clearVotes(),
      setVotes: (votes: ReadonlyMap<string, number>) => e.setVotes(votes),
      startSimulation: () => e.startSimulation(),
      stopSimulation: () => e.stopSimulation(),
      setSimulationConfig: (c: SimulationConfig) => e.setSimulationConfig(c),
      setLayoutSendMode: (mode: string, intervalMs?: number) => e.setLayoutSendMode(mode, intervalMs),
      destroy: () => e.destroy(),
      lastSentTimestamp: this.lastSentTimestamp,
      lastReceivedTimestamp: this.lastReceivedTimestamp,
      getVotesIntervalMs: this.pollPeriod,
      setGetVotesInterval: (value: number) => this.setGetVotesInterval(value),
      getTeamVoteMultiplier: (team: string) => this.getTeamVoteMultiplier(team),
      setTeamVoteMultiplier: (team: string, m: number) => this.setTeamVoteMultiplier(team, m),
    };
  }
}
