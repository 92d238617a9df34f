// The control map's rules: the control list from the session's layout state, the live values
// of the addresses that messages arrive for, and the texts the table shows.
import { systemClock, type Clock } from '$lib/projects/clock';

export interface ControlRow {
  lid: number;
  label: string;
  controlType: string;
  oscAddress: string;
}

export interface LiveValue {
  args: unknown[];
  count: number;
  // Wall-clock milliseconds since the Unix epoch at the latest message.
  lastUpdate: number;
  // The same moment on the monotonic clock, which the lighting counts on: a step of the system
  // clock must not keep a row lit for minutes or darken it at once.
  receivedAt: number;
}

/** The two clocks a message's receipt is noted on. */
export type ReceiptClock = Pick<Clock, 'now' | 'monotonic'>;

export const LAYOUT_STATE_PREFIX = 'setLayoutState: ';
export const LIT_MS = 500;
// While values keep coming, the map is drawn at most this often: a lit row shows for most of
// LIT_MS, and a value on screen is never older than this and a frame.
export const DRAW_SPACING_MS = 200;

const SCHEMAS: Record<string, string> = {
  Button: 'impulse',
  Toggle: 'T/F',
  Slider: 'float: 0-1',
  XYPad: 'float: x, float: y',
  Accelerometer: 'str: gesture, float: vX/vY/vZ, int: duration, int: timeMs',
  Gyroscope: 'int: pitch/yaw/roll, int: timeMs',
  Tap: 'float: x/y, int: count, int: timeMs',
  Swipe: 'float: startX/Y/endX/Y, int: timeMs',
  String: 'string: value',
  Index: 'int: value',
};

export function schemaText(controlType: string): string {
  return Object.hasOwn(SCHEMAS, controlType) ? SCHEMAS[controlType] : '—';
}

// The decimal digits that end the address right after a "/", without leading zeros; "0" when
// the address does not end that way.
function lidDigits(address: string): string {
  let i = address.length;
  while (i > 0 && address.charCodeAt(i - 1) >= 48 && address.charCodeAt(i - 1) <= 57) i--;
  if (i === address.length || i === 0 || address[i - 1] !== '/') return '0';
  return address.slice(i).replace(/^0+(?=\d)/, '');
}

export function parseLid(address: string): number {
  return Number(lidDigits(address));
}

