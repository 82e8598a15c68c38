'use strict';
// Claude Code's open-by-id as a resume meets it, steered by the rig: POST /__rig/open-session
// {"mode"} with "bound" (the verb "claude.open-session" is offered, the conversation opens in a new
// tab and the answer says "bound": true), "unbound" (offered, a tab opens but the answer says
// "bound": false) or anything else (not offered: the extension of a build without it).

module.exports = (h) => {
  const opened = h.routes['POST /claude/open-session'];
  let mode = '';
  return {
    'POST /__rig/open-session': (body) => {
      mode = body && typeof body.mode === 'string' ? body.mode : '';
      const offered = mode === 'bound' || mode === 'unbound';
      const at = h.state.extraVerbs.indexOf('claude.open-session');
      if (offered && at < 0) h.state.extraVerbs.push('claude.open-session');
      if (!offered && at >= 0) h.state.extraVerbs.splice(at, 1);
      return { status: 200, body: { ok: true, mode } };
    },
    'POST /claude/open-session': async (body, req, res, params) => {
      const answer = await opened(body, req, res, params);
      if (answer && answer.status === 200 && (mode === 'bound' || mode === 'unbound')) {
        answer.body = Object.assign({}, answer.body, { bound: mode === 'bound' });
      }
      return answer;
    },
  };
};
