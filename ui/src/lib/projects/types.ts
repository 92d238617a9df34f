// What passes between the main page and a project.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type OscArgValue = number | string | boolean;

/** The services a runtime may use. Each returns at once; answers never reach the project. */
export interface ProjectApi {
  sendOsc(address: string, args: OscArgValue[]): void;
  sendJsonToLayout(value: unknown): void;
  sendWsMessage(value: unknown): void;
  log(level: string, message: string): void;
  getAppState(): unknown;
}

export type ProjectMessage =
  | { type: 'osc'; address?: unknown; args?: unknown; timestamp: number }
  | { type: 'json'; json: Record<string, unknown>; timestamp: number }
  | { type: 'app-state'; appState: unknown; timestamp: number };

export interface ProjectRuntime<State = unknown> {
  handleMessage(message: ProjectMessage): void;
  destroy(): void;
  readonly state: State;
}

export interface ProjectDefinition<Panel = unknown> {
  id: string;
  name: string;
  description: string;
  component: Panel;
  createRuntime(api: ProjectApi): ProjectRuntime;
}
