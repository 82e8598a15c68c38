# The identifiers of the editor extensions code-server has installed, on one line separated by
# blanks; nothing when the list is missing or unreadable.
cat ~/.local/share/code-server/extensions/extensions.json 2>/dev/null |
  python3 -c "import json,sys; d=json.load(sys.stdin); print(' '.join(e['identifier']['id'] for e in d))" 2>/dev/null
