// Answers JSON.stringify(window.__velkVscodeHost||null) as the page itself sees it. This script
// runs in the frame bus's own world, where the page's globals are out of sight; a script element
// runs in the page's world, and the editor's page allows scripts from blob: addresses. The page
// hands its answer back through an attribute of the document, which both worlds share.
new Promise((resolve) => {
  const mark = 'data-td-velk-host-' + Math.random().toString(36).slice(2);
  const root = document.documentElement;
  const code = '(function(){try{document.documentElement.setAttribute(' + JSON.stringify(mark) +
      ',JSON.stringify(window.__velkVscodeHost||null));}catch(e){}})();';
  const address = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
  const script = document.createElement('script');
  const done = () => {
    const value = root.getAttribute(mark);
    root.removeAttribute(mark);
    script.remove();
    URL.revokeObjectURL(address);
    resolve(value === null ? 'null' : value);
  };
  script.onload = done;
  script.onerror = done;
  script.src = address;
  (document.head || root).appendChild(script);
})
