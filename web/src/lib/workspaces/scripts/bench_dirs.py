# The folders a project workspace can be saved into: ~/project and each folder below it that is a
# project (page.json names owner and slug) or a git checkout.
import json
import os

root = os.path.expanduser("~/project")
rows = []
for folder in [root] + sorted(os.path.join(root, d) for d in (os.listdir(root) if os.path.isdir(root) else [])):
    if not os.path.isdir(folder):
        continue
    project = None
    try:
        with open(os.path.join(folder, "page.json")) as f:
            page = json.load(f)
        owner = page.get("org") or page.get("owner") or page.get("organization")
        if owner and page.get("slug"):
            project = f"{owner}/{page['slug']}"
    except Exception:
        project = None
    if folder == root or project or os.path.isdir(os.path.join(folder, ".git")):
        rows.append({"dir": folder, "project": project})
print("@@DIRS@@" + json.dumps(rows))
