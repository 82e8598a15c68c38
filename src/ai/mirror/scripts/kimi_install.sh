# Installs the Kimi CLI with the first of uv, pipx and pip the workspace has, then Kimi's editor
# extension through the editor's command, which the arguments are.
( if command -v uv >/dev/null 2>&1; then uv tool install kimi-cli
  elif command -v pipx >/dev/null 2>&1; then pipx install kimi-cli
  else pip install --user --break-system-packages kimi-cli; fi ) && "$@" --install-extension moonshot-ai.kimi-code
