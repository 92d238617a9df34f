// For tests: a voting game on a hand-moved clock, polling a reference layout behind a cloud
// session that drops and comes back. The layout counts an audience's votes in every phase and
// answers the polls of one connection in the order they were sent, each with the totals it holds
// when it reads the poll; a poll whose send fails, or whose connection ends before its reply, gets
// none. The session works as the back end's does: a text sent while an attempt runs goes out when
// it succeeds, one sent after a failed attempt is dropped with the next attempt, and one sent
// between "connecting" and the moment the attempt's queue exists fails.
//
// Knowing which poll each reply answers, the model says which replies count toward a voting phase
// that has ended: those to polls sent before the end, and the one to the first poll sent after it
// when that poll went out within one poll period of the end. After every reply it holds the
// game's votes against the sum of the counted growth.
import { ManualClock } from '../manual-clock';
import type { ProjectApi } from '../types';
import { MAX_POLL_MS, MIN_POLL_MS, VotingGameRuntime } from './runtime';

export const LAYOUT_TEAMS = ['ARC', 'BAY', 'CRW'] as const;
const RECONNECT_MS = 2000;
const FIRST_PERIOD_MS = 500;

/** A uniform generator in [0, 1) from a seed (mulberry32). */
export function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export type SessionState = 'connected' | 'disconnected' | 'connecting' | 'error';

export class ReferenceLayout {
  readonly clock = new ManualClock(1_700_000_000_000);
  readonly runtime: VotingGameRuntime;
  /** The first difference between the game's votes and the counted growth, with what led to it. */
  fault: string | null = null;
  /** The layout's totals; tests cast votes by raising them. */
  readonly totals = new Map<string, number>(LAYOUT_TEAMS.map((t) => [t, 0]));
  /** ms from the send of a poll to the layout's read of it. */
  readDelay: (poll: number) => number = () => 5;
  /** ms from the read of a poll to its reply, if the replies before it have come. */
  replyDelay: (poll: number) => number = () => 10;
  /** Whether a connection attempt succeeds, asked when it ends; it lasts `attemptMs`. */
  attemptSucceeds: () => boolean = () => true;
  attemptMs: () => number = () => 100;
  /** ms from "connecting" to the attempt's queue; sends in between fail. */
  queueDelay: () => number = () => 0;
  /** Told at every end of a voting phase. */
  onVotingEnd: () => void = () => {};
  /** What the run went through, so a table of runs can show it met every case. */
  readonly seen = {
    votingEnds: 0,
    /** Replies after an end that count, with growth; those among them that came 5 s or more after their poll. */
    lateCounted: 0,
    lateHeldPastWatchdog: 0,
    /** Replies with growth in the phase after voting that do not count. */
    lateRefused: 0,
    /** Ends of voting whose first poll after went out more than a poll period after the end. */
    firstPollsTooLate: 0,
    failedSends: 0,
    drops: 0,
  };

  private session: SessionState;
  // Every connection and every attempt has its own number; what belongs to an older one is gone.
  private connection = 0;
  private queuedDuringAttempt: { poll: number; clear: boolean }[] = [];
  private queueReady = true;
  private lastReplyAt = 0;
  private pollsSent = 0;
  private readonly events: string[] = [];
  private answersDue = false;
  private silentConnection: number | null = null;

  // The rule, from the layout's side.
  private endMark: number | null = null;
  private endAt = 0;
  private period = FIRST_PERIOD_MS;
  private readonly periodAtSend = new Map<number, number>();
  private votesKept = false;
  private inReset = false;
  private inSetPhase = false;
  private readonly endMarks: number[] = [];
  private readonly sentAt = new Map<number, number>();
  private readonly answered = new Set<number>();
  private readonly reported = new Map<string, number>();
  private readonly counted = new Map<string, number>();

  constructor(sessionUp = true) {
    this.session = sessionUp ? 'connected' : 'disconnected';
    const api: ProjectApi = {
      sendOsc: () => {},
      sendJsonToLayout: (value) => this.receive(value),
      sendWsMessage: () => {},
      log: (_level, message) => this.logged(message),
      getAppState: () => null,
    };
    this.runtime = new VotingGameRuntime(api, { clock: this.clock, random: () => 0 });
  }

