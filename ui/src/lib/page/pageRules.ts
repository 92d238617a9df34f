// Rules of the main page that need no page: the connection button's look, the texts of console
// entries, the arguments of the settings pushes and the reading of event payloads.
import { mappingPairs, shownStrategy } from '$lib/rateLimiter/rateLimiter';
import { asFlag, asText, asUnsigned, pushedUnsigned, takesUnsigned } from '$lib/settings/settingForms';
import { defaultSettings, type UiSettings } from '$lib/settings/settings';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface ConnectionButtonLook {
  label: string;
  className: string;
  spinner: boolean;
  tooltip: string;
}

/** The connection button for a state as the back end sent it (any text). */
export function connectionButtonLook(state: string): ConnectionButtonLook {
  const tooltip = `Connection status: ${state.toLowerCase()}`;
  switch (state) {
    case 'connecting':
      return { label: 'Connecting', className: 'btn btn-sm btn-warning', spinner: true, tooltip };
    case 'connected':
      return { label: 'Connected', className: 'btn btn-sm btn-success', spinner: false, tooltip };
    case 'error':
      return { label: 'Connect', className: 'btn btn-sm btn-error', spinner: false, tooltip };
    default:
      return { label: 'Connect', className: 'btn btn-sm', spinner: false, tooltip };
  }
}

/** "connected" -> "Connected": the console text of a connection state. */
export function capitalise(text: string): string {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

const defaults = defaultSettings();

// Each push carries the JSON types its command reads (settingForms.ts): the same values the
// fields show, whatever type the file holds.
export function oscSettingsArgs(s: UiSettings) {
  return {
    ip: asText(s.oscIp, defaults.oscIp),
    port: asText(s.oscPort, defaults.oscPort),
    conformArgsToFloat: asFlag(s.conformArgsToFloat),
  };
}

// `rateTyped`: the user has typed in the "Rate (ms)" field, so its value is no longer the stored
// one. The queue bound has no field: it is always the stored value.
export function rateLimiterArgs(s: UiSettings, rateTyped: boolean) {
  return {
    strategy: shownStrategy(s.rateLimitStrategy),
    rateMs: pushedUnsigned(s.rateLimitMs, defaults.rateLimitMs as number, rateTyped),
    maxQueueSize: asUnsigned(s.rateLimitMaxQueueSize, defaults.rateLimitMaxQueueSize as number),
    messageTypeMappings: mappingPairs(s.messageTypeMappings),
  };
}

/**
 * The console texts, one per stored rate limiter value that the program cannot take, naming the
 * value that is in force instead; none when every stored value is taken as it stands.
 */
export function storedRateLimiterNotes(s: UiSettings): string[] {
  const notes: string[] = [];
  const numbers: [keyof UiSettings, string][] = [['rateLimitMs', 'rate (ms)'], ['rateLimitMaxQueueSize', 'queue size']];
  for (const [key, name] of numbers) {
    const value = s[key];
    if (takesUnsigned(value)) continue;
    const inForce = asUnsigned(value, defaults[key] as number);
    notes.push(`Rate Limiter: the stored ${name} ${JSON.stringify(value) ?? String(value)} cannot be used; ${inForce} is in force`);
  }
  return notes;
}

export type ProjectMessage =
  | { type: 'osc'; address: unknown; args: unknown; timestamp: number }
  | { type: 'json'; json: unknown; timestamp: number }
  | { type: 'app-state'; appState: Record<string, unknown>; timestamp: number }
  // A change of the layout session's state: whatever was sent over a connection that has ended
  // gets no answer.
  | { type: 'connection-state'; state: string; timestamp: number };

/** The project's message for an "incoming-osc" payload; throws when it is not JSON. */
export function oscProjectMessage(payload: string, timestamp: number): ProjectMessage {
  const value = JSON.parse(payload);
  return { type: 'osc', address: value?.address, args: value?.args, timestamp };
}

/**
 * The project's message for an "incoming-message" payload, or null: only a JSON value with an
 * `action` member that is set (not absent, empty, false, zero or null) is handed on.
 */
export function jsonProjectMessage(payload: string, timestamp: number): ProjectMessage | null {
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || !(value as { action?: unknown }).action) return null;
  return { type: 'json', json: value, timestamp };
}

/** Reads an "app-state" payload; throws when it is not JSON. */
export function parseAppState(payload: string): Record<string, unknown> {
  return JSON.parse(payload);
}
