# After Codex's uninstall: CLI-GONE or (its path and) STILL-PRESENT for its command, then EXT-GONE
# or EXT-STILL-PRESENT for its editor extension.
export PATH=~/.local/bin:$PATH
(command -v codex && echo STILL-PRESENT) || echo CLI-GONE
(code-server --list-extensions | grep -qi openai.chatgpt && echo EXT-STILL-PRESENT) || echo EXT-GONE
