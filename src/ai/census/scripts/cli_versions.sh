# The agents' command-line versions, one NAME=<first line of --version> each (empty when missing).
export PATH=~/.local/bin:$PATH
echo CLAUDE=$(claude --version 2>/dev/null | head -1)
echo CODEX=$(codex --version 2>/dev/null | head -1)
echo KIMI=$( (kimi --version 2>/dev/null || kimi-cli --version 2>/dev/null) | head -1)
