// The three local endpoints (OSC listener, WebSocket broadcast server, HTTP poller): when each
// is started and stopped, how its status is polled, and the texts its section shows.
//
// The back end's start replaces a running task of the same endpoint, so the page must not send
// starts it does not mean: it starts from committed field values only (a typed 8080 must not
// first start a server on port 8), keeps at most one start or stop of an endpoint unanswered,
// and after a refused start waits for the next status answer or a changed value before it
// asks again, so a start that fails at once cannot turn into a loop.

export type EndpointKind = 'osc' | 'ws' | 'http';

export interface OscServerStatus {
  running: boolean;
  port: number;
  localIp: string | null;
}

export interface WsServerStatus {
  running: boolean;
  port: number;
  clientCount: number;
  localIp: string | null;
}

export interface HttpPollerStatus {
  running: boolean;
  url: string;
  intervalMs: number;
  messagesReceived: number;
  lastError: string | null;
}

export interface EndpointStatuses {
  osc: OscServerStatus;
  ws: WsServerStatus;
  http: HttpPollerStatus;
}

// What a start takes: the port of a server, or the URL and interval of the poller. An empty
// number field is null and is sent as null; the back end refuses it.
export interface EndpointArgs {
  osc: { port: number | null };
  ws: { port: number | null };
  http: { url: string; intervalMs: number | null };
}

interface EndpointTexts {
  start: string;
  stop: string;
  status: string;
  // console entry on a refused start, followed by the error text
  startRefused: string;
  // developer-console lines, each followed by the error value
  startFailed: string;
  stopFailed: string;
  statusFailed: string;
  // developer-console line of a fault in the page's own rule for the endpoint
  ruleFailed: string;
}

export const ENDPOINTS: Record<EndpointKind, EndpointTexts> = {
  osc: {
    start: 'osc_server_start',
    stop: 'osc_server_stop',
    status: 'osc_server_status',
    startRefused: 'OSC server error: ',
    startFailed: 'Failed to start OSC server:',
    stopFailed: 'Failed to stop OSC server:',
    statusFailed: 'Failed to get OSC server status:',
    ruleFailed: 'Failed to apply the OSC server rule:',
  },
  ws: {
    start: 'ws_server_start',
    stop: 'ws_server_stop',
    status: 'ws_server_status',
    startRefused: 'WebSocket server error: ',
    startFailed: 'Failed to start WebSocket server:',
    stopFailed: 'Failed to stop WebSocket server:',
    statusFailed: 'Failed to get WebSocket server status:',
    ruleFailed: 'Failed to apply the WebSocket server rule:',
  },
  http: {
    start: 'http_poller_start',
    stop: 'http_poller_stop',
    status: 'http_poller_status',
    startRefused: 'HTTP poller error: ',
    startFailed: 'Failed to start HTTP poller:',
    stopFailed: 'Failed to stop HTTP poller:',
    statusFailed: 'Failed to get HTTP poller status:',
    ruleFailed: 'Failed to apply the HTTP poller rule:',
  },
};

export const STATUS_POLL_MS = 2000;
// A field's value counts as committed once typing has paused this long (or on change/Enter).
export const COMMIT_PAUSE_MS = 1000;

export interface RuleState {
  loaded: boolean;
  enabled: boolean;
  running: boolean;
  // a start or stop of this endpoint is still unanswered
  busy: boolean;
  // the last start was refused, or its own status refresh still said stopped, and neither a
  // poll answer nor a value has changed since
  held: boolean;
  // the committed values allow a start (the poller needs a URL that is not blank)
  startable: boolean;
}

export type EndpointAction = 'start' | 'stop' | null;

export function endpointAction(s: RuleState): EndpointAction {
  if (!s.loaded || s.busy) return null;
  if (s.enabled && !s.running) return s.startable && !s.held ? 'start' : null;
  if (!s.enabled && s.running) return 'stop';
  return null;
}

// The URL comes from settings.json as stored, where it may be of another type (a file edited by
// hand); one that is not text counts as blank.
function blankUrl(url: unknown): boolean {
  return typeof url !== 'string' || url.trim() === '';
}

export function startable<K extends EndpointKind>(kind: K, args: EndpointArgs[K]): boolean {
  return kind !== 'http' || !blankUrl((args as EndpointArgs['http']).url);
}

export function sameArgs<K extends EndpointKind>(kind: K, a: EndpointArgs[K], b: EndpointArgs[K]): boolean {
  if (kind !== 'http') return (a as EndpointArgs['osc']).port === (b as EndpointArgs['osc']).port;
  const x = a as EndpointArgs['http'];
  const y = b as EndpointArgs['http'];
  // The interval is only read once the URL is not blank.
  if (x.url !== y.url) return false;
  return blankUrl(x.url) || x.intervalMs === y.intervalMs;
}

// A rejection's value is normally the back end's text; anything else is shown as it prints.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// A command's answer as the console shows it: a JSON string is its text.
export function answerText(answer: unknown): string {
  return typeof answer === 'string' ? answer : JSON.stringify(answer);
}

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserTimers: Timers = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface EndpointHost<K extends EndpointKind> {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // a console entry of type "app-state"
  log(text: string): void;
  // a developer-console error line: the fixed text, then the error value as its own item
  warn(text: string, error: unknown): void;
  // every status answer, whole
  status(value: EndpointStatuses[K]): void;
  // the page's current field values, read when they are committed
  values(): EndpointArgs[K];
  timers: Timers;
}

