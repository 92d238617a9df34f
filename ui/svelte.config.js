import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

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
  },
};

export default config;
