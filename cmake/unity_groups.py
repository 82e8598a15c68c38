#!/usr/bin/env python3
"""Puts each target's sources into unity batches in which no two files declare the same name.

A unity batch compiles its sources as one translation unit, so two files that each keep a helper of
the same name to themselves (an unnamed namespace, `static`, a namespace-scope constant, a type or
alias defined in the file, a macro) no longer compile together. This reads every source, collects
the names declared at namespace scope, and fills each batch first come first served, in the
target's own order, with files that share no name with the batch so far.

The reading is deliberately rough and errs towards more names: a name too many only splits a
batch, a name missed breaks the build (and then the file belongs in the list of cmake/BuildCost.cmake).

Usage: unity_groups.py BATCH_SIZE LIST OUT [INCLUDE_DIR...]
  LIST: lines "<target>\\t<source path>", in each target's source order.
  OUT:  lines "<target>\\t<source path>\\t<batch number>".
  INCLUDE_DIR: where the project's own headers are found, besides each file's folder.
"""

import os
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "char8_t",
    "char16_t", "char32_t", "class", "concept", "const", "consteval", "constexpr", "constinit",
    "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false",
    "final", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "nullptr", "operator", "override", "private", "protected",
    "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this",
    "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "wchar_t", "while",
}

TOKEN = re.compile(
    r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\()      # raw string opening
  | (?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")                   # string literal
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)                          # number (digit separators too)
  | (?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')                   # character literal
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?\*/)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<scope>::)
  | (?P<punct>[{}()\[\];=<>,:.&*~!?+\-/%^|\#])
  | (?P<newline>\n)
  | (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<other>.)
    """,
    re.VERBOSE | re.DOTALL,
)


def tokens(text):
    """The file's tokens without comments, literals and preprocessor lines; a `#define`
    yields ("define", name)."""
    pos = 0
    line_start = True
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind == "raw":
            end = text.find(")" + m.group("delim") + '"', m.end())
            pos = len(text) if end < 0 else end + len(m.group("delim")) + 2
            yield ("lit", "")
            line_start = False
            continue
        pos = m.end()
        if kind in ("space", "line_comment", "block_comment"):
            continue
        if kind == "newline":
            line_start = True
            continue
        if kind == "punct" and m.group() == "#" and line_start:
            # A directive runs to the end of its line, continuations included.
            end = pos
            while True:
                nl = text.find("\n", end)
                if nl < 0:
                    end = len(text)
                    break
                if text[nl - 1] == "\\":
                    end = nl + 1
                    continue
                end = nl
                break
            directive = text[pos:end]
            d = re.match(r"\s*define\s+([A-Za-z_]\w*)", directive)
            if d:
                yield ("define", d.group(1))
            inc = re.match(r'\s*include\s*"([^"]+)"', directive)
            if inc:
                yield ("include", inc.group(1))
            pos = end
            continue
        line_start = False
        if kind in ("str", "chr", "num"):
            yield ("lit", "")
        else:
            yield (kind, m.group())


def declared_names(toks):
    """Names a file declares at namespace scope (inside namespaces only, not in a body)."""
    names = {}
    stack = []  # one entry per open brace: True when it opens a namespace or extern "C"
    namespaces = []  # the names of the open namespaces
    CURRENT_NAMESPACE[0] = ""
    statement = []  # the tokens of the namespace-scope statement so far
    paren = 0
    for k in range(len(toks) - 1):
        if toks[k][0] == "ident" and toks[k + 1][1] == "::" and (k == 0 or toks[k - 1][1] != "::"):
            names.setdefault(toks[k][1], "qualifier")
    i = 0
    while i < len(toks):
        kind, value = toks[i]
        i += 1
        if kind == "define":
            add(names, value)
            continue
        if kind == "include":
            continue
        at_namespace_scope = all(stack)
        if value == "{":
            opens_namespace = at_namespace_scope and paren == 0 and (
                any(v == "namespace" for _, v in statement[:2])
                or (len(statement) == 2 and statement[0][1] == "extern"))
            if at_namespace_scope and paren == 0 and not opens_namespace:
                collect(statement + [(kind, value)], names)
            stack.append(opens_namespace)
            if opens_namespace:
                words = [v for _, v in statement]
                named = words[words.index("namespace") + 1:] if "namespace" in words else []
                named = "".join(w for w in named if w != "inline")
                # A namespace opened here is a name too: "x::" in a neighbour's using-declaration
                # may find it before the one meant.
                outer = list(namespaces)
                for part in [p for p in named.split("::") if p]:
                    outer.append(part)
                    names[part] = ("namespace of", "::".join(outer))
                namespaces.append(named or "(unnamed)")
                CURRENT_NAMESPACE[0] = "::".join(namespaces)
                statement = []
            continue
        if value == "}":
            if stack and paren > 0 and all(stack[:-1]):
                stack.pop()  # a brace inside a declaration's parentheses (a default argument)
                continue
            if stack:
                closed_namespace = stack.pop()
                if closed_namespace and namespaces:
                    namespaces.pop()
                    CURRENT_NAMESPACE[0] = "::".join(namespaces)
                if all(stack) and not closed_namespace:
                    # The end of a body at namespace scope: a function's ends its statement,
                    # a class's or an initialiser's goes on to its declarators or semicolon.
                    statement = [("ident", "}")] if statement_needs_semicolon(statement) else []
            continue
        if not at_namespace_scope:
            continue
        if value == "(":
            paren += 1
        elif value == ")":
            paren = max(0, paren - 1)
        if value == ";" and paren == 0:
            collect(statement + [(kind, value)], names)
            statement = []
            continue
        statement.append((kind, value))
    return names


def statement_needs_semicolon(statement):
    """Whether the body just closed belongs to a class, enum or initialiser (whose statement
    goes on to a semicolon) rather than to a function."""
    words = [v for _, v in statement]
    if any(w in ("class", "struct", "union", "enum") for w in words) and "(" not in words:
        return True
    return "=" in words and "(" not in words[: words.index("=")]


def collect(statement, names):
    words = [v for _, v in statement]
    # An attribute ([[maybe_unused]]) ahead of a declaration names nothing; the declarator follows.
    while len(words) > 1 and words[0] == "[" and words[1] == "[":
        close = next((k for k in range(2, len(words) - 1) if words[k] == "]" and words[k + 1] == "]"), None)
        if close is None:
            return
        words = words[close + 2:]
    if not words or words[0] in ("}", "namespace", "static_assert", "friend"):
        # "}" marks the rest of a class or initialiser already read; a namespace alias may
        # repeat; the rest declare nothing of their own.
        if words and words[0] == "}":
            for k, w in enumerate(words[1:-1], 1):
                if is_name(w) and words[k + 1] in (",", ";", "=", "[", "{"):
                    add(names, w)
        return
    if words[0] == "using":
        # An alias may be declared again in the same namespace if it names the same type.
        if len(words) > 2 and is_name(words[1]) and words[2] == "=":
            names[words[1]] = ("alias", CURRENT_NAMESPACE[0], " ".join(words[3:]))
        elif len(words) > 3 and words[1] != "namespace" and is_name(words[-2]) and words[-3] == "::":
            # A using-declaration may repeat too; it clashes with a name declared here. The
            # namespace it starts from must not be one a neighbour opens under the same name.
            names[words[-2]] = " ".join(words)
        return
    if words[0] == "template":
        # Skip the parameter list.
        depth = 0
        for k, w in enumerate(words):
            if w == "<":
                depth += 1
            elif w == ">":
                depth -= 1
                if depth == 0:
                    words = words[k + 1:]
                    break
        else:
            return
    for k, w in enumerate(words):
        if w in ("class", "struct", "union", "enum"):
            rest = words[k + 1:]
            if rest and rest[0] in ("class", "struct"):
                rest = rest[1:]
            if rest and is_name(rest[0]) and (len(rest) == 1 or rest[1] not in ("::",)):
                add(names, rest[0])
            return
    # The declarator's name: the last plain name before the first "(", "=", "{", "[" or ";" at
    # the outermost level, unless it is qualified (a member or a name declared elsewhere).
    depth = 0
    for k, w in enumerate(words):
        if w == "<":
            depth += 1
        elif w == ">":
            depth = max(0, depth - 1)
        elif depth == 0 and w in ("(", "=", "{", "[", ";", ":"):
            if k > 0 and is_name(words[k - 1]):
                name = words[k - 1]
                qualified = k > 1 and words[k - 2] == "::"
                macro = w == "(" and name.upper() == name and any(c.isalpha() for c in name)
                if not qualified and not macro:
                    add(names, name)
            break
    # Further declarators of the same statement: ", name =" / ", name;".
    for k in range(1, len(words) - 1):
        if words[k - 1] == "," and is_name(words[k]) and words[k + 1] in ("=", ";", "{", "["):
            add(names, words[k])


CURRENT_NAMESPACE = [""]


def add(names, name):
    """A name declared outright: it remembers its namespace, which a using-declaration of the
    same name in another file may be naming."""
    names[name] = ("namespace", CURRENT_NAMESPACE[0])


def nested_namespace(sig):
    """A namespace opened two levels or more below the top (td::ai::test): code of the enclosing
    namespace that writes "test::" finds it before the one it means."""
    return isinstance(sig, tuple) and sig[0] == "namespace of" and sig[1].count("::") >= 2


def compatible(own, other, other_from_header=False):
    """Whether a name this file declares (own) may meet the same name of a neighbour: repeated
    aliases and using-declarations of the same thing, the same namespace, and a namespace used
    as a qualifier are fine, unless a neighbour opens a nested namespace of that name."""
    if own == "qualifier" or other == "qualifier":
        return not nested_namespace(other if own == "qualifier" else own)
    if own is None or other is None:
        return False
    if own == other:
        return True
    if other_from_header and isinstance(own, tuple) and isinstance(other, tuple) and {own[0], other[0]} == {
            "namespace of", "namespace"}:
        # A namespace and a declaration of the same name clash only in the same scope: a
        # function td::x::y::x is no trouble for a file that opens td::x.
        opened, declared = (own, other) if own[0] == "namespace of" else (other, own)
        return opened[1].rpartition("::")[0] != declared[1]
    if is_alias(own) and is_alias(other):
        return own[2] == other[2]  # the same type under the same name, wherever declared
    if other_from_header and isinstance(other, tuple) and isinstance(own, str) and own.startswith("using "):
        # A using-declaration of the header's own name (a declaration or an alias) names the
        # same thing.
        qualifier = own[len("using "):].rsplit("::", 1)[0].replace(" ", "").lstrip(":")
        return other[1] == qualifier or other[1].endswith("::" + qualifier)
    return False


def is_alias(sig):
    return isinstance(sig, tuple) and sig[0] == "alias"


def clash(a, b):
    """Whether two files' own names cannot share a translation unit."""
    return any(not compatible(a[n], b[n]) for n in a.keys() & b.keys())


def is_name(word):
    return bool(re.fullmatch(r"[A-Za-z_]\w*", word)) and word not in KEYWORDS and word != "}"


class Reader:
    """Names each source declares itself, and the names its project headers declare."""

    def __init__(self, include_dirs):
        self.include_dirs = include_dirs
        self.headers = {}  # path -> (names, includes)

    def read(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        toks = list(tokens(text))
        includes = []
        for kind, value in toks:
            if kind == "include":
                found = self.resolve(os.path.dirname(path), value)
                if found:
                    includes.append(found)
        return declared_names(toks), includes

    def resolve(self, here, name):
        for folder in [here] + self.include_dirs:
            candidate = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(candidate):
                return candidate
        return None

    def header_names(self, includes):
        names, seen, todo = {}, set(), list(includes)
        while todo:
            header = todo.pop()
            if header in seen:
                continue
            seen.add(header)
            if header not in self.headers:
                self.headers[header] = self.read(header)
            own, more = self.headers[header]
            for name, sig in own.items():
                names.setdefault(name, set()).add(sig)
            todo.extend(more)
        return names

    def source(self, path):
        """(names only this file declares, names its headers declare). A name the file defines
        for one of its headers is the header's; its own aliases and using-declarations stay its
        own, since they may name something else than a header's name does."""
        own, includes = self.read(path)
        from_headers = self.header_names(includes)
        local = {}
        for n, sig in own.items():
            if sig == "qualifier" and any(nested_namespace(h) for h in from_headers.get(n, ())):
                continue  # its headers already show it the nested namespace of that name
            if isinstance(sig, tuple) and sig[0] == "namespace":
                # Declared outright: the definition of a header's declaration, or the file's own.
                if sig in from_headers.get(n, ()):
                    continue
                sig = None
            local[n] = sig
        return local, from_headers


def fits(batch, local, from_headers):
    """Two files clash over a name when both declare it themselves (unless as the same alias or
    using-declaration), or when one declares it itself and the other sees it in a header."""
    batch_local, batch_headers = batch["local"], batch["headers"]
    if clash(batch_local, local):
        return False

    def meets(own, headers):
        return any(not all(compatible(own[n], h, True) for h in headers[n])
                   for n in own.keys() & headers.keys())

    return not meets(local, batch_headers) and not meets(batch_local, from_headers)


def main():
    batch_size = int(sys.argv[1])
    reader = Reader(sys.argv[4:])
    by_target = {}
    with open(sys.argv[2], encoding="utf-8") as listing:
        for line in listing:
            target, source = line.rstrip("\n").split("\t")
            by_target.setdefault(target, []).append(source)
    out = []
    for target, sources in by_target.items():
        batches = []
        for source in sources:
            try:
                local, from_headers = reader.source(source)
            except OSError:
                continue
            for number, batch in enumerate(batches):
                if batch["count"] < batch_size and fits(batch, local, from_headers):
                    break
            else:
                number = len(batches)
                batches.append({"local": {}, "headers": {}, "count": 0})
                batch = batches[-1]
            batch["local"].update(local)
            for name, sigs in from_headers.items():
                batch["headers"].setdefault(name, set()).update(sigs)
            batch["count"] += 1
            out.append(f"{target}\t{source}\t{number}\n")
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.writelines(out)


if __name__ == "__main__":
    main()