  get pollCount() {
    return this.pollsSent;
  }

  /** How many ends of voting saw their first poll after the end go out and never get a reply. */
  get firstPollsAfterEndLost() {
    return this.endMarks.filter((m) => m < this.pollsSent && !this.answered.has(m + 1)).length;
  }

  /** Runs the clock to `untilMs` (monotonic), one timer at a time, letting the sends' answers in. */
  async run(untilMs: number) {
    for (let i = 0; i < 10_000_000 && this.clock.monotonic() < untilMs; i++) {
      const due = Math.min(this.clock.nextDue ?? untilMs, untilMs);
      this.clock.advance(Math.max(0, due - this.clock.monotonic()));
      if (this.answersDue) {
        this.answersDue = false;
        // The page hears a command's answer before its next timer or event.
        await null;
        await null;
      }
    }
  }

  /** The game's operations that change what is counted, as the panel and the show use them. */
  reset() {
    this.inReset = true;
    this.runtime.state.reset();
    this.inReset = false;
    this.votesKept = false;
    this.counted.clear();
  }

  /** The operator's new poll period, as the panel sets it. */
  setPeriod(value: number) {
    this.period = Number.isNaN(value) ? MIN_POLL_MS : Math.min(MAX_POLL_MS, Math.max(MIN_POLL_MS, value));
    this.runtime.state.setGetVotesInterval(value);
  }

  osc(address: string) {
    this.inSetPhase = address === '/interactive/-35';
    this.runtime.handleMessage({ type: 'osc', address, args: [], timestamp: this.clock.now() });
    this.inSetPhase = false;
  }

  // ---- the session

  /** The connection ends; the session tries again after its wait. */
  drop() {
    if (this.session !== 'connected') return;
    this.seen.drops += 1;
    this.setSession('disconnected');
    this.clock.setTimeout(() => this.attempt(), RECONNECT_MS);
  }

  /** From now on the layout answers nothing more on the current connection. */
  fallSilent() {
    this.silentConnection = this.connection;
  }

  /** Starts a session that is down: its first attempt begins now. */
  connect() {
    if (this.session === 'disconnected') this.attempt();
  }

  private attempt() {
    this.setSession('connecting');
    this.queuedDuringAttempt = [];
    const attempt = this.connection;
    const queueDelay = this.queueDelay();
    this.queueReady = queueDelay === 0;
    if (!this.queueReady) this.clock.setTimeout(() => { this.queueReady = true; }, queueDelay);
    this.clock.setTimeout(() => {
      if (this.connection !== attempt) return;
      if (this.attemptSucceeds()) {
        const queued = this.queuedDuringAttempt;
        this.setSession('connected', false);
        for (const { poll, clear } of queued) this.sent(poll, clear);
      } else {
        this.setSession('error');
        this.clock.setTimeout(() => this.attempt(), RECONNECT_MS);
      }
    }, this.attemptMs());
  }

  private setSession(state: SessionState, newConnection = true) {
    this.session = state;
    if (newConnection) this.connection += 1;
    this.lastReplyAt = 0;
    this.events.push(`${this.clock.monotonic()} ${state}`);
    this.runtime.handleMessage({ type: 'connection-state', state, timestamp: this.clock.now() });
  }

  private receive(value: unknown): Promise<boolean> {
    this.answersDue = true;
    const poll = (value as { action?: unknown }).action === 'tarvexGetVotes';
    if (poll) {
      this.pollsSent += 1;
      this.periodAtSend.set(this.pollsSent, this.period);
      if (this.endMark !== null && this.pollsSent === this.endMark + 1 && this.clock.monotonic() - this.endAt > this.period) {
        this.seen.firstPollsTooLate += 1;
      }
    }
    if (this.session === 'disconnected' || !this.queueReady) {
      if (poll) {
        this.events.push(`${this.clock.monotonic()} poll ${this.pollsSent} failed`);
        this.seen.failedSends += 1;
      }
      return Promise.resolve(false);
    }
    if (!poll) return Promise.resolve(true);
    const no = this.pollsSent;
    this.sentAt.set(no, this.clock.monotonic());
    const clear = (value as { data?: { clearVotes?: unknown } }).data?.clearVotes === true;
    this.events.push(`${this.clock.monotonic()} poll ${no} (${this.session})`);
    if (this.session === 'connected') this.sent(no, clear);
    else if (this.session === 'connecting') this.queuedDuringAttempt.push({ poll: no, clear });
    // After a failed attempt the text waits in that attempt's queue, which is dropped.
    return Promise.resolve(true);
  }

