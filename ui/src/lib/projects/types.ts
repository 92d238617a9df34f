// What passes between the main page and a project.
import type { ProjectMessage } from '$lib/page/pageRules';

export type { ProjectMessage };

export type OscArgValue = number | string | boolean;

/**
 * The services a runtime may use. Each returns at once; of the answers only whether a text to the
 * layout went out reaches the project, and a failure's reason goes to the developer console.
 */
export interface ProjectApi {
  sendOsc(address: string, args: OscArgValue[]): void;
  /** Resolves true once the layout's session has taken the text, false when the send failed. */
  sendJsonToLayout(value: unknown): Promise<boolean>;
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
