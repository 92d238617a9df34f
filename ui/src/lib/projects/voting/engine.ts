// The voting game: an endless cycle countdown → voting → award, votes per team counted in the
// voting phase, a ranking, an audience simulator, and throttled reports of what happens.
import { systemClock, systemRandom, type Clock, type RandomSource, type TimerHandle } from '../clock';
import { NEXT_PHASE, PHASES, buildStatus, rankVotes, type GameStatus, type PhaseId, type TeamRanking } from './status';
import { StatusSender, TrailingThrottle, ms } from './throttle';
import { TEAMS } from './teams';

export type LayoutSendMode = 'event' | 'periodic' | 'none';

export interface VotingGameConfig {
  countdownDuration?: number;
  votingDuration?: number;
  awardDuration?: number;
  autoAdvance?: boolean;
  onPhaseChange?: (phase: PhaseId, previous: PhaseId) => void;
  onRankingsChange?: (rankings: TeamRanking[]) => void;
  onGameStatusToLayout?: (status: GameStatus) => void;
  onGameStatusToOutput?: (status: GameStatus) => void;
  layoutSendMode?: string;
  layoutSendIntervalMs?: number;
}

export interface SimulationConfig {
  votesPerTick?: number;
  intervalMs?: number;
  biasTeam?: string;
  bias?: number;
}

export interface EngineDeps {
  clock?: Clock;
  random?: RandomSource;
  /** Called after anything a viewer could see has changed; the panel redraws from it. */
  onChange?: () => void;
}

const PHASE_TICK_MS = 100;
const RANKINGS_SPACING_MS = 100;
const LAYOUT_SPAN = ms(5000);
// The output may take 15 statuses a second.
const OUTPUT_SPAN = { num: 1000, den: 15 };
const DEFAULT_PERIODIC_MS = 5000;

export class VotingGame {
  readonly config: VotingGameConfig;
  readonly teams: readonly string[] = TEAMS;

  private _phase: PhaseId = 'countdown';
  private _timeRemaining: number;
  private _isPaused = false;
  private _votes = new Map<string, number>();
  private _rankings: TeamRanking[] = [];
  private _cycleCount = 1;
  private _nextPhaseChangeAtMs: number | null = null;
  // The same moment on the monotonic clock, for the quiet window before the change.
  private phaseChangeDueAt: number | null = null;
  private _simEnabled = false;
  private _simVotesPerTick = 5;
  private _simIntervalMs = 100;
  private _simBiasTeam = 'random';
  private _simBias = 0.5;
  private _simCurrentBiasTeam: string | null = null;
  // The votes held are those of a voting phase that has just ended, so late reports of it may
  // still be added; false once they are cleared or another voting phase begins.
  private endedVotingKept = false;

  private phaseTimer: TimerHandle | null = null;
  private simTimer: TimerHandle | null = null;
  private periodicTimer: TimerHandle | null = null;

  private readonly clock: Clock;
  private readonly random: RandomSource;
  private readonly onChange: () => void;
  private readonly rankingsThrottle: TrailingThrottle<TeamRanking[]>;
  private readonly layoutSender: StatusSender;
  private readonly outputSender: StatusSender;

  constructor(config: VotingGameConfig = {}, deps: EngineDeps = {}) {
    this.config = {
      countdownDuration: 30000,
      votingDuration: 60000,
      awardDuration: 30000,
      autoAdvance: true,
      layoutSendMode: 'event',
      layoutSendIntervalMs: DEFAULT_PERIODIC_MS,
      ...withoutUndefined(config),
    };
    this.clock = deps.clock ?? systemClock;
    this.random = deps.random ?? systemRandom;
    this.onChange = deps.onChange ?? (() => {});
    this._timeRemaining = this.durationOf('countdown');

    const source = {
      phaseChangeDueAt: () => this.phaseChangeDueAt,
      buildStatus: () => this.status(),
    };
    this.rankingsThrottle = new TrailingThrottle(this.clock, RANKINGS_SPACING_MS, () => this._rankings,
      (r) => this.config.onRankingsChange?.(r));
    this.layoutSender = new StatusSender(this.clock, LAYOUT_SPAN, source, (s) => this.config.onGameStatusToLayout?.(s));
    this.outputSender = new StatusSender(this.clock, OUTPUT_SPAN, source, (s) => this.config.onGameStatusToOutput?.(s));

    if (this.config.autoAdvance) this.startPhaseTimer();
    if (this.layoutSendMode === 'periodic') this.startPeriodicSender();
  }

