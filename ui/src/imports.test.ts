// The interface's modules import each other in one direction only: a circle (even of type-only
// imports) means two features each need the other, and one of them should hold a shared module.
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const srcDir = dirname(fileURLToPath(import.meta.url));
const libDir = join(srcDir, 'lib');
const specifier = /(?:from\s+|import\(\s*|import\s+)['"]([^'"]+)['"]/g;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|svelte)$/.test(entry.name) ? [path] : [];
  });
}

/** Each module's imports of other modules of the interface, as file paths. */
function importGraph(files: Map<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [file, text] of files) {
    const deps: string[] = [];
    for (const [, spec] of text.matchAll(specifier)) {
      let base: string;
      if (spec.startsWith('$lib/')) base = join(libDir, spec.slice(5));
      else if (spec.startsWith('.')) base = normalize(join(dirname(file), spec));
      else continue;
      const found = [base, `${base}.ts`, `${base}.svelte`].find((candidate) => files.has(candidate));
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
    const a = join(libDir, 'a.ts');
    const b = join(libDir, 'b', 'b.ts');
    const files = new Map([
      [a, "import { b } from '$lib/b/b';"],
      [b, "import type { A } from '../a';"],
    ]);
    expect(importCircles(importGraph(files))).toEqual([[a, b, a]]);
  });

  it('has no circle in the interface', () => {
    const files = new Map(sourceFiles(srcDir).map((file) => [file, readFileSync(file, 'utf8')]));
    const circles = importCircles(importGraph(files)).map((chain) =>
      chain.map((file) => relative(srcDir, file)).join(' -> '),
    );
    expect(circles).toEqual([]);
  });
});
