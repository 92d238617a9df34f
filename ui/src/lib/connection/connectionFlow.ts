// The page's connection flow: connecting with credentials from the connect dialog, the
// disconnect behind the "Connected" button, and the automatic connection at start-up with the
// stored credentials. The page's state and the bridge are injected so every step can be
// checked against a call log.
//
// The token is never written anywhere here; neither is the output URL.
import type { QeTokenUser, TokenResponse } from '$lib/shared/records';

// What the flow reads and writes of the page.
// The layout id shown on the page follows the payload.
export interface FlowPage {
  readonly connectionState: string;
  token: string | null;
  payload: QeTokenUser | null;
  settings: { url: string };
  outputWindowOpen: boolean;
}

export interface FlowHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // An entry of the page's console panel.
  addEntry(type: 'app-state', message: string): void;
  // The web view's developer console.
  devConsole: Pick<Console, 'log' | 'error'>;
  // Whether the user's last act was a disconnect, kept in the settings file apart from the
  // keyring, so that a token the keyring could not forget never connects a later start.
  userDisconnected(): boolean;
  rememberUserDisconnect(disconnected: boolean): Promise<void>;
}

function keepCredentials(page: FlowPage, token: string, payload: QeTokenUser | null): void {
  page.token = token;
  page.payload = payload;
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// An error text could in principle quote what a command was given; the token is cut out of
// every error before it is written anywhere.
function scrub(e: unknown, token: string | null): unknown {
  if (!token || typeof e !== 'string') return e;
  return e.split(token).join('[token]');
}

export async function onConnect(
  page: FlowPage,
  host: FlowHost,
  token: string,
  payload: QeTokenUser,
  socketUrl: string | null,
  outputUrl?: string,
): Promise<void> {
  keepCredentials(page, token, payload);
  if (outputUrl) page.settings.url = outputUrl;
  if (!socketUrl) return;
  if (host.userDisconnected()) await host.rememberUserDisconnect(false);

  try {
    await host.invoke('store_qe_token', { response: { token, payload, socket_url: socketUrl } });
    host.devConsole.log('[Pellix] Stored credentials for auto-connect');
  } catch (e) {
    host.devConsole.error('Failed to store credentials:', scrub(e, token));
  }

  // The back end leaves a session that is connecting, connected or retrying alone, so it would
  // go on with the old credentials while the page shows the new layout. Any session that is
  // not "disconnected" is ended first; the stored credentials stay, they are the new ones.
  if (page.connectionState !== 'disconnected') {
    try {
      await host.invoke('ws_disconnect');
    } catch (e) {
      host.devConsole.error('Failed to end the previous session:', scrub(e, token));
    }
  }

  host.devConsole.log('[Pellix] Connecting with token:', socketUrl);
  try {
    await host.invoke('ws_connect', { socketUrl, qeToken: token });
  } catch (e) {
    host.devConsole.error('Failed to connect:', scrub(e, token));
  }
}

// The disconnect goes on to delete the stored credentials even when an earlier step fails:
// a user who disconnected must not be connected again at the next start. That is remembered
// first, so that it holds even when the keyring cannot forget the token.
export async function disconnect(page: FlowPage, host: FlowHost): Promise<void> {
  await host.rememberUserDisconnect(true);
  try {
    await host.invoke('ws_disconnect');
  } catch (e) {
    host.devConsole.error('Failed to disconnect:', e);
    host.addEntry('app-state', `Failed to disconnect: ${errorText(e)}`);
  }

  if (page.outputWindowOpen) {
    try {
      await host.invoke('close_output_window');
      page.outputWindowOpen = false;
    } catch (e) {
      // The window is still open, so the flag stays as it is.
      host.devConsole.error('Failed to close output window:', e);
      host.addEntry('app-state', `Failed to close output window: ${errorText(e)}`);
    }
  }

  try {
    await host.invoke('clear_qe_token');
    page.token = null;
    page.payload = null;
  } catch (e) {
    host.devConsole.error('Failed to clear token:', scrub(e, page.token));
    host.addEntry('app-state', `Failed to clear token: ${errorText(scrub(e, page.token))}`);
  }
}

// The connection button: "Connected" disconnects; in every other state, a session that is
// retrying included, it opens the connect dialog.
export async function connectionButtonClick(page: FlowPage, host: FlowHost, openDialog: () => void): Promise<void> {
  if (page.connectionState === 'connected') await disconnect(page, host);
  else openDialog();
}

// The last step of the page's start-up. Nothing is stored again here. After the user's
// disconnect nothing connects until the user connects again, whatever the keyring still holds.
export async function autoConnect(page: FlowPage, host: FlowHost): Promise<void> {
  let token: string | null = null;
  try {
    const answer = (await host.invoke('retrieve_qe_token')) as TokenResponse;
    token = answer.token;
    keepCredentials(page, answer.token, answer.payload);
    if (answer.token && answer.socket_url && host.userDisconnected()) {
      host.devConsole.log('[Pellix] No auto-connect: the user disconnected');
    } else if (answer.token && answer.socket_url) {
      host.devConsole.log('[Pellix] Auto-connecting with stored token');
      await host.invoke('ws_connect', { socketUrl: answer.socket_url, qeToken: answer.token });
    }
  } catch (e) {
    host.devConsole.log('No stored token found:', scrub(e, token));
  }
}
