// A clock for tests: time stands still until advance() moves it, running each timer that falls
// due on the way at its own moment, in the order the timers are due. Timers count on the
// monotonic reading; stepWall() moves the wall clock alone, as a correction of the system clock
// does.
import type { Clock, TimerHandle } from './clock';

interface Timer {
  id: number;
  due: number;
  period: number | null;
  fn: () => void;
}

export class ManualClock implements Clock {
  private timers = new Map<number, Timer>();
  private nextId = 1;
  // Starts at 0 as a page's monotonic clock does, well below any wall time.
  private mono = 0;

  constructor(private wall = 1_700_000_000_000) {}

  now() {
    return this.wall;
  }

  monotonic() {
    return this.mono;
  }

  /** Steps the wall clock by `ms` (back when negative); timers and the monotonic reading go on. */
  stepWall(ms: number) {
    this.wall += ms;
  }

  setTimeout(fn: () => void, ms: number): TimerHandle {
    return this.add(fn, ms, null);
  }

  setInterval(fn: () => void, ms: number): TimerHandle {
    return this.add(fn, ms, Math.max(1, ms));
  }

  clearTimeout(handle: TimerHandle) {
    this.timers.delete(handle as number);
  }

  clearInterval(handle: TimerHandle) {
    this.timers.delete(handle as number);
  }

  private add(fn: () => void, ms: number, period: number | null): number {
    const id = this.nextId++;
    this.timers.set(id, { id, due: this.mono + Math.max(0, ms || 0), period, fn });
    return id;
  }

  /** How many timers are set. */
  get pending() {
    return this.timers.size;
  }

  /** The monotonic moment at which the next timer falls due, or null when none is set. */
  get nextDue(): number | null {
    let due: number | null = null;
    for (const t of this.timers.values()) if (due === null || t.due < due) due = t.due;
    return due;
  }

  private moveTo(mono: number) {
    this.wall += mono - this.mono;
    this.mono = mono;
  }

  advance(ms: number) {
    const target = this.mono + ms;
    for (let step = 0; step < 1_000_000; step++) {
      let next: Timer | undefined;
      for (const t of this.timers.values()) if (t.due <= target && (!next || t.due < next.due)) next = t;
      if (!next) break;
      this.moveTo(next.due);
      if (next.period === null) this.timers.delete(next.id);
      else next.due += next.period;
      next.fn();
    }
    this.moveTo(target);
  }
}
