// Stand-in for code-server's workbench script: only the shape the root helper's link patch
// anchors on, so the patch is exercised in the test workspace machine.
async function resolveExternalUri(e,t,p){const s=t.replace("{{port}}",String(p)).replace("{{host}}",window.location.host);e=Uri.parse(new URL(s,window.location.href).toString());return e}
