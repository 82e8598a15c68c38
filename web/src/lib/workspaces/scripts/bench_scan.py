# Lists the project workspaces (benches) the checkout ships: tessaren/workspace.json and
# tessaren/workspaces/*.json in ~/project and in each project folder directly below it.
import glob
import json
import os

root = os.path.expanduser("~/project")


def project_of(folder):
    try:
        with open(os.path.join(folder, "page.json")) as f:
            page = json.load(f)
    except Exception:
        return None, None
    if not isinstance(page, dict):
        return None, None
    owner = page.get("org") or page.get("owner") or page.get("organization")
    slug = page.get("slug")
    project = f"{owner}/{slug}" if owner and slug else None
    return project, slug if isinstance(slug, str) else None


seen = set()
out = []
for pattern in ("tessaren/workspace.json", "tessaren/workspaces/*.json", "*/tessaren/workspace.json", "*/tessaren/workspaces/*.json"):
    for path in sorted(glob.glob(os.path.join(root, pattern))):
        real = os.path.realpath(path)
        # A link out of the checkout is not the checkout's file.
        if real in seen or not real.startswith(os.path.realpath(root) + os.sep):
            continue
        seen.add(real)
        folder = os.path.dirname(os.path.dirname(path))
        if os.path.basename(folder) == "tessaren":
            folder = os.path.dirname(folder)
        project, slug = project_of(folder)
        row = {"path": os.path.relpath(path, root), "dir": folder, "project": project, "slug": slug}
        try:
            with open(path) as f:
                row["workspace"] = json.load(f)
            if not project and isinstance(row["workspace"], dict) and isinstance(row["workspace"].get("project"), str):
                row["project"] = row["workspace"]["project"]
        except Exception as e:
            row["error"] = f"not valid JSON: {e}"
        out.append(row)
print("@@BENCHES@@" + json.dumps(out))
