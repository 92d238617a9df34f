// The main page's state, its start-up sequence, its event handlers and the settings
// synchronisation. Components get this object as `page` and read or bind what they show.
import { invoke, listen } from '$lib/host';
import { autoConnect, connectionButtonClick, onConnect, type FlowHost } from '$lib/connection/connectionFlow';
import { loadSavedSizes, type OutputHost } from '$lib/output/outputWindow';
import type { ConsoleEntryType } from '$lib/console/console';
import {
  capitalise,
  jsonProjectMessage,
  oscProjectMessage,
  oscSettingsArgs,
  parseAppState,
  rateLimiterArgs,
  storedRateLimiterNotes,
  type ProjectMessage,
} from './pageRules';
import type { RateLimiterStats } from '$lib/rateLimiter/rateLimiter';
import { keptLayoutState } from '$lib/controlMap/controlMap';
import type { HttpPollerStatus, OscServerStatus, WsServerStatus } from '$lib/endpoints/endpoints';
import { defaultSettings, settings, type SettingsStore, type UiSettings } from '$lib/settings/settings';
import type { QeTokenUser, MonitorInfo } from '$lib/shared/records';
import { buildViewMenu, readViewCheck, setViewChecks, viewFlagOf, type ViewMenuItems } from './viewMenu';

/** A running project as the page knows it: it is handed every routed event. */
export interface ProjectRuntime {
  handleMessage(message: ProjectMessage): void;
}

/** What the page's console operation hands lines to. */
export interface ConsoleSink {
  addEntry(type: ConsoleEntryType, message: string): void;
}

// The names of the eight events, in the order their handlers are registered.
export const pageEvents = [
  'connection-state-changed',
  'incoming-osc',
  'incoming-message',
  'app-state',
  'outgoing-osc',
  'output-window-closed',
  'rate-limiter-stats',
  'store-notice',
] as const;

export class MainPageState {
  /** The 17 settings, the page's own values while it runs. */
  settings = $state<UiSettings>(defaultSettings());
  connectionState = $state('disconnected');
  /** The latest "setLayoutState: " text of the current connection that sets a control list. */
  layoutState = $state.raw<string | null>(null);
  token = $state<string | null>(null);
  payload = $state<QeTokenUser | null>(null);
  layoutId = $derived<string | null>(this.payload?.properties?.layoutId ?? null);
  settingsLoaded = $state(false);
  /** Set once the user types in the "Rate (ms)" field: from then on its value is the user's. */
  rateTyped = $state(false);
  audienceSize = $state(0);
  lastAppState = $state<Record<string, unknown> | null>(null);
  rateLimiterStats = $state<RateLimiterStats | null>(null);
  wsServerStatus = $state<WsServerStatus | null>(null);
  oscServerStatus = $state<OscServerStatus | null>(null);
  httpPollerStatus = $state<HttpPollerStatus | null>(null);
  projectRuntime = $state.raw<ProjectRuntime | null>(null);
  connectDialogOpen = $state(false);
  outputWindowOpen = $state(false);
  outputMenuOpen = $state(false);
  customResolutionDialogOpen = $state(false);
  // Number fields bound to these hand over numbers, or null when emptied.
  customWidth = $state<number | string | null>('1280');
  customHeight = $state<number | string | null>('720');
  /** The saved output sizes as stored, entries that are no size included. */
  savedOutputSizes = $state<unknown[]>([]);
  monitors = $state<MonitorInfo[]>([]);
  /** Set once the start-up sequence has run to its end (or stopped). */
  startupDone = $state(false);

  /** The View menu's check items that exist. */
  viewItems: ViewMenuItems = {};
  /** The console, once it exists; lines logged before are dropped. */
  console: ConsoleSink | undefined;

  constructor(
    private readonly store: SettingsStore = settings,
    private readonly now: () => number = Date.now,
  ) {}

  /** The bridge as the connection flow and the output menu use it. */
  readonly flowHost: FlowHost = {
    invoke: (cmd, args) => invoke(cmd, args),
    addEntry: (type, message) => this.log(type, message),
    devConsole: console,
    userDisconnected: () => this.store.userDisconnected,
    rememberUserDisconnect: (disconnected) => this.store.rememberUserDisconnect(disconnected),
  };
  readonly outputHost: OutputHost = {
    ...this.flowHost,
    get storage() {
      return localStorage;
    },
  };

  /** The page's console operation: every console line of the interface goes through here. */
  log(type: ConsoleEntryType, message: string): void {
    this.console?.addEntry(type, message);
  }

  // ---- start-up ----

