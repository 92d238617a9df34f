import { describe, expect, it } from 'vitest';
import { ConsoleBuffer, initialFilters, truncationRow, type ConsoleEntryType, type ConsoleFilters } from './console';

const allOff: ConsoleFilters = { connection: false, incoming: false, outgoing: false, state: false };
const allOn: ConsoleFilters = { connection: true, incoming: true, outgoing: true, state: true };

function filled(n: number, type: ConsoleEntryType = 'incoming-osc', now = () => 1000) {
  const buffer = new ConsoleBuffer(1000, now);
  for (let i = 0; i < n; i++) buffer.add(type, `line ${i}`);
  return buffer;
}

describe('ConsoleBuffer filters and counter', () => {
  it.each<[string, ConsoleEntryType[], ConsoleFilters, number]>([
    ['an empty console', [], initialFilters(), 0],
    ['one app-state line with the initial filters', ['app-state'], initialFilters(), 0],
    ['one app-state line with State ticked', ['app-state'], { ...initialFilters(), state: true }, 1],
    ['incoming-osc with every filter off', ['incoming-osc'], allOff, 1],
    ['one of each type, initial filters', ['connection-state', 'incoming-message', 'incoming-osc', 'outgoing-osc', 'app-state'], initialFilters(), 4],
    ['one of each type, all off', ['connection-state', 'incoming-message', 'incoming-osc', 'outgoing-osc', 'app-state'], allOff, 1],
  ])('%s', (_name, types, filters, shown) => {
    const buffer = new ConsoleBuffer();
    for (const t of types) buffer.add(t, t);
    expect(buffer.shown(filters)).toBe(shown);
    expect(buffer.count).toBe(types.length);
    expect(buffer.window(0, 500, filters).rows.map((r) => r.type)).toEqual(
      types.filter((t) => filters.state || t !== 'app-state').filter((t) => t === 'incoming-osc' || filters.connection || t !== 'connection-state').filter((t) => t === 'incoming-osc' || filters.incoming || t !== 'incoming-message').filter((t) => t === 'incoming-osc' || filters.outgoing || t !== 'outgoing-osc').reverse(),
    );
  });

  it('a filter only hides: unticking and ticking again shows the same lines', () => {
    const buffer = new ConsoleBuffer();
    buffer.add('connection-state', 'Connected');
    buffer.add('incoming-osc', 'x');
    const before = buffer.window(0, 500, allOn).rows;
    expect(buffer.window(0, 500, { ...allOn, connection: false }).rows.map((r) => r.message)).toEqual(['x']);
    expect(buffer.window(0, 500, allOn).rows).toEqual(before);
  });
});

describe('ConsoleBuffer ring', () => {
  it('gives running ids and the time of adding, newest first', () => {
    let t = 5;
    const buffer = new ConsoleBuffer(1000, () => t++);
    buffer.add('incoming-osc', 'a');
    buffer.add('outgoing-osc', 'b');
    expect(buffer.window(0, 500, allOn).rows).toEqual([
      { id: 1, timestamp: 6, type: 'outgoing-osc', message: 'b' },
      { id: 0, timestamp: 5, type: 'incoming-osc', message: 'a' },
    ]);
  });

  it('the 1,001st line drops the oldest and adds the truncation row, also while State is off', () => {
    const buffer = filled(1001);
    expect(buffer.count).toBe(1000);
    expect(buffer.truncated).toBe(true);
    const all = buffer.window(0, 1001 * 41, initialFilters());
    expect(all.shown).toBe(1000);
    expect(all.rows[0].message).toBe('line 1000');
    expect(all.rows[999].message).toBe('line 1');
    expect(all.rows[1000]).toEqual(truncationRow);
    expect(truncationRow.message).toBe('[Earlier messages truncated - showing last 1000 entries]');
  });

  it('keeps per-type counts right while lines of other types are overwritten', () => {
    const buffer = new ConsoleBuffer(1000);
    for (let i = 0; i < 600; i++) buffer.add('app-state', `s${i}`);
    for (let i = 0; i < 700; i++) buffer.add('incoming-osc', `o${i}`);
    // 300 app-state lines were overwritten.
    expect(buffer.shown(initialFilters())).toBe(700);
    expect(buffer.shown(allOn)).toBe(1000);
  });

  it('Clear empties the list and the truncation row but keeps the next id', () => {
    const buffer = filled(1200);
    buffer.clear();
    expect(buffer.count).toBe(0);
    expect(buffer.truncated).toBe(false);
    expect(buffer.window(0, 500, allOn)).toEqual({ first: 0, rows: [], shown: 0, innerHeight: 0 });
    expect(buffer.add('incoming-osc', 'next').id).toBe(1200);
  });
});

describe('ConsoleBuffer virtual window', () => {
  it.each([
    // [scroll offset, viewport, first index, last index]
    [0, 500, 0, 17],
    [40541, 500, 983, 1000],
    [41 * 100, 500, 95, 117],
    [41 * 100 + 20, 500, 95, 117],
    [0, 300, 0, 12],
  ])('with 1,000 lines and the truncation row at offset %i (viewport %i)', (scrollTop, viewport, first, last) => {
    const buffer = filled(1001);
    const w = buffer.window(scrollTop, viewport, allOn);
    expect(w.innerHeight).toBe(41041);
    expect(w.first).toBe(first);
    expect(w.first + w.rows.length - 1).toBe(last);
    if (last === 1000) expect(w.rows.at(-1)).toBe(truncationRow);
  });

  it('builds at most 24 rows anywhere in a 500-pixel viewport', () => {
    const buffer = filled(1000);
    for (let top = 0; top <= 41 * 1000 - 500; top += 37) {
      expect(buffer.window(top, 500, allOn).rows.length).toBeLessThanOrEqual(24);
    }
  });

  it('an inner area without the truncation row is shown × 41 pixels', () => {
    expect(filled(3).window(0, 500, allOn).innerHeight).toBe(123);
  });
});
