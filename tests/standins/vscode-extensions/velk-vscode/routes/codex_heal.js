// The heal of parked Codex tabs: this stand-in reopens nothing and says so; a test steers other
// answers (healed or failed tabs, an error status) through POST /__rig/behave.
module.exports = () => ({
  'POST /codex/heal': () => ({ status: 200, body: { ok: true, healed: [], failed: [] } }),
});
