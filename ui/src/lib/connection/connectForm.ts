// Rules of the connect dialog: the checks of both tabs, when "Connect" is enabled, the pre-fill
// from the stored credentials, and the submit steps over injected commands.

import type { QeTokenUser, TokenResponse } from '$lib/shared/records';

export type ConnectTab = 'url' | 'token';

export interface ConnectFields {
  tab: ConnectTab;
  outputUrl: string;
  token: string;
  socketUrl: string;
}

// The output URL is checked as typed: the back end fetches exactly this text.
export function checkOutputUrl(text: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(text);
  } catch {
    return 'Invalid URL format';
  }
  if (!parsed.pathname.includes('output')) return 'URL must contain "output" in the path';
  return null;
}

export function checkTokenFields(token: string, socketUrl: string): string | null {
  if (token.trim() === '') return 'Please enter a token';
  if (socketUrl.trim() === '') return 'Please enter a WebSocket URL';
  // Tested untrimmed on purpose: a leading blank is a typing fault the user should see.
  if (!socketUrl.startsWith('ws://') && !socketUrl.startsWith('wss://')) {
    return 'WebSocket URL must start with ws:// or wss://';
  }
  return null;
}

// Blanks count as text here; the checks above then explain what is missing.
export function connectDisabled(fields: ConnectFields, busy: boolean): boolean {
  if (busy) return true;
  if (fields.tab === 'url') return fields.outputUrl === '';
  return fields.token === '' || fields.socketUrl === '';
}

// The stored token and socket URL replace the Token tab's texts only when both are there.
export function prefillFrom(answer: unknown): { token: string; socketUrl: string } | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const { token, socket_url } = answer as Partial<TokenResponse>;
  if (typeof token !== 'string' || token === '') return null;
  if (typeof socket_url !== 'string' || socket_url === '') return null;
  return { token, socketUrl: socket_url };
}

// The output URL field takes the url setting once, from the first record the settings store
// loads. The dialog reads the page's own load rather than loading a second time, which would
// read every key again before the page has registered its event handlers.
export function firstLoadedUrl(store: {
  subscribe(listener: (record: { url: string }) => void): () => void;
}): Promise<string> {
  return new Promise((resolve) => {
    // A subscription hears the record it already holds at once, before `stop` is set; that
    // one is not loaded yet.
    let stop: (() => void) | undefined;
    stop = store.subscribe((record) => {
      if (stop === undefined) return;
      stop();
      resolve(record.url);
    });
  });
}

export type OnConnect = (
  token: string,
  payload: QeTokenUser,
  socketUrl: string | null,
  outputUrl?: string,
) => unknown;

export interface SubmitDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  updateSetting(key: 'url', value: string): Promise<void>;
  onConnect: OnConnect;
  setBusy(busy: boolean): void;
}

export type SubmitOutcome = { connected: true } | { connected: false; error: string };

function rejectionText(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

// Runs one submit of the dialog. A failed check never makes the dialog busy; after the
// command has answered busy is always cleared. onConnect is started, never awaited: the
// dialog closes while the page stores and connects.
export async function submitConnect(fields: ConnectFields, deps: SubmitDeps): Promise<SubmitOutcome> {
  if (fields.tab === 'url') {
    const problem = checkOutputUrl(fields.outputUrl);
    if (problem) return { connected: false, error: problem };
    deps.setBusy(true);
    try {
      const answer = (await deps.invoke('fetch_token_from_url', { url: fields.outputUrl })) as TokenResponse;
      await deps.updateSetting('url', fields.outputUrl);
      void deps.onConnect(answer.token, answer.payload, answer.socket_url ?? null, fields.outputUrl);
      return { connected: true };
    } catch (e) {
      return { connected: false, error: rejectionText(e, 'An unknown error occurred') };
    } finally {
      deps.setBusy(false);
    }
  }

  const problem = checkTokenFields(fields.token, fields.socketUrl);
  if (problem) return { connected: false, error: problem };
  deps.setBusy(true);
  try {
    const answer = (await deps.invoke('parse_token_direct', { token: fields.token.trim() })) as TokenResponse;
    void deps.onConnect(answer.token, answer.payload, fields.socketUrl.trim());
    return { connected: true };
  } catch (e) {
    return { connected: false, error: rejectionText(e, 'Invalid or expired token') };
  } finally {
    deps.setBusy(false);
  }
}
