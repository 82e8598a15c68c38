// Unloads the editor's page a moment after answering, so the editor saves its open editors and
// AI tabs before the session or the program ends. Answers the page's address.
(() => {
  const address = location.href;
  setTimeout(() => location.replace('about:blank'), 50);
  return address;
})()