  /** The start-up sequence; runs once, after the page's components exist. */
  async start(): Promise<void> {
    try {
      await this.#buildMenu();
      await this.#readConnectionState();
      for (const event of pageEvents) await listen(event, (payload) => this.#handlers[event](payload));
      await this.store.load();
      this.settings = structuredClone(this.store.current);
      for (const note of storedRateLimiterNotes(this.settings)) this.log('app-state', note);
      await setViewChecks(this.settings, this.viewItems);
      loadSavedSizes(this, this.outputHost);
      this.settingsLoaded = true;
      await this.pushRateLimiter();
      await autoConnect(this, this.flowHost);
    } catch (e) {
      // Registering a handler or setting a check mark has no fallback: the page keeps what it
      // has, without saving, pushing or connecting. The reason is not lost.
      console.error('Start-up stopped:', e);
    } finally {
      this.startupDone = true;
    }
  }

  async #buildMenu() {
    try {
      await listen<string>('menu-event', (id) => void this.#menuChosen(id));
      await buildViewMenu(this.settings, this.viewItems);
    } catch (e) {
      console.warn('Failed to create native menu:', e);
    }
  }

  async #menuChosen(id: unknown) {
    const flag = viewFlagOf(id);
    const rid = flag === undefined ? undefined : this.viewItems[flag];
    if (flag === undefined || rid === undefined) return;
    try {
      const checked = await readViewCheck(rid);
      if (checked !== undefined) this.settings[flag] = checked;
    } catch (e) {
      console.error('Failed to read the menu item:', e);
    }
  }

  async #readConnectionState() {
    try {
      const state = await invoke<string>('ws_get_state');
      this.connectionState = state;
      console.log('Initial connection state:', state);
    } catch (e) {
      console.error('Failed to get connection state:', e);
    }
  }

  // ---- settings synchronisation ----

  /**
   * One run: save the 17 values and push both settings, without waiting for any of them. Each
   * of the three reports its own failure, so none keeps the others from going out.
   */
  syncSettings(record: UiSettings): void {
    void this.store.save(record);
    void this.#pushOsc(record);
    void this.pushRateLimiter(record);
  }

  async #pushOsc(record: UiSettings): Promise<void> {
    try {
      const answer = await invoke<string>('set_osc_settings', oscSettingsArgs(record));
      this.log('app-state', `Settings: ${answer}`);
    } catch (e) {
      console.error('Failed to set OSC settings:', e);
    }
  }

  async pushRateLimiter(record: UiSettings = $state.snapshot(this.settings) as UiSettings): Promise<void> {
    try {
      const answer = await invoke<string>('set_rate_limiter_config', rateLimiterArgs(record, this.rateTyped));
      this.log('app-state', `Rate Limiter: ${answer}`);
    } catch (e) {
      console.error('Failed to set rate limiter config:', e);
    }
  }

  // ---- event handlers ----

  #handlers: Record<(typeof pageEvents)[number], (payload: unknown) => void> = {
    'connection-state-changed': (payload) => {
      const state = String(payload);
      this.connectionState = state;
      // A connection that ends takes its layout with it; the next one sends its own.
      if (state !== 'connected') this.layoutState = null;
      this.log('connection-state', capitalise(state));
      console.log('Connection state changed:', state);
      const runtime = this.projectRuntime;
      if (!runtime) return;
      try {
        runtime.handleMessage({ type: 'connection-state', state, timestamp: this.now() });
      } catch {
        // As with the layout's messages, a project's failure to handle it is its own affair.
      }
    },
    'incoming-osc': (payload) => {
      const text = String(payload);
      this.log('incoming-osc', text);
      const runtime = this.projectRuntime;
      if (!runtime) return;
      try {
        runtime.handleMessage(oscProjectMessage(text, this.now()));
      } catch (e) {
        console.error('Failed to parse OSC for project:', e);
      }
    },
    'incoming-message': (payload) => {
      const text = String(payload);
      this.log('incoming-message', text);
      this.layoutState = keptLayoutState(this.layoutState, text);
      const runtime = this.projectRuntime;
      if (!runtime) return;
      const message = jsonProjectMessage(text, this.now());
      if (!message) return;
      try {
        runtime.handleMessage(message);
      } catch {
        // A project's failure to handle a layout message is its own affair.
      }
    },
    'app-state': (payload) => {
      const text = String(payload);
      let appState: Record<string, unknown>;
      try {
        appState = parseAppState(text);
      } catch (e) {
        console.error('Failed to parse app state:', e);
        return;
      }
      // An unchanged size leaves the indicator alone.
      if (appState !== null && typeof appState === 'object' && 'audienceSize' in appState) {
        const size = appState.audienceSize as number;
        if (!Object.is(size, this.audienceSize)) this.audienceSize = size;
      }
      this.lastAppState = appState;
      this.log('app-state', text);
      const runtime = this.projectRuntime;
      if (!runtime) return;
      try {
        runtime.handleMessage({ type: 'app-state', appState, timestamp: this.now() });
      } catch (e) {
        console.error('Failed to parse app state:', e);
      }
    },
    'outgoing-osc': (payload) => {
      this.log('outgoing-osc', String(payload));
    },
    'output-window-closed': () => {
      this.outputWindowOpen = false;
      this.outputMenuOpen = false;
    },
    // What became of the settings file (kept aside as unreadable, saves failing or working
    // again), said once by the host.
    'store-notice': (payload) => {
      this.log('app-state', String(payload));
    },
    'rate-limiter-stats': (payload) => {
      this.rateLimiterStats = payload as RateLimiterStats;
    },
  };

  // ---- the header's connection button ----

  connectionButtonClicked(): Promise<void> {
    return connectionButtonClick(this, this.flowHost, () => {
      this.connectDialogOpen = true;
    });
  }

  /** The connect operation that the connect dialog hands its credentials to. */
  connect(token: string, payload: QeTokenUser, socketUrl: string | null, outputUrl?: string): Promise<void> {
    return onConnect(this, this.flowHost, token, payload, socketUrl, outputUrl);
  }
}
