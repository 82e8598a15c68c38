// The shape of code-server's workbench script that the root helper's link patch anchors on: a
// fixture for the helper's patch tests (the real image carries the published file).
async function resolveExternalUri(e,t,p){const s=t.replace("{{port}}",String(p)).replace("{{host}}",window.location.host);e=Uri.parse(new URL(s,window.location.href).toString());return e}
