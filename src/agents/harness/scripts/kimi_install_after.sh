# After Kimi's installer: its program on PATH, the global region, and "installed" when it runs.
mkdir -p "$HOME/.local/bin"
ln -sfn "$HOME/.kimi-code/bin/kimi" "$HOME/.local/bin/kimi" 2>/dev/null
mkdir -p "$HOME/.kimi-code" && printf global > "$HOME/.kimi-code/region"
command -v kimi >/dev/null && echo installed
