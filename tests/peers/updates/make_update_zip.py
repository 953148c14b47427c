#!/usr/bin/python3
"""Makes an update archive with Python's zipfile, as a publisher's tools might, including entries that no
updater may extract.

Usage: make_update_zip.py ARCHIVE LAYOUT.json
LAYOUT is a list of entries:
  ["file", name, text, mode]   a regular file (mode as a number, e.g. 493 for 0o755)
  ["dir", name]                a folder; the name ends in '/'
  ["link", name, target]       a symbolic link
Names are stored exactly as given ("../x" and "/abs" included).
"""
import json
import sys
import zipfile


def main():
    archive, layout = sys.argv[1], sys.argv[2]
    with open(layout, encoding="utf-8") as f:
        entries = json.load(f)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            kind, name = entry[0], entry[1]
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.create_system = 3  # Unix: the mode lies in the high half of the external attributes
            if kind == "file":
                info.external_attr = (0o100000 | entry[3]) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, entry[2])
            elif kind == "dir":
                info.external_attr = (0o040755 << 16) | 0x10
                z.writestr(info, b"")
            elif kind == "link":
                info.external_attr = 0o120777 << 16
                z.writestr(info, entry[2])
            else:
                raise SystemExit("unknown entry kind " + kind)


if __name__ == "__main__":
    main()
