// The console's lines: a ring buffer of the last lines, the type filters and the arithmetic of
// the virtual list (only the rows near the visible part are built).

export type ConsoleEntryType = 'connection-state' | 'incoming-message' | 'incoming-osc' | 'outgoing-osc' | 'app-state';

export interface ConsoleEntry {
  id: number;
  timestamp: number;
  type: ConsoleEntryType;
  message: string;
}

export interface ConsoleFilters {
  connection: boolean;
  incoming: boolean;
  outgoing: boolean;
  state: boolean;
}

export const initialFilters = (): ConsoleFilters => ({ connection: true, incoming: true, outgoing: true, state: false });

export const consoleCapacity = 1000;
export const rowHeight = 41;
export const overscanRows = 5;
/** While lines keep coming, the list is drawn again at most this often (see RedrawPacer). */
export const drawSpacingMs = 250;

export const typeLabels: Record<ConsoleEntryType, { label: string; color: string }> = {
  'connection-state': { label: 'CONN', color: 'rgb(234 88 12)' },
  'incoming-message': { label: 'IN', color: 'rgb(37 99 235)' },
  'incoming-osc': { label: 'IN-OSC', color: 'rgb(5 150 105)' },
  'outgoing-osc': { label: 'OUT', color: 'rgb(22 163 74)' },
  'app-state': { label: 'STATE', color: 'rgb(147 51 234)' },
};

export const truncationRow: ConsoleEntry = Object.freeze({
  id: -1,
  timestamp: 0,
  type: 'app-state',
  message: `[Earlier messages truncated - showing last ${consoleCapacity} entries]`,
});

/** Whether a line of this type passes the filters; "incoming-osc" lines always do. */
export function passes(type: string, filters: ConsoleFilters): boolean {
  switch (type) {
    case 'connection-state':
      return filters.connection;
    case 'incoming-message':
      return filters.incoming;
    case 'outgoing-osc':
      return filters.outgoing;
    case 'app-state':
      return filters.state;
    default:
      return true;
  }
}

export interface ConsoleWindow {
  /** Index in the display list of the first row built. */
  first: number;
  /** The rows built, in display order (newest first), the truncation row included when in range. */
  rows: ConsoleEntry[];
  /** Lines that pass the filters (the truncation row not counted). */
  shown: number;
  /** Height of the scrolled inner area in pixels. */
  innerHeight: number;
}

export class ConsoleBuffer {
  readonly #slots: (ConsoleEntry | undefined)[];
  #start = 0;
  #count = 0;
  #truncated = false;
  #nextId = 0;
  // Held lines per type, kept as lines come and go, so the counter never walks the buffer.
  #perType = new Map<string, number>();

  constructor(
    readonly capacity = consoleCapacity,
    private readonly now: () => number = Date.now,
  ) {
    this.#slots = new Array(capacity).fill(undefined);
  }

  get count(): number {
    return this.#count;
  }

  get truncated(): boolean {
    return this.#truncated;
  }

  get nextId(): number {
    return this.#nextId;
  }

  add(type: ConsoleEntryType, message: string): ConsoleEntry {
    const entry: ConsoleEntry = { id: this.#nextId++, timestamp: this.now(), type, message };
    const slot = (this.#start + this.#count) % this.capacity;
    if (this.#count < this.capacity) {
      this.#count++;
    } else {
      const gone = this.#slots[slot]!;
      this.#perType.set(gone.type, (this.#perType.get(gone.type) ?? 1) - 1);
      this.#start = (this.#start + 1) % this.capacity;
      this.#truncated = true;
    }
    this.#slots[slot] = entry;
    this.#perType.set(type, (this.#perType.get(type) ?? 0) + 1);
    return entry;
  }

  clear(): void {
    this.#start = 0;
    this.#count = 0;
    this.#truncated = false;
    this.#perType.clear();
    this.#slots.fill(undefined);
  }

  /** Held lines that pass the filters. */
  shown(filters: ConsoleFilters): number {
    let n = 0;
    for (const [type, count] of this.#perType) if (passes(type, filters)) n += count;
    return n;
  }

  /** The i-th newest held line (0 = newest). */
  #newest(i: number): ConsoleEntry {
    return this.#slots[(this.#start + this.#count - 1 - i) % this.capacity]!;
  }

  /** The rows to build for a scroll offset and viewport height, and the inner area's height. */
  window(scrollTop: number, viewportHeight: number, filters: ConsoleFilters): ConsoleWindow {
    const shown = this.shown(filters);
    const total = shown + (this.#truncated ? 1 : 0);
    const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscanRows);
    const end = Math.ceil((scrollTop + viewportHeight) / rowHeight) + overscanRows;
    const rows: ConsoleEntry[] = [];
    let index = 0;
    for (let i = 0; i < this.#count && index < end; i++) {
      const entry = this.#newest(i);
      if (!passes(entry.type, filters)) continue;
      if (index >= first) rows.push(entry);
      index++;
    }
    // The shown count is known without walking to the oldest line; the truncation row sits at it.
    if (this.#truncated && shown >= first && shown < end) rows.push(truncationRow);
    return { first, rows, shown, innerHeight: total * rowHeight };
  }
}
