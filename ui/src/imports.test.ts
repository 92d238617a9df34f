// The interface's modules import each other in one direction only: a circle (even of type-only
// imports) means two features each need the other, and one of them should hold a shared module.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['/src/**/*.ts', '/src/**/*.svelte'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const specifier = /(?:from\s+|import\(\s*|import\s+)['"]([^'"]+)['"]/g;

/** `spec` as imported from `file`, as a path from the project root (no extension added). */
function resolvedPath(file: string, spec: string): string | null {
  let parts: string[];
  if (spec.startsWith('$lib/')) parts = ['', 'src', 'lib', ...spec.slice(5).split('/')];
  else if (spec.startsWith('.')) parts = [...file.split('/').slice(0, -1), ...spec.split('/')];
  else return null;
  const out: string[] = [];
  for (const part of parts) {
    if (part === '.') continue;
    if (part === '..') out.pop();
    else out.push(part);
  }
  return out.join('/');
}

/** Each module's imports of other modules of the interface. */
function importGraph(files: Record<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [file, text] of Object.entries(files)) {
    const deps: string[] = [];
    for (const [, spec] of text.matchAll(specifier)) {
      const base = resolvedPath(file, spec);
      if (base === null) continue;
      const found = [base, `${base}.ts`, `${base}.svelte`].find((candidate) => candidate in files);
      if (found) deps.push(found);
    }
    graph.set(file, deps);
  }
  return graph;
}

/** Every import circle, each as the chain of files that closes it. */
function importCircles(graph: Map<string, string[]>): string[][] {
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const circles: string[][] = [];
  const visit = (file: string) => {
    state.set(file, 'open');
    stack.push(file);
    for (const dep of graph.get(file) ?? []) {
      if (state.get(dep) === 'open') circles.push([...stack.slice(stack.indexOf(dep)), dep]);
      else if (!state.has(dep)) visit(dep);
    }
    stack.pop();
    state.set(file, 'done');
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return circles;
}

describe('module imports', () => {
  it('finds a circle through a type-only import', () => {
    const files = {
      '/src/lib/a.ts': "import { b } from '$lib/b/b';",
      '/src/lib/b/b.ts': "import type { A } from '../a';",
      '/src/lib/b/c.svelte': "<script>import B from './b';</script>",
    };
    expect(importCircles(importGraph(files))).toEqual([['/src/lib/a.ts', '/src/lib/b/b.ts', '/src/lib/a.ts']]);
  });

  it('has no circle in the interface', () => {
    expect(Object.keys(sources).length).toBeGreaterThan(40);
    const circles = importCircles(importGraph(sources)).map((chain) => chain.join(' -> '));
    expect(circles).toEqual([]);
  });
});
