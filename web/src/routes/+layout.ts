// Client-side rendering only: the build writes page shells, the web view renders every route.
export const ssr = false;
export const prerender = false;
