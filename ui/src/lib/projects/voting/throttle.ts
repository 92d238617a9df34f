// The throttles between the engine and what leaves it: statuses spaced and held back just before
// a phase change, rankings spaced with one trailing call.
import type { Clock, TimerHandle } from '../clock';
import { sameStatus, type GameStatus } from './status';

/** A span of milliseconds as a fraction, so 1000/15 ms is compared exactly. */
export interface Span {
  num: number;
  den: number;
}

export const ms = (n: number): Span => ({ num: n, den: 1 });

const atLeast = (elapsed: number, span: Span) => elapsed * span.den >= span.num;
const below = (elapsed: number, span: Span) => elapsed * span.den < span.num;

// Every time below is a reading of the clock's monotonic time: spacing and quiet windows must
// hold across a step of the system clock.

export interface StatusSource {
  /** The engine's next phase change on the monotonic clock, or null while none is set. */
  phaseChangeDueAt(): number | null;
  buildStatus(): GameStatus;
}

/**
 * One status output: at most one send per `span`, no repeat of the status last sent, and nothing
 * in the `span` before a phase change, since the forced status at the change follows at once.
 */
export class StatusSender {
  // Never sent: the first status is not held back by the spacing.
  private lastSendAt = -Infinity;
  private lastSent: GameStatus | null = null;
  private pending: GameStatus | null = null;
  private trailing: TimerHandle | null = null;

  constructor(
    private readonly clock: Clock,
    private readonly span: Span,
    private readonly source: StatusSource,
    private readonly send: (status: GameStatus) => void,
  ) {}

  private inQuietWindow(now: number): boolean {
    const at = this.source.phaseChangeDueAt();
    if (at === null) return false;
    const due = at - now;
    return due > 0 && below(due, this.span);
  }

  private deliver(status: GameStatus, now: number) {
    this.lastSendAt = now;
    this.pending = null;
    this.lastSent = status;
    this.send(status);
  }

  offer(status: GameStatus, forced: boolean, now: number) {
    if (!forced && this.lastSent !== null && sameStatus(status, this.lastSent)) return;
    if (!forced && this.inQuietWindow(now)) return;
    if (forced || atLeast(now - this.lastSendAt, this.span)) {
      this.cancelTrailing();
      this.deliver(status, now);
      return;
    }
    this.pending = status;
    if (this.trailing !== null) return;
    // Timers count whole milliseconds; rounding up keeps the spacing.
    const delay = Math.max(0, Math.ceil((this.lastSendAt * this.span.den + this.span.num) / this.span.den - now));
    this.trailing = this.clock.setTimeout(() => this.fireTrailing(), delay);
  }

  private fireTrailing() {
    this.trailing = null;
    const now = this.clock.monotonic();
    if (this.inQuietWindow(now)) {
      this.pending = null;
      return;
    }
    this.deliver(this.pending ?? this.source.buildStatus(), now);
  }

  /** Periodic mode: a forced status goes out at once, and each one waits for the next period. */
  hold(status: GameStatus, forced: boolean) {
    if (forced) this.send(status);
    this.pending = status;
  }

  /** One period of the periodic mode: the held status, or a fresh one, even if nothing changed. */
  sendPeriodic() {
    const status = this.pending ?? this.source.buildStatus();
    this.pending = null;
    this.lastSent = status;
    this.send(status);
  }

  /** A change of mode: what the old mode held back is not sent by the new one. */
  dropHeld() {
    this.cancelTrailing();
    this.pending = null;
  }

  cancelTrailing() {
    if (this.trailing !== null) this.clock.clearTimeout(this.trailing);
    this.trailing = null;
  }
}

/** Calls `fn` at most once per `spacingMs`, with one trailing call carrying the latest value. */
export class TrailingThrottle<T> {
  private lastCallAt = -Infinity;
  private trailing: TimerHandle | null = null;

  constructor(
    private readonly clock: Clock,
    private readonly spacingMs: number,
    private readonly current: () => T,
    private readonly fn: (value: T) => void,
  ) {}

  notify(forced: boolean) {
    const now = this.clock.monotonic();
    if (forced || now - this.lastCallAt >= this.spacingMs) {
      this.cancel();
      this.lastCallAt = now;
      this.fn(this.current());
      return;
    }
    if (this.trailing !== null) return;
    this.trailing = this.clock.setTimeout(() => {
      this.trailing = null;
      this.lastCallAt = this.clock.monotonic();
      this.fn(this.current());
    }, this.lastCallAt + this.spacingMs - now);
  }

  cancel() {
    if (this.trailing !== null) this.clock.clearTimeout(this.trailing);
    this.trailing = null;
  }
}