  get phase() { return this._phase; }
  get timeRemaining() { return this._timeRemaining; }
  get isPaused() { return this._isPaused; }
  get votes(): ReadonlyMap<string, number> { return this._votes; }
  get rankings(): readonly TeamRanking[] { return this._rankings; }
  get cycleCount() { return this._cycleCount; }
  get leadingTeamKey(): string | null { return this._rankings[0]?.teamKey ?? null; }
  get top10Rankings(): TeamRanking[] { return this._rankings.slice(0, 10); }
  get nextPhaseChangeAtMs() { return this._nextPhaseChangeAtMs; }
  get simEnabled() { return this._simEnabled; }
  get simVotesPerTick() { return this._simVotesPerTick; }
  get simIntervalMs() { return this._simIntervalMs; }
  get simBiasTeam() { return this._simBiasTeam; }
  get simBias() { return this._simBias; }
  get simCurrentBiasTeam() { return this._simCurrentBiasTeam; }
  get layoutSendMode(): string { return this.config.layoutSendMode || 'event'; }
  get layoutSendIntervalMs(): number { return this.config.layoutSendIntervalMs || DEFAULT_PERIODIC_MS; }

  private durationOf(phase: PhaseId): number {
    if (phase === 'countdown') return this.config.countdownDuration!;
    if (phase === 'voting') return this.config.votingDuration!;
    return this.config.awardDuration!;
  }

  private status(): GameStatus {
    return buildStatus(this._phase, this._nextPhaseChangeAtMs, this._rankings);
  }

  /** The next phase change `inMs` from now (none for null), on both clocks. */
  private setNextPhaseChange(inMs: number | null) {
    this._nextPhaseChangeAtMs = inMs === null ? null : this.clock.now() + inMs;
    this.phaseChangeDueAt = inMs === null ? null : this.clock.monotonic() + inMs;
  }

  // A paused game has no phase change ahead until it resumes, whatever phase it was put in.
  private setNextPhaseChangeUnlessPaused() {
    this.setNextPhaseChange(this._isPaused ? null : this._timeRemaining);
  }

  // ---- phase timer

  private startPhaseTimer() {
    this.stopPhaseTimer();
    const start = this.clock.monotonic();
    const duration = this._timeRemaining;
    this.setNextPhaseChange(duration);
    this.phaseTimer = this.clock.setInterval(() => {
      this._timeRemaining = Math.max(0, duration - (this.clock.monotonic() - start));
      this.notifyStatus(false);
      if (this._timeRemaining === 0) {
        this.stopPhaseTimer();
        if (this.config.autoAdvance && !this._isPaused) this.advancePhase();
      }
      this.onChange();
    }, PHASE_TICK_MS);
  }

  private stopPhaseTimer() {
    if (this.phaseTimer !== null) this.clock.clearInterval(this.phaseTimer);
    this.phaseTimer = null;
  }

  private runTimerIfDue() {
    if (this.config.autoAdvance && !this._isPaused) this.startPhaseTimer();
  }

  private enteredPhase(phase: PhaseId, previous: PhaseId) {
    this.endedVotingKept = previous === 'voting';
    if (phase === 'countdown' && previous !== 'countdown') this._cycleCount += 1;
    this.config.onPhaseChange?.(phase, previous);
    this.notifyStatus(true);
  }

  private drawTeam(): string {
    return this.teams[Math.min(this.teams.length - 1, Math.floor(this.random() * this.teams.length))];
  }

  // ---- operations

  advancePhase() {
    const previous = this._phase;
    this._phase = NEXT_PHASE[previous];
    this._timeRemaining = this.durationOf(this._phase);
    if (this._phase === 'countdown') {
      this.clearVotes();
      if (this._simBiasTeam === 'random') this._simCurrentBiasTeam = this.drawTeam();
    }
    this.setNextPhaseChangeUnlessPaused();
    this.enteredPhase(this._phase, previous);
    this.runTimerIfDue();
    this.onChange();
  }

  setPhase(target: PhaseId) {
    if (!PHASES.includes(target)) return;
    const previous = this._phase;
    this._phase = target;
    this._timeRemaining = this.durationOf(target);
    this.setNextPhaseChangeUnlessPaused();
    if (target !== previous) this.enteredPhase(target, previous);
    this.runTimerIfDue();
    this.onChange();
  }

  pause() {
    this._isPaused = true;
    this.stopPhaseTimer();
    this.setNextPhaseChange(null);
    this.notifyStatus(true);
    this.onChange();
  }

  resume() {
    this._isPaused = false;
    if (this._phase === 'countdown') this._cycleCount = 1;
    if (this.config.autoAdvance) this.startPhaseTimer();
    this.notifyStatus(true);
    this.onChange();
  }

  reset() {
    this.stopPhaseTimer();
    const previous = this._phase;
    this._phase = 'countdown';
    this._timeRemaining = this.durationOf('countdown');
    this._isPaused = false;
    this._cycleCount = 1;
    this.clearVotes();
    this.setNextPhaseChange(this._timeRemaining);
    if (previous !== 'countdown') this.config.onPhaseChange?.('countdown', previous);
    // Also in the countdown: the layout would otherwise keep the old nAt until the spacing allows.
    this.notifyStatus(true);
    if (this.config.autoAdvance) this.startPhaseTimer();
    this.onChange();
  }

  resetCycleCount() {
    this._cycleCount = 1;
    this.notifyStatus(true);
    this.onChange();
  }

