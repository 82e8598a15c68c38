# After Kimi's uninstall: CLI-GONE or STILL-PRESENT for its command, then EXT-GONE or
# EXT-STILL-PRESENT for its editor extension.
export PATH=~/.local/bin:$PATH
( (command -v kimi || command -v kimi-cli) >/dev/null 2>&1 && echo STILL-PRESENT) || echo CLI-GONE
(code-server --list-extensions | grep -qi moonshot && echo EXT-STILL-PRESENT) || echo EXT-GONE
