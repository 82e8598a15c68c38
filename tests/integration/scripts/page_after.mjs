// Loads a page as a browser outside the program would, runs its scripts for the given time (or
// until the element of the given selector shows the given text, if they are given), then prints
// its document. Chromium's virtual-time dump never ends while the page holds a long poll.
// Usage: node page_after.mjs <url> <milliseconds> [selector text]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../web/package.json'));
const { JSDOM } = require('jsdom');

const [url, ms, selector, text] = process.argv.slice(2);
const dom = await JSDOM.fromURL(url, {
  runScripts: 'dangerously',
  pretendToBeVisual: true,
  beforeParse(window) {
    window.fetch = (input, init) => fetch(new URL(String(input), url), init);
  }
});
const print = () => {
  process.stdout.write(dom.serialize());
  process.exit(0);
};
setTimeout(print, Number(ms));
if (selector) {
  setInterval(() => {
    const element = dom.window.document.querySelector(selector);
    if (element && element.textContent.includes(text)) print();
  }, 100);
}
