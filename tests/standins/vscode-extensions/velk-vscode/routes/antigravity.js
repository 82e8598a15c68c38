'use strict';
// Antigravity through the editor extension: whether its agent panel is open in the editor
// (POST /ai/panel {"type": "antigravity"} -> "panel": "live" | "closed"), a new conversation in an
// editor tab or in the side bar (POST /ai/new {"type": "antigravity", "surface": "tab" | "sidebar"};
// "start": false with "tab" shows the side bar's conversation as a tab instead of starting one),
// and which agents' extensions are installed (GET /ai/providers).

const AGENTS = {
  claude: 'anthropic.claude-code', codex: 'openai.chatgpt', kimi: 'moonshot-ai.kimi-code',
  antigravity: 'google.google-antigravity',
};

module.exports = (h) => {
  h.state.extraVerbs.push('ai-panel', 'ai-new', 'ai-providers');

  async function antigravity() {
    const api = await h.agentApi(AGENTS.antigravity);
    return api && typeof api.aiPanel === 'function' ? api : null;
  }

  return {
    'POST /ai/panel': async (body) => {
      const type = body && body.type;
      if (type !== 'antigravity') return { status: 400, body: { ok: false, error: `no panel query for type ${type}` } };
      const api = await antigravity();
      if (!api) return { status: 404, body: { ok: false, error: 'Antigravity is not installed' } };
      return { status: 200, body: { ok: true, type, panel: api.aiPanel() } };
    },

    'POST /ai/new': async (body) => {
      const b = body || {};
      if (b.type !== 'antigravity') return { status: 400, body: { ok: false, error: `no new conversation for type ${b.type}` } };
      if (b.surface !== 'tab' && b.surface !== 'sidebar') {
        return { status: 400, body: { ok: false, error: 'surface must be tab or sidebar' } };
      }
      const api = await antigravity();
      if (!api) return { status: 404, body: { ok: false, error: 'Antigravity is not installed' } };
      try {
        const opened = await api.aiNew(b.surface, b.start !== false);
        return { status: 200, body: Object.assign({ ok: true, type: b.type, surface: b.surface }, opened) };
      } catch (e) {
        return { status: 500, body: { ok: false, error: String((e && e.message) || e) } };
      }
    },

    'GET /ai/providers': () => ({
      status: 200,
      body: {
        ok: true,
        providers: Object.entries(AGENTS).map(([id, extension]) => ({
          id, extension, installed: !!h.vscode.extensions.getExtension(extension),
        })),
      },
    }),
  };
};
