// Answers the editor page's address and, just after, leaves the page: unloading it makes the
// editor save its open editors.
(() => {
  const address = location.href;
  setTimeout(() => location.replace('about:blank'), 50);
  return address;
})()
