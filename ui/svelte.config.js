import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

// The build's version is a hash of what it is built from, so building the same sources twice
// gives the same files (the program embeds them; several build folders may each build them).
function sourceVersion() {
  const hash = createHash('sha256');
  const add = (path) => {
    if (statSync(path).isDirectory()) {
      for (const name of readdirSync(path).sort()) add(join(path, name));
    } else {
      hash.update(relative(here, path)).update(readFileSync(path));
    }
  };
  for (const path of ['src', 'static', 'package-lock.json', 'svelte.config.js', 'vite.config.ts']) add(join(here, path));
  return hash.digest('hex').slice(0, 16);
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // The program embeds ui/build and serves it under its own origin; the page is one
    // prerendered file with the router's fallback to it.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, precompress: false, strict: true }),
    // Relative asset paths: the same build works under the program's scheme and the test server.
    paths: { relative: true },
    router: { type: 'pathname' },
    output: { bundleStrategy: 'split' },
    version: { name: sourceVersion() },
  },
};

export default config;
