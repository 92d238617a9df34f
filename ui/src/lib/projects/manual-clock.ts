// A clock for tests: time stands still until advance() moves it, running each timer that falls
// due on the way at its own moment, in the order the timers are due.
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

  constructor(private current = 1_700_000_000_000) {}

  now() {
    return this.current;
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
    this.timers.set(id, { id, due: this.current + Math.max(0, ms || 0), period, fn });
    return id;
  }

  /** How many timers are set. */
  get pending() {
    return this.timers.size;
  }

  advance(ms: number) {
    const target = this.current + ms;
    for (let step = 0; step < 1_000_000; step++) {
      let next: Timer | undefined;
      for (const t of this.timers.values()) if (t.due <= target && (!next || t.due < next.due)) next = t;
      if (!next) break;
      this.current = next.due;
      if (next.period === null) this.timers.delete(next.id);
      else next.due += next.period;
      next.fn();
    }
    this.current = target;
  }
}
