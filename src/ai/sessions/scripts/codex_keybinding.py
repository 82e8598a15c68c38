# Makes the editor's user keybindings map ctrl+alt+shift+f7 to Codex's new-panel command, never
# taking the chord from a command the user gave it to. The file is read as the editor reads it
# (comments anywhere, trailing commas); a file that still does not parse is kept beside it as
# ".bak" and a fresh list takes its place, so the chord works and nothing the user wrote is lost.
import json
import os
import tempfile

WANTED_KEY = "ctrl+alt+shift+f7"
WANTED_COMMAND = "chatgpt.newCodexPanel"
path = os.path.join(os.path.expanduser("~"), ".local", "share", "code-server", "User", "keybindings.json")


def string_end(text, i):
    """The index just after the string literal that starts at text[i]."""
    j = i + 1
    while j < len(text) and text[j] != '"':
        j += 2 if text[j] == "\\" else 1
    return j + 1


def outside_strings(text, step):
    """The text with string literals kept whole and `step` run everywhere else: step(text, i, out)
    appends what it keeps of text[i:] to out and answers where to go on."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text[i] == '"':
            j = string_end(text, i)
            out.append(text[i:j])
            i = j
        else:
            i = step(text, i, out)
    return "".join(out)


def comment_step(text, i, out):
    n = len(text)
    if text.startswith("//", i):
        j = text.find("\n", i)
        return n if j < 0 else j
    if text.startswith("/*", i):
        j = text.find("*/", i + 2)
        out.append(" ")
        return n if j < 0 else j + 2
    out.append(text[i])
    return i + 1


def trailing_comma_step(text, i, out):
    n = len(text)
    if text[i] == ",":
        j = i + 1
        while j < n and text[j] in " \t\r\n":
            j += 1
        if j < n and text[j] in "]}":
            return i + 1
    out.append(text[i])
    return i + 1


def without_comments(text):
    return outside_strings(text, comment_step)


def without_trailing_commas(text):
    return outside_strings(text, trailing_comma_step)


def chord(key):
    names = [n for n in str(key).lower().split("+") if n]
    if not names:
        return ""
    return "+".join(sorted(names[:-1]) + [names[-1]])


def main():
    os.makedirs(os.path.dirname(path), exist_ok=True)
    bindings = []
    if os.path.exists(path):
        try:
            with open(path, encoding="utf-8") as handle:
                text = handle.read()
            # More than whole "//" lines: a file the editor accepts (an inline comment, a trailing
            # comma) would otherwise be moved aside and switch off every binding the user made.
            cleaned = without_trailing_commas(without_comments(text))
            value = json.loads(cleaned) if cleaned.strip() else []
            bindings = value if isinstance(value, list) else []
        except (OSError, ValueError):
            os.replace(path, path + ".bak")
            bindings = []
    wanted = chord(WANTED_KEY)
    clashes = [b for b in bindings if isinstance(b, dict) and chord(b.get("key", "")) == wanted
               and b.get("command") != WANTED_COMMAND]
    if clashes:
        print("codex-kb-clash:" + json.dumps(clashes))
        return
    kept = [b for b in bindings if isinstance(b, dict) and b.get("command") != WANTED_COMMAND]
    kept.append({"key": WANTED_KEY, "command": WANTED_COMMAND})
    handle = tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=os.path.dirname(path),
                                         prefix=".keybindings-", suffix=".tmp", delete=False)
    try:
        with handle:
            json.dump(kept, handle, indent=2)
        os.replace(handle.name, path)
    except OSError:
        os.unlink(handle.name)
        raise
    print("codex-kb-seeded")


main()
