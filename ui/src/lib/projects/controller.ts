// The project lifecycle: at most one runtime, made anew at every change of the selection and
// destroyed when the selection moves on.
import { makeProjectApi, type ProjectApiDeps } from './api';
import type { ProjectDefinition, ProjectRuntime } from './types';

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

export class ProjectLifecycle {
  private current: ProjectRuntime | null = null;

  constructor(
    readonly registry: ProjectRegistry,
    private readonly deps: ProjectApiDeps,
  ) {}

  /** Destroys the current runtime and makes one for `projectId` (none for "" or an unknown id). */
  select(projectId: string): ProjectRuntime | null {
    this.current?.destroy();
    this.current = null;
    const definition = projectId ? this.registry.getProject(projectId) : undefined;
    if (!definition) return null;
    this.current = definition.createRuntime(makeProjectApi(this.deps));
    this.deps.console('app-state', `Project loaded: ${definition.name}`);
    return this.current;
  }
}
