// The page's side of projects: at most one runtime, made and destroyed with the selection, and
// the system's events handed to it.
import { makeProjectApi, type ConsoleOp, type Invoke } from './api';
import type { ProjectDefinition, ProjectMessage, ProjectRuntime } from './types';

export interface ProjectRegistry {
  getProject(id: string): ProjectDefinition | undefined;
  listProjects(): ProjectDefinition[];
}

export function makeRegistry(definitions: ProjectDefinition[]): ProjectRegistry {
  const byId = new Map(definitions.map((d) => [d.id, d]));
  return {
    getProject: (id) => byId.get(id),
    listProjects: () => [...byId.values()],
  };
}

export class ProjectController {
  runtime: ProjectRuntime | null = null;
  /** The last "app-state" object; it outlives runtimes and is shared by them. */
  lastAppState: unknown = null;

  constructor(
    readonly registry: ProjectRegistry,
    private readonly deps: { invoke: Invoke; console: ConsoleOp },
  ) {}

  /** Replaces the current runtime by one for `projectId` (none for "" or an unknown id). */
  select(projectId: string): ProjectRuntime | null {
    this.runtime?.destroy();
    this.runtime = null;
    const definition = projectId ? this.registry.getProject(projectId) : undefined;
    if (!definition) return null;
    const api = makeProjectApi({ ...this.deps, getAppState: () => this.lastAppState });
    this.runtime = definition.createRuntime(api);
    this.deps.console('app-state', `Project loaded: ${definition.name}`);
    return this.runtime;
  }

  /** "incoming-osc": the payload is the JSON text of {address, args}. */
  routeOsc(payload: string, timestamp: number) {
    if (!this.runtime) return;
    try {
      const parsed = JSON.parse(payload);
      const message: ProjectMessage = { type: 'osc', timestamp };
      if ('address' in parsed) message.address = parsed.address;
      if ('args' in parsed) message.args = parsed.args;
      this.runtime.handleMessage(message);
    } catch (e) {
      console.error('Failed to parse OSC for project:', e);
    }
  }

  /** "incoming-message": only a JSON object with a set "action" reaches the project. */
  routeMessage(payload: string, timestamp: number) {
    if (!this.runtime) return;
    try {
      const json = JSON.parse(payload);
      if (json === null || typeof json !== 'object' || Array.isArray(json) || !json.action) return;
      this.runtime.handleMessage({ type: 'json', json, timestamp });
    } catch {
      // Texts such as "setLayoutState: {...}" are not meant for projects.
    }
  }

  /** "app-state", already parsed by the page. */
  routeAppState(appState: unknown, timestamp: number) {
    this.lastAppState = appState;
    if (!this.runtime) return;
    try {
      this.runtime.handleMessage({ type: 'app-state', appState, timestamp });
    } catch (e) {
      console.error('Failed to parse app state:', e);
    }
  }
}