// One endpoint's rule, polling and commands, for the page's whole life.
export class EndpointController<K extends EndpointKind> {
  readonly kind: K;
  private readonly host: EndpointHost<K>;
  private readonly texts: EndpointTexts;
  private loaded = false;
  private enabled = false;
  private busy = false;
  private held = false;
  private disposed = false;
  private current: EndpointStatuses[K] | null = null;
  private committed: EndpointArgs[K];
  private poll: unknown = null;
  private pause: unknown = null;

  constructor(kind: K, host: EndpointHost<K>) {
    this.kind = kind;
    this.host = host;
    this.texts = ENDPOINTS[kind];
    this.committed = host.values();
  }

  get running(): boolean {
    return this.current?.running === true;
  }

  // The settings have been copied into the page: their values are the committed ones.
  setLoaded(): void {
    if (this.loaded) return;
    this.loaded = true;
    this.committed = this.host.values();
    this.evaluate();
  }

  setEnabled(on: boolean): void {
    if (on === this.enabled) return;
    this.enabled = on;
    this.held = false;
    if (on && this.poll === null) {
      this.poll = this.host.timers.setInterval(() => void this.refresh(false), STATUS_POLL_MS);
    } else if (!on && this.poll !== null) {
      this.host.timers.clearInterval(this.poll);
      this.poll = null;
    }
    this.evaluate();
  }

  // A keystroke in one of the endpoint's fields: the value is committed after a pause.
  edited(): void {
    if (this.pause !== null) this.host.timers.clearTimeout(this.pause);
    this.pause = this.host.timers.setTimeout(() => {
      this.pause = null;
      this.commit();
    }, COMMIT_PAUSE_MS);
  }

  // The field's change event, Enter, or the end of a pause in typing.
  commit(): void {
    if (this.pause !== null) {
      this.host.timers.clearTimeout(this.pause);
      this.pause = null;
    }
    const next = this.host.values();
    if (sameArgs(this.kind, next, this.committed)) return;
    this.committed = next;
    this.held = false;
    this.evaluate();
  }

  dispose(): void {
    this.disposed = true;
    if (this.poll !== null) this.host.timers.clearInterval(this.poll);
    if (this.pause !== null) this.host.timers.clearTimeout(this.pause);
    this.poll = this.pause = null;
  }

  private evaluate(): void {
    if (this.disposed) return;
    const action = endpointAction({
      loaded: this.loaded,
      enabled: this.enabled,
      running: this.running,
      busy: this.busy,
      held: this.held,
      startable: startable(this.kind, this.committed),
    });
    if (action !== null) void this.operate(action);
  }

  private async operate(action: 'start' | 'stop'): Promise<void> {
    const starting = action === 'start';
    this.busy = true;
    let answer: unknown;
    try {
      answer = await this.host.invoke(starting ? this.texts.start : this.texts.stop, starting ? { ...this.committed } : {});
    } catch (e) {
      if (this.disposed) return;
      this.busy = false;
      if (starting) {
        this.host.warn(this.texts.startFailed, e);
        this.host.log(this.texts.startRefused + errorText(e));
        this.held = true;
      } else {
        // Not repeated until the flag or the status changes again.
        this.host.warn(this.texts.stopFailed, e);
      }
      return;
    }
    if (this.disposed) return;
    this.host.log(answerText(answer));
    // Should the status still say stopped after a start, the next poll asks again, not this refresh.
    if (starting) this.held = true;
    await this.refresh(true);
  }

  // ownOperation: the refresh that ends this endpoint's start or stop.
  private async refresh(ownOperation: boolean): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.host.invoke(this.texts.status, {});
    } catch (e) {
      if (this.disposed) return;
      this.host.warn(this.texts.statusFailed, e);
      if (ownOperation) this.busy = false;
      return;
    }
    if (this.disposed) return;
    if (ownOperation) this.busy = false;
    if (answer === null || typeof answer !== 'object') {
      this.host.warn(this.texts.statusFailed, answer);
      return;
    }
    this.current = answer as EndpointStatuses[K];
    if (!ownOperation) this.held = false;
    this.host.status(this.current);
    this.evaluate();
  }
}

// --- the status lines of the sections ---

function present(v: unknown): boolean {
  return v !== null && v !== undefined;
}

function shown(v: unknown): string {
  return present(v) ? String(v) : '';
}

// "osc://" or "ws://" with the status's address and port; null while the address is unknown.
export function endpointAddress(scheme: 'osc' | 'ws', status: { localIp?: string | null; port?: number } | null): string | null {
  if (!status || !present(status.localIp)) return null;
  return `${scheme}://${status.localIp}:${shown(status.port)}`;
}

export function clientsText(status: WsServerStatus | null): string {
  return `Clients: ${shown(status?.clientCount)}`;
}

export function receivedText(status: HttpPollerStatus | null): string {
  return `Received: ${shown(status?.messagesReceived)}`;
}

// The tooltip text of the poller's "Error" mark, or null when there is none to show.
export function pollerError(status: HttpPollerStatus | null): string | null {
  const e = status?.lastError;
  return typeof e === 'string' && e !== '' ? e : null;
}

// A number field's value: the number typed, or null when the field is empty or not a number.
// Nothing is rounded or clamped.
export function numberFieldValue(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}
