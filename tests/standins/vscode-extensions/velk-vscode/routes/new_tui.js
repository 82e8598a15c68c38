// POST /terminal/tui: a named terminal in the editor area from a description: `name`, and either
// `command` (typed once the shell is up) or the program itself (`shellPath`, `shellArgs`, `env`);
// `icon` and `color` as theme icon and colour ids ("velk:<agent>" icons show as the robot). Every
// description received lands in $TD_RIG_STATE/terminal-tui.jsonl.
const fs = require('fs');

module.exports = (h) => {
  h.state.extraVerbs.push('terminal.tui', 'terminal.tui.icon', 'terminal.tui.shell');
  return {
    'POST /terminal/tui': async (body) => {
      if (!body || typeof body.name !== 'string' || !body.name) {
        return { status: 400, body: { ok: false, error: 'name missing' } };
      }
      try {
        fs.appendFileSync(h.rigFile('terminal-tui.jsonl'), JSON.stringify(body) + '\n');
      } catch (_) {
        // A rig without a state folder still opens the terminal.
      }
      const vscode = h.vscode;
      const options = { name: body.name, location: { viewColumn: vscode.ViewColumn.Active } };
      if (typeof body.shellPath === 'string') {
        options.shellPath = body.shellPath;
        options.shellArgs = Array.isArray(body.shellArgs) ? body.shellArgs.map(String) : [];
      }
      if (body.env && typeof body.env === 'object') options.env = body.env;
      if (typeof body.icon === 'string') {
        options.iconPath = new vscode.ThemeIcon(body.icon.startsWith('velk:') ? 'robot' : body.icon);
      }
      if (typeof body.color === 'string') options.color = new vscode.ThemeColor(body.color);
      const terminal = vscode.window.createTerminal(options);
      if (typeof body.command === 'string' && !options.shellPath) terminal.sendText(body.command, true);
      terminal.show(false);
      const listed = await h.routes['GET /terminal/tui/list']();
      const mine = listed.body.terminals.filter((t) => t.name === body.name);
      const id = mine.length ? mine[mine.length - 1].id : null;
      return { status: 200, body: { ok: true, id } };
    },
  };
};
