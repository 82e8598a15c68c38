# Lists the widget manifests in the user's checkout: ~/project/*/tessaren-widget.json and one
# folder deeper. Prints one JSON object {rows, files, duplicates, unreadable}.
import glob
import json
import os

home = os.path.expanduser("~/project")
rows, seen, unreadable = [], set(), []
files = duplicates = 0


def repo_of(folder):
    try:
        with open(os.path.join(folder, "page.json")) as f:
            page = json.load(f)
        owner = page.get("owner") or page.get("org") or ""
        slug = page.get("slug") or ""
        if owner and slug:
            return "%s/%s" % (owner, slug)
        if slug:
            return slug
    except Exception:
        pass
    return "local/" + os.path.basename(folder)


for pattern in ("*/tessaren-widget.json", "*/*/tessaren-widget.json"):
    for path in sorted(glob.glob(os.path.join(home, pattern))):
        files += 1
        folder = os.path.dirname(path)
        try:
            with open(path) as f:
                manifest = json.load(f)
        except Exception as e:
            if len(unreadable) < 10:
                unreadable.append("%s: %s" % (path, str(e)[:120]))
            continue
        repo = repo_of(folder)
        key = repo + "\n" + json.dumps(manifest, sort_keys=True)
        if key in seen:
            duplicates += 1
            continue
        seen.add(key)
        rows.append({"dir": folder, "repo": repo, "manifest": manifest})

print(json.dumps({"rows": rows, "files": files, "duplicates": duplicates, "unreadable": unreadable}))
