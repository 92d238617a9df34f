// When a view that follows a stream is drawn again. A line that comes after a quiet moment is
// drawn on the next animation frame; while lines keep coming, the view is drawn at most once
// per `spacingMs` (0: once per frame, for views that must follow closely). Every frame the web
// view draws costs the same whatever changed in it, and without a GPU it costs a lot: a console
// drawn sixty times a second under a flood of audience actions takes several cores from the
// machine that also carries the show's datagrams, while nobody reads lines that change faster
// than this anyway.

export interface PacerClock {
  now(): number;
  requestFrame(run: () => void): number;
  cancelFrame(handle: number): void;
  setTimer(run: () => void, ms: number): ReturnType<typeof setTimeout>;
  clearTimer(handle: ReturnType<typeof setTimeout>): void;
}

export const browserClock = (): PacerClock => ({
  now: () => performance.now(),
  requestFrame: (run) => requestAnimationFrame(run),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle),
});

export class RedrawPacer {
  #frame = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #lastDraw = -Infinity;

  constructor(
    private readonly draw: () => void,
    private readonly spacingMs: number,
    private readonly clock: PacerClock = browserClock(),
  ) {}

  /** Something changed: draw it once, at the next moment the rule allows. */
  request(): void {
    if (this.#frame !== 0 || this.#timer !== undefined) return;
    const wait = this.#lastDraw + this.spacingMs - this.clock.now();
    if (wait <= 0) {
      this.#drawOnNextFrame();
      return;
    }
    this.#timer = this.clock.setTimer(() => {
      this.#timer = undefined;
      this.#drawOnNextFrame();
    }, wait);
  }

  /**
   * Something changed that must show at its moment (a lit row going dark): drawn on the next
   * frame, even when the spacing since the last draw has not passed yet.
   */
  requestNow(): void {
    if (this.#frame !== 0) return;
    if (this.#timer !== undefined) this.clock.clearTimer(this.#timer);
    this.#timer = undefined;
    this.#drawOnNextFrame();
  }

  /** Drops a pending draw (the view goes away). */
  cancel(): void {
    if (this.#frame !== 0) this.clock.cancelFrame(this.#frame);
    if (this.#timer !== undefined) this.clock.clearTimer(this.#timer);
    this.#frame = 0;
    this.#timer = undefined;
  }

  #drawOnNextFrame(): void {
    this.#frame = this.clock.requestFrame(() => {
      this.#frame = 0;
      this.#lastDraw = this.clock.now();
      this.draw();
    });
  }
}
