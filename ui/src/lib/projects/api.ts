// The project interface the page builds for each runtime: commands fired without waiting, their
// failures in the developer console, log lines into the console panel.
import type { ProjectApi } from './types';

export type ConsoleOp = (type: 'app-state', text: string) => void;
export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ProjectApiDeps {
  invoke: Invoke;
  console: ConsoleOp;
  getAppState: () => unknown;
}

/** Invokes `cmd`; resolves whether it succeeded, and never rejects. */
function fire(invoke: Invoke, cmd: string, args: () => Record<string, unknown>, failure: string): Promise<boolean> {
  try {
    return invoke(cmd, args()).then(() => true, (e) => {
      console.error(failure, e);
      return false;
    });
  } catch (e) {
    // A value that cannot be written as JSON fails here, before anything is sent.
    console.error(failure, e);
    return Promise.resolve(false);
  }
}

export function makeProjectApi(deps: ProjectApiDeps): ProjectApi {
  return {
    sendOsc: (address, args) => void fire(deps.invoke, 'send_osc', () => ({ address, args }), 'Failed to send OSC:'),
    sendJsonToLayout: (value) =>
      fire(deps.invoke, 'ws_send_to_layout', () => ({ message: JSON.stringify(value) }), 'Failed to send JSON to layout:'),
    sendWsMessage: (value) =>
      void fire(deps.invoke, 'ws_server_broadcast', () => ({ message: JSON.stringify(value) }), 'Failed to broadcast WS message:'),
    log: (_level, message) => deps.console('app-state', `[Project] ${message}`),
    getAppState: () => deps.getAppState(),
  };
}