  // The poll is on the wire of the current connection. The layout answers with the totals it
  // holds, then clears them if asked to.
  private sent(poll: number, clear: boolean) {
    const connection = this.connection;
    this.clock.setTimeout(() => {
      if (this.connection !== connection) return;
      const data = Object.fromEntries(this.totals);
      if (clear) for (const t of this.totals.keys()) this.totals.set(t, 0);
      if (this.silentConnection === connection) return;
      const now = this.clock.monotonic();
      const at = Math.max(this.lastReplyAt, now + this.replyDelay(poll));
      this.lastReplyAt = at;
      this.clock.setTimeout(() => {
        if (this.connection === connection) this.reply(poll, data);
      }, at - now);
    }, this.readDelay(poll));
  }

  // ---- the reply and the rule

  private reply(poll: number, data: Record<string, number>) {
    const phase = this.runtime.engine.phase;
    const counts = phase === 'voting' || (this.votesKept && this.endMark !== null && (poll <= this.endMark ||
      (poll === this.endMark + 1 && this.sentAt.get(poll)! - this.endAt <= this.periodAtSend.get(poll)!)));
    let grown = false;
    for (const [team, total] of Object.entries(data)) {
      const growth = total - (this.reported.get(team) ?? 0);
      grown ||= growth > 0;
      if (growth > 0 && counts) this.counted.set(team, (this.counted.get(team) ?? 0) + growth);
      this.reported.set(team, total);
    }
    this.answered.add(poll);
    if (grown && phase !== 'voting' && counts) {
      this.seen.lateCounted += 1;
      if (this.clock.monotonic() - this.sentAt.get(poll)! >= 5000) this.seen.lateHeldPastWatchdog += 1;
    }
    if (grown && phase !== 'voting' && this.votesKept && !counts) this.seen.lateRefused += 1;
    this.events.push(`${this.clock.monotonic()} reply to poll ${poll} in ${phase}: ${JSON.stringify(data)}${counts ? ' counts' : ''}`);
    this.runtime.handleMessage({ type: 'json', json: { action: 'tarvexVotes', data }, timestamp: this.clock.now() });
    const game = JSON.stringify(Object.fromEntries([...this.runtime.engine.votes].sort()));
    const expected = JSON.stringify(Object.fromEntries([...this.counted].sort()));
    if (game !== expected && this.fault === null) {
      this.fault = `game ${game}, counted ${expected}, end mark ${this.endMark}, kept ${this.votesKept}, after:\n${this.events.filter((e) => !e.includes("countdown:") || e.includes("counts")).slice(-40).join('\n')}`;
    }
  }

  private logged(message: string) {
    const change = /^Phase changed: (\w+) → (\w+)$/.exec(message);
    if (!change) return;
    const [, previous, phase] = change;
    this.events.push(`${this.clock.monotonic()} ${previous} → ${phase}`);
    if (previous === 'voting') {
      this.endMark = this.pollsSent;
      this.endAt = this.clock.monotonic();
      this.endMarks.push(this.pollsSent);
      this.seen.votingEnds += 1;
      this.onVotingEnd();
    }
    if (this.inReset) return;
    // The game keeps an ended voting phase's votes through the phase after it; a move on into
    // the countdown clears them, "/interactive/-35" keeps them.
    this.votesKept = previous === 'voting';
    if (phase === 'countdown' && !this.inSetPhase) this.counted.clear();
  }
}