// Compares exact decimal digit strings, so lids too long for a double still sort right.
function compareDigits(a: string, b: string): number {
  if (a.length !== b.length) return a.length - b.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

function typeText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// Rows from the control map's entries in the order they stand in the text, sorted by lid
// (stable, so rows of equal lid keep that order).
export function buildRows(entries: Iterable<[string, unknown]>): ControlRow[] {
  const keyed: { digits: string; row: ControlRow }[] = [];
  for (const [oscAddress, value] of entries) {
    const digits = lidDigits(oscAddress);
    const controlType = typeText(value);
    keyed.push({ digits, row: { lid: Number(digits), label: `${controlType} ${digits}`, controlType, oscAddress } });
  }
  keyed.sort((a, b) => compareDigits(a.digits, b.digits));
  return keyed.map((k) => k.row);
}

// --- key order of the layout state's controlMap ---
// JSON.parse puts integer-like keys ("12") before all others, so the order in which the
// entries stand in the text is read from the text itself. The scanners below only run on text
// that JSON.parse has accepted.

function skipWs(t: string, i: number): number {
  while (i < t.length && (t[i] === ' ' || t[i] === '\t' || t[i] === '\n' || t[i] === '\r')) i++;
  return i;
}

function stringEnd(t: string, i: number): number {
  for (i++; i < t.length && t[i] !== '"'; i++) if (t[i] === '\\') i++;
  return i + 1;
}

function valueEnd(t: string, i: number): number {
  const c = t[i];
  if (c === '"') return stringEnd(t, i);
  if (c !== '{' && c !== '[') {
    while (i < t.length && !',}] \t\n\r'.includes(t[i])) i++;
    return i;
  }
  let depth = 0;
  for (; i < t.length; i++) {
    const d = t[i];
    if (d === '"') i = stringEnd(t, i) - 1;
    else if (d === '{' || d === '[') depth++;
    else if (d === '}' || d === ']') {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return i;
}

// Calls fn(key, valueStart, valueEnd) for each member of the object that starts at i.
function members(t: string, i: number, fn: (key: string, start: number, end: number) => void): void {
  i = skipWs(t, i + 1);
  while (t[i] === '"') {
    const keyEnd = stringEnd(t, i);
    const key = JSON.parse(t.slice(i, keyEnd)) as string;
    const start = skipWs(t, skipWs(t, keyEnd) + 1);
    const end = valueEnd(t, start);
    fn(key, start, end);
    i = skipWs(t, end);
    if (t[i] === ',') i = skipWs(t, i + 1);
  }
}

function controlMapKeys(text: string): string[] {
  let at = -1;
  const top = skipWs(text, 0);
  members(text, top, (key, start) => {
    if (key === 'controlMap') at = start;
  });
  const keys: string[] = [];
  if (at < 0 || text[at] !== '{') return keys;
  const seen = new Set<string>();
  members(text, at, (key) => {
    if (!seen.has(key)) keys.push(key);
    seen.add(key);
  });
  return keys;
}

// The layout state's text and its controlMap, when the payload is a "setLayoutState: " message
// whose controlMap sets the list; null when the message leaves the list as it is (another
// message, unreadable JSON, or a controlMap that is no object or list).
function controlMapOf(payload: string): { text: string; map: object } | null {
  if (!payload.startsWith(LAYOUT_STATE_PREFIX)) return null;
  const text = payload.slice(LAYOUT_STATE_PREFIX.length);
  let state: unknown;
  try {
    state = JSON.parse(text);
  } catch {
    return null;
  }
  if (state === null || typeof state !== 'object' || Array.isArray(state)) return null;
  const map = (state as Record<string, unknown>).controlMap;
  if (map === null || typeof map !== 'object') return null;
  return { text, map };
}

// The text of the last top-level "controlMap" member of the JSON object that starts at
// `from`, found without parsing, or null when the text shows none. It runs on any text, so
// that a state can be compared before it is parsed: layout states come by the hundred a
// second, and most of them change only the audience. Only the raw key is recognised, as the
// program writes it; a key written with escapes gives null, and the state is then read in full.
export function controlMapText(t: string, from = 0): string | null {
  let i = skipWs(t, from);
  if (t[i] !== '{') return null;
  let found: string | null = null;
  i = skipWs(t, i + 1);
  while (t[i] === '"') {
    const keyEnd = stringEnd(t, i);
    if (keyEnd > t.length) return null;
    const colon = skipWs(t, keyEnd);
    if (t[colon] !== ':') return null;
    const start = skipWs(t, colon + 1);
    const end = valueEnd(t, start);
    if (end <= start || end > t.length) return null;
    if (keyEnd - i === 12 && t.startsWith('"controlMap"', i)) found = t.slice(start, end);
    i = skipWs(t, end);
    if (t[i] === ',') i = skipWs(t, i + 1);
    else break;
  }
  return t[i] === '}' ? found : null;
}

// The same controlMap text as the one a kept state was read with: one entry, since the page
// compares each state with the one state it keeps.
let keptMap: { state: string; map: string | null } = { state: '', map: null };

function keptMapText(kept: string): string | null {
  if (keptMap.state !== kept) keptMap = { state: kept, map: controlMapText(kept, LAYOUT_STATE_PREFIX.length) };
  return keptMap.map;
}

// The control list of a "setLayoutState: " message, or null when the message leaves the list
// as it is.
export function controlRowsFrom(payload: string): ControlRow[] | null {
  const found = controlMapOf(payload);
  if (found === null) return null;
  const { text, map } = found;
  if (Array.isArray(map)) return buildRows(map.map((v, i): [string, unknown] => [String(i), v]));
  const record = map as Record<string, unknown>;
  return buildRows(controlMapKeys(text).map((k): [string, unknown] => [k, record[k]]));
}

// The session sends its layout state as it opens, while the page is still making the control
// map, whose own listening begins only after that. The page therefore keeps, for the current
// connection, the latest layout state that sets a control list, and a new map starts from it;
// a state that leaves the list as it is does not replace the kept one.
// A state whose controlMap is the kept one's, in the same text, keeps the kept one without
// being parsed: a map made from either shows the same list.
export function keptLayoutState(kept: string | null, payload: string): string | null {
  if (kept !== null && payload.startsWith(LAYOUT_STATE_PREFIX)) {
    const map = controlMapText(payload, LAYOUT_STATE_PREFIX.length);
    if (map !== null && map === keptMapText(kept)) return kept;
  }
  return controlMapOf(payload) === null ? kept : payload;
}

/**
 * Reads the control lists of a map's successive layout states. A state whose controlMap is,
 * in the same text, the one of the list read last is neither parsed nor turned into rows
 * again: whatever else it holds, it leaves the list as it is.
 */
export class ControlListReader {
  #lastMap: string | null = null;

  /** The control list the state sets, as controlRowsFrom gives it; null when the list stays. */
  rowsFrom(payload: string): ControlRow[] | null {
    if (!payload.startsWith(LAYOUT_STATE_PREFIX)) return null;
    const map = controlMapText(payload, LAYOUT_STATE_PREFIX.length);
    if (map !== null && map === this.#lastMap) return null;
    const rows = controlRowsFrom(payload);
    if (rows !== null) this.#lastMap = map;
    return rows;
  }
}

// --- live values ---

export interface OscMessage {
  address: string;
  args: unknown[];
}

export function oscMessageFrom(payload: string): OscMessage | null {
  let m: unknown;
  try {
    m = JSON.parse(payload);
  } catch {
    return null;
  }
  if (m === null || typeof m !== 'object') return null;
  const { address, args } = m as { address?: unknown; args?: unknown };
  if (typeof address !== 'string') return null;
  return { address, args: Array.isArray(args) ? args : [] };
}

// Every address received, rows or not. Audience actions arrive by the ten thousand a second,
// so an update changes the kept record in place.
export class LiveValues {
  private readonly values = new Map<string, LiveValue>();

  constructor(private readonly clock: ReceiptClock = systemClock) {}

  record(message: OscMessage): void {
    const lastUpdate = this.clock.now();
    const receivedAt = this.clock.monotonic();
    const old = this.values.get(message.address);
    if (old) {
      old.args = message.args;
      old.count++;
      old.lastUpdate = lastUpdate;
      old.receivedAt = receivedAt;
    } else {
      this.values.set(message.address, { args: message.args, count: 1, lastUpdate, receivedAt });
    }
  }

  get(address: string): LiveValue | undefined {
    return this.values.get(address);
  }

  get size(): number {
    return this.values.size;
  }
}

/** Whether a row is lit at `now`, a reading of the monotonic clock. */
export function isLit(value: LiveValue | undefined, now: number): boolean {
  return value !== undefined && now - value.receivedAt < LIT_MS;
}

export interface ShownRow {
  row: ControlRow;
  text: string | null;
  count: number;
  lit: boolean;
}

/** The rows from `first` up to, not including, `end`: the part of the list that is drawn. */
export interface RowRange {
  first: number;
  end: number;
}

// Rows drawn beyond each edge of the window, so that a scroll shows drawn rows before the next
// frame places new ones, and a small layout is drawn whole wherever it stands.
export const OVERSCAN_ROWS = 50;

/**
 * The rows of a list of `count` rows of `rowHeight` pixels that stand in the window, with
 * OVERSCAN_ROWS beyond each edge. `top` is where the first row's top stands, in pixels from the
 * window's top (negative once scrolled past), `windowHeight` the window's height.
 */
export function visibleRows(count: number, rowHeight: number, top: number, windowHeight: number): RowRange {
  if (count === 0 || !(rowHeight > 0)) return { first: 0, end: Math.min(count, 2 * OVERSCAN_ROWS) };
  const firstSeen = Math.floor(-top / rowHeight);
  const endSeen = Math.ceil((windowHeight - top) / rowHeight);
  const first = Math.min(count, Math.max(0, firstSeen - OVERSCAN_ROWS));
  const end = Math.max(first, Math.min(count, endSeen + OVERSCAN_ROWS));
  return { first, end };
}

/**
 * The rows of `range` as drawn at `now` (monotonic), and the monotonic moment at which the next
 * lit row of them goes dark (Infinity while none is lit). A draw costs the rows drawn, never
 * the whole list: rows out of the window are lit or dark when a scroll brings them in.
 */
export function mapView(
  rows: readonly ControlRow[],
  live: LiveValues,
  now: number,
  range: RowRange = { first: 0, end: rows.length },
): { shown: ShownRow[]; nextDark: number } {
  let nextDark = Infinity;
  const shown = rows.slice(range.first, range.end).map((row) => {
    const value = live.get(row.oscAddress);
    const lit = isLit(value, now);
    if (lit) nextDark = Math.min(nextDark, value!.receivedAt + LIT_MS);
    return { row, text: value ? valueText(value.args) : null, count: value?.count ?? 0, lit };
  });
  return { shown, nextDark };
}

// --- texts ---

function innerText(v: unknown): string {
  if (Array.isArray(v)) return v.map(innerText).join(',');
  if (typeof v === 'string') return v;
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

function argText(v: unknown): string {
  // toFixed rounds the exact double, a tie away from zero, and writes 1e+21 and above in
  // exponent form.
  if (typeof v === 'number') return v.toFixed(2);
  return innerText(v);
}

export function valueText(args: readonly unknown[]): string {
  return args.map(argText).join(', ');
}

export function rowCountText(n: number): string {
  return `${n} control${n === 1 ? '' : 's'}`;
}
