#!/usr/bin/env python3
"""Packs the stand-in extensions of this folder into .vsix files for `code-server --install-extension`.

Usage: pack_vsix.py OUT_DIR

Every sub-folder with a package.json is one extension; the agents' extensions (every one but
velk-vscode) also get the shared files of common/ beside their extension.js. Each package is
written as OUT_DIR/<publisher>.<name>-<version>.vsix and its path printed, one per line. The
archives are byte-for-byte the same for the same sources (fixed member order and times); a file
that is executable in the folder stays executable once installed.

Two members of a package.json shape its packages: "rigFiles" adds files from elsewhere under
tests/standins ({"member path": "path under tests/standins"}, "{version}" in a member path standing
for the package's version); "rigLaterVersions" packs the same sources again under each of those
versions, for a test to install later: their paths are not printed.
"""

import json
import os
import sys
import zipfile
from xml.sax.saxutils import escape, quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
FIXED_TIME = (2024, 1, 1, 0, 0, 0)

CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">\
<Default Extension=".json" ContentType="application/json"/>\
<Default Extension=".js" ContentType="application/javascript"/>\
<Default Extension=".vsixmanifest" ContentType="text/xml"/>\
</Types>
"""


def manifest(pkg):
    return f"""<?xml version="1.0" encoding="utf-8"?>
<PackageManifest Version="2.0.0" xmlns="http://schemas.microsoft.com/developer/vsx-schema/2011">
  <Metadata>
    <Identity Language="en-US" Id={quoteattr(pkg["name"])} Version={quoteattr(pkg["version"])} Publisher={quoteattr(pkg["publisher"])}/>
    <DisplayName>{escape(pkg.get("displayName", pkg["name"]))}</DisplayName>
    <Description xml:space="preserve">{escape(pkg.get("description", ""))}</Description>
    <Categories>Other</Categories>
    <Properties>
      <Property Id="Microsoft.VisualStudio.Code.Engine" Value={quoteattr(pkg["engines"]["vscode"])}/>
      <Property Id="Microsoft.VisualStudio.Code.ExtensionKind" Value={quoteattr(",".join(pkg.get("extensionKind", [])))}/>
    </Properties>
  </Metadata>
  <Installation>
    <InstallationTarget Id="Microsoft.VisualStudio.Code"/>
  </Installation>
  <Dependencies/>
  <Assets>
    <Asset Type="Microsoft.VisualStudio.Code.Manifest" Path="extension/package.json" Addressable="true"/>
  </Assets>
</PackageManifest>
"""


def add(archive, name, data, executable=False):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100755 if executable else 0o100644) << 16
    archive.writestr(info, data)


def files_of(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(root, name)
            yield os.path.relpath(full, folder), full


def pack_version(pkg, members, out_dir):
    members = dict(members)
    for rel, source in (pkg.get("rigFiles") or {}).items():
        members[rel.replace("{version}", pkg["version"])] = os.path.join(os.path.dirname(HERE), source)
    target = os.path.join(out_dir, f'{pkg["publisher"]}.{pkg["name"]}-{pkg["version"]}.vsix')
    tmp = target + ".tmp"
    with zipfile.ZipFile(tmp, "w") as archive:
        add(archive, "[Content_Types].xml", CONTENT_TYPES)
        add(archive, "extension.vsixmanifest", manifest(pkg))
        for rel in sorted(members):
            name = "extension/" + rel.replace(os.sep, "/")
            if rel == "package.json":
                add(archive, name, json.dumps(pkg, indent=2) + "\n")
                continue
            with open(members[rel], "rb") as f:
                add(archive, name, f.read(), os.access(members[rel], os.X_OK))
    os.replace(tmp, target)
    return target


def pack(folder, out_dir):
    """Packs one extension folder: the path of the package installed at the start."""
    with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
        pkg = json.load(f)
    members = dict(files_of(folder))
    if os.path.basename(folder) != "velk-vscode":
        members.update(files_of(os.path.join(HERE, "common")))
    for version in pkg.get("rigLaterVersions") or []:
        pack_version(dict(pkg, version=version), members, out_dir)
    return pack_version(pkg, members, out_dir)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name in sorted(os.listdir(HERE)):
        folder = os.path.join(HERE, name)
        if name != "common" and os.path.isfile(os.path.join(folder, "package.json")):
            print(pack(folder, out_dir))


if __name__ == "__main__":
    main()