  addVote(teamKey: string) {
    this.addVotes(teamKey, 1);
  }

  addVotes(teamKey: string, count: number) {
    if (this._phase !== 'voting') return;
    this.countVotes(teamKey, count);
  }

  /**
   * Votes cast in the voting phase that reach the game after it ended (a layout reports its
   * totals a poll later): counted like `addVotes` in the voting phase, and after it for as long
   * as that phase's votes are kept.
   */
  addLateVotes(teamKey: string, count: number) {
    if (this._phase !== 'voting' && !this.endedVotingKept) return;
    this.countVotes(teamKey, count);
  }

  private countVotes(teamKey: string, count: number) {
    this._votes.set(teamKey, (this._votes.get(teamKey) ?? 0) + count);
    this.votesChanged(false);
  }

  clearVotes() {
    this._votes = new Map();
    this.endedVotingKept = false;
    this._rankings = [];
    this.rankingsThrottle.notify(true);
    this.notifyStatus(true);
    this.onChange();
  }

  setVotes(votes: ReadonlyMap<string, number>) {
    this._votes = new Map(votes);
    this.votesChanged(true);
  }

  private votesChanged(forced: boolean) {
    this._rankings = rankVotes(this._votes);
    this.rankingsThrottle.notify(forced);
    this.notifyStatus(forced);
    this.onChange();
  }

  // ---- status senders

  private notifyStatus(forced: boolean) {
    const status = this.status();
    const now = this.clock.monotonic();
    this.offerToLayout(status, forced, now);
    this.outputSender.offer(status, forced, now);
  }

  private offerToLayout(status: GameStatus, forced: boolean, now: number) {
    if (!this.config.onGameStatusToLayout) return;
    const mode = this.layoutSendMode;
    if (mode === 'none') return;
    if (mode === 'periodic') this.layoutSender.hold(status, forced);
    else this.layoutSender.offer(status, forced, now);
  }

  setLayoutSendMode(mode: string, intervalMs?: number) {
    // A status held back for the old mode is not sent by the new one: a trailing event-mode send
    // would otherwise still go out after a switch to "none".
    if (mode !== this.layoutSendMode) this.layoutSender.dropHeld();
    this.config.layoutSendMode = mode;
    if (intervalMs !== undefined && intervalMs !== null) this.config.layoutSendIntervalMs = intervalMs;
    this.stopPeriodicSender();
    if (this.layoutSendMode === 'periodic') this.startPeriodicSender();
    this.onChange();
  }

  private startPeriodicSender() {
    this.stopPeriodicSender();
    this.periodicTimer = this.clock.setInterval(() => {
      if (this.config.onGameStatusToLayout) this.layoutSender.sendPeriodic();
    }, this.layoutSendIntervalMs);
  }

  private stopPeriodicSender() {
    if (this.periodicTimer !== null) this.clock.clearInterval(this.periodicTimer);
    this.periodicTimer = null;
  }

  // ---- audience simulator

  private simulatorTick() {
    if (this._phase !== 'voting') return;
    const biasTeam = this._simBiasTeam === 'random' ? this._simCurrentBiasTeam : this._simBiasTeam;
    for (let i = 0; i < this._simVotesPerTick; i++) {
      const team = biasTeam && this.random() < this._simBias ? biasTeam : this.drawTeam();
      this._votes.set(team, (this._votes.get(team) ?? 0) + 1);
    }
    this.votesChanged(false);
  }

  startSimulation() {
    this.stopSimulationTimer();
    if (this._simBiasTeam === 'random' && this._simCurrentBiasTeam === null) this._simCurrentBiasTeam = this.drawTeam();
    this._simEnabled = true;
    this.simTimer = this.clock.setInterval(() => this.simulatorTick(), this._simIntervalMs);
    this.onChange();
  }

  stopSimulation() {
    this._simEnabled = false;
    this.stopSimulationTimer();
    this.onChange();
  }

  private stopSimulationTimer() {
    if (this.simTimer !== null) this.clock.clearInterval(this.simTimer);
    this.simTimer = null;
  }

  setSimulationConfig(c: SimulationConfig) {
    if (c.votesPerTick !== undefined) this._simVotesPerTick = c.votesPerTick;
    if (c.intervalMs !== undefined) this._simIntervalMs = c.intervalMs;
    if (c.biasTeam !== undefined) this._simBiasTeam = c.biasTeam;
    if (c.bias !== undefined) this._simBias = c.bias;
    if (this._simEnabled && c.intervalMs !== undefined) this.startSimulation();
    this.onChange();
  }

  destroy() {
    this.stopPhaseTimer();
    this.stopSimulationTimer();
    this._simEnabled = false;
    this.stopPeriodicSender();
    this.rankingsThrottle.cancel();
    this.layoutSender.cancelTrailing();
    this.outputSender.cancelTrailing();
  }
}

function withoutUndefined<T extends object>(o: T): Partial<T> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as Partial<T>;
}
