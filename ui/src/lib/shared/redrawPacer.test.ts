import { describe, expect, it } from 'vitest';
import { RedrawPacer, type PacerClock } from './redrawPacer';

// A clock the test moves by hand: frames come every 16 ms, timers fire when their time comes.
class ManualClock implements PacerClock {
  time = 0;
  #next = 1;
  #frames = new Map<number, () => void>();
  #timers = new Map<number, { at: number; run: () => void }>();

  now = () => this.time;
  requestFrame = (run: () => void) => {
    const id = this.#next++;
    this.#frames.set(id, run);
    return id;
  };
  cancelFrame = (id: number) => void this.#frames.delete(id);
  setTimer = (run: () => void, ms: number) => {
    const id = this.#next++;
    this.#timers.set(id, { at: this.time + ms, run });
    return id as unknown as ReturnType<typeof setTimeout>;
  };
  clearTimer = (id: ReturnType<typeof setTimeout>) => void this.#timers.delete(id as unknown as number);

  get pending() {
    return this.#frames.size + this.#timers.size;
  }

  /** Moves time on to `until`, running timers as they fall due and a frame every 16 ms. */
  advance(until: number) {
    while (this.time < until) {
      this.time = Math.min(until, (Math.floor(this.time / 16) + 1) * 16);
      for (const [id, t] of [...this.#timers]) {
        if (t.at <= this.time) {
          this.#timers.delete(id);
          t.run();
        }
      }
      if (this.time % 16 === 0) {
        const frames = [...this.#frames.values()];
        this.#frames.clear();
        for (const run of frames) run();
      }
    }
  }
}

function paced(spacing = 100) {
  const clock = new ManualClock();
  const draws: number[] = [];
  const pacer = new RedrawPacer(() => draws.push(clock.time), spacing, clock);
  return { clock, draws, pacer };
}

describe('RedrawPacer', () => {
  it('draws a change after a quiet moment on the next frame, once for many requests', () => {
    const { clock, draws, pacer } = paced();
    clock.time = 1000;
    for (let i = 0; i < 500; i++) pacer.request();
    clock.advance(1040);
    expect(draws).toEqual([1008]);
  });

  it('while changes keep coming, draws at most once per spacing, each on a frame', () => {
    const { clock, draws, pacer } = paced(100);
    clock.time = 1000;
    for (let t = 1000; t < 1500; t += 5) {
      clock.advance(t);
      pacer.request();
    }
    clock.advance(1700);
    expect(draws.length).toBeGreaterThanOrEqual(5);
    expect(draws.every((t) => t % 16 === 0)).toBe(true);
    for (let i = 1; i < draws.length; i++) expect(draws[i] - draws[i - 1]).toBeGreaterThanOrEqual(100);
    // The last change is drawn, no later than one spacing and a frame after it.
    expect(draws.at(-1)).toBeGreaterThanOrEqual(1495);
    expect(draws.at(-1)!).toBeLessThanOrEqual(1495 + 100 + 16);
  });

  it('with no spacing, every frame that follows a change draws it, and no timer is set', () => {
    const { clock, draws, pacer } = paced(0);
    for (let t = 0; t < 100; t += 5) {
      clock.advance(t);
      pacer.request();
      pacer.request();
      expect(clock.pending).toBe(1);
    }
    clock.advance(120);
    expect(draws).toEqual([16, 32, 48, 64, 80, 96]);
  });

  it('a change soon after a draw waits out the spacing, then draws once', () => {
    const { clock, draws, pacer } = paced(100);
    pacer.request();
    clock.advance(16);
    expect(draws).toEqual([16]);
    clock.advance(40);
    pacer.request();
    pacer.request();
    clock.advance(110);
    expect(draws).toEqual([16]);
    clock.advance(200);
    expect(draws).toEqual([16, 128]);
  });

  it('cancel drops a pending draw, whether it waits for a frame or for the spacing', () => {
    const { clock, draws, pacer } = paced(100);
    pacer.request();
    pacer.cancel();
    clock.advance(50);
    expect(draws).toEqual([]);
    pacer.request();
    clock.advance(64);
    pacer.request();
    expect(clock.pending).toBe(1);
    pacer.cancel();
    expect(clock.pending).toBe(0);
    clock.advance(500);
    expect(draws).toEqual([64]);
    // The pacer still works after a cancel.
    pacer.request();
    clock.advance(520);
    expect(draws).toEqual([64, 512]);
  });

  it('requestNow draws on the next frame, before the spacing has passed, and once', () => {
    const { clock, draws, pacer } = paced(200);
    pacer.request();
    clock.advance(20);
    expect(draws).toEqual([16]);
    // A change waits out the spacing; a change that must show now does not, and the waiting
    // draw is the same draw.
    pacer.request();
    clock.advance(50);
    pacer.requestNow();
    pacer.requestNow();
    pacer.request();
    clock.advance(70);
    expect(draws).toEqual([16, 64]);
    clock.advance(400);
    expect(draws).toEqual([16, 64]);
    expect(clock.pending).toBe(0);
    // After it, the spacing counts from that draw.
    pacer.request();
    clock.advance(420);
    expect(draws).toEqual([16, 64, 416]);
    pacer.request();
    clock.advance(700);
    expect(draws).toEqual([16, 64, 416, 624]);
  });
});
