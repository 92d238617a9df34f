// What passes between the main page and a project.
import type { ProjectMessage } from '$lib/page/pageRules';

export type { ProjectMessage };

export type OscArgValue = number | string | boolean;

/** The services a runtime may use. Each returns at once; answers never reach the project. */
export interface ProjectApi {
  sendOsc(address: string, args: OscArgValue[]): void;
  sendJsonToLayout(value: unknown): void;
  sendWsMessage(value: unknown): void;
  log(level: string, message: string): void;
  getAppState(): unknown;
}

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
