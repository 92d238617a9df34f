// The page is written as a static file at build time and renders only in the web view.
export const prerender = true;
export const ssr = false;
