# Which agents' settings carry the AI-thread hook: yes or no for Claude, then a line for each
# other agent that has it.
grep -q td-ai-threads-hook ~/.claude/settings.json 2>/dev/null && echo yes || echo no
grep -q td-ai-threads-hook ~/.codex/hooks.json 2>/dev/null && echo codex
(grep -q td-ai-threads-hook ~/.kimi/config.toml 2>/dev/null || grep -q td-ai-threads-hook ~/.kimi-code/config.toml 2>/dev/null) && echo kimi
grep -q td-ai-threads-hook ~/.gemini/config/hooks.json 2>/dev/null && echo antigravity
