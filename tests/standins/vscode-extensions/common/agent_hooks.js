'use strict';
// The agents' lifecycle hooks as the real agents run them: at a moment of a conversation (a session
// starts, a prompt is submitted, a question waits, it was answered, the turn stops) the hook
// commands that the agent's configuration names for that event run through bash, one after the
// other, each with the hook input (JSON) on standard input. Whatever a hook does, the agent goes on.
// Each run is appended to $TD_RIG_STATE/<agent>-hooks.jsonl as {event, command, exit}.

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const HOOK_LIMIT_MS = 15000;

// The events each agent fires at each moment.
const EVENTS = {
  claude: { start: ['SessionStart'], submit: ['UserPromptSubmit'], stop: ['Stop'], question: ['PreToolUse'], answered: ['PostToolUse'] },
  codex: { start: ['SessionStart'], submit: ['UserPromptSubmit'], stop: ['Stop'] },
  kimi: { start: ['SessionStart'], submit: ['UserPromptSubmit'], stop: ['Stop'] },
  antigravity: { submit: ['PreInvocation'], stop: ['PostInvocation', 'Stop'] },
};

function readJson(file) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (_) {
    return {};
  }
}

// Claude's and Codex's shape: {"hooks": {"<event>": [{"matcher"?, "hooks": [{"type": "command", "command"}]}]}};
// a matcher applies to tool events only.
function groupedCommands(doc, event, tool) {
  const groups = doc.hooks && Array.isArray(doc.hooks[event]) ? doc.hooks[event] : [];
  const commands = [];
  for (const group of groups) {
    if (!group || typeof group !== 'object') continue;
    if (tool && typeof group.matcher === 'string' && group.matcher && group.matcher !== '*') {
      let matches = false;
      try {
        matches = new RegExp(`^(?:${group.matcher})$`).test(tool);
      } catch (_) {
        matches = false;
      }
      if (!matches) continue;
    }
    for (const hook of Array.isArray(group.hooks) ? group.hooks : []) {
      if (hook && hook.type === 'command' && typeof hook.command === 'string') commands.push(hook.command);
    }
  }
  return commands;
}

// Kimi's config.toml: [[hooks]] tables with `event = "..."` and `command = "..."`.
function kimiCommands(file, event) {
  let text = '';
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (_) {
    return [];
  }
  const commands = [];
  let block = null;
  const close = () => {
    if (block && block.event === event && typeof block.command === 'string') commands.push(block.command);
  };
  for (const line of text.split('\n')) {
    const stripped = line.trim();
    if (stripped.startsWith('[')) {
      close();
      block = stripped === '[[hooks]]' ? {} : null;
      continue;
    }
    const m = block && /^(event|command)\s*=\s*("(?:[^"\\]|\\.)*")\s*$/.exec(stripped);
    if (m) {
      try {
        block[m[1]] = JSON.parse(m[2]);
      } catch (_) {
        // not a plain basic string: not a command this stand-in understands
      }
    }
  }
  close();
  return commands;
}

// Antigravity's named hook sets: {"<name>": {"enabled", "<event>": [{"type": "command", "command"}]}}.
function antigravityCommands(doc, event) {
  const commands = [];
  for (const set of Object.values(doc)) {
    if (!set || typeof set !== 'object' || set.enabled === false || !Array.isArray(set[event])) continue;
    for (const hook of set[event]) {
      if (hook && hook.type === 'command' && typeof hook.command === 'string') commands.push(hook.command);
    }
  }
  return commands;
}

function commandsFor(agent, event, tool) {
  const home = os.homedir();
  if (agent === 'claude') return groupedCommands(readJson(path.join(home, '.claude', 'settings.json')), event, tool);
  if (agent === 'codex') return groupedCommands(readJson(path.join(home, '.codex', 'hooks.json')), event, tool);
  if (agent === 'kimi') {
    const kimiHome = process.env.KIMI_CODE_HOME || path.join(home, '.kimi-code');
    return kimiCommands(path.join(kimiHome, 'config.toml'), event);
  }
  if (agent === 'antigravity') return antigravityCommands(readJson(path.join(home, '.gemini', 'config', 'hooks.json')), event);
  return [];
}

function runOne(command, input) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn('bash', ['-c', command], { cwd: os.homedir(), stdio: ['pipe', 'ignore', 'ignore'] });
    } catch (_) {
      resolve(null);
      return;
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), HOOK_LIMIT_MS);
    child.on('error', () => {
      clearTimeout(timer);
      resolve(null);
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.stdin.on('error', () => {}); // a hook that reads nothing closes its input early
    child.stdin.end(input);
  });
}

// One runner per agent: its hooks run in the order the moments happened, as an agent awaits each.
function hookRunner(agent) {
  const stateDir = process.env.TD_RIG_STATE || '';
  const record = stateDir ? path.join(stateDir, `${agent}-hooks.jsonl`) : '';
  let chain = Promise.resolve();
  // moment: start | submit | stop | question | answered; details: extra members of the hook input
  // (session_id at least; tool_name for the question moments).
  return function fire(moment, details) {
    const events = (EVENTS[agent] || {})[moment] || [];
    for (const event of events) {
      const input = JSON.stringify(Object.assign({ hook_event_name: event, cwd: os.homedir() }, details));
      chain = chain.then(async () => {
        for (const command of commandsFor(agent, event, details && details.tool_name)) {
          const exit = await runOne(command, input);
          if (record) {
            try {
              fs.appendFileSync(record, JSON.stringify({ event, command, exit, ts: Date.now() }) + '\n');
            } catch (_) {
              // a missing state folder only loses the record
            }
          }
        }
      });
    }
    return chain;
  };
}

module.exports = { hookRunner, commandsFor };
