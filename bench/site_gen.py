#!/usr/bin/env python3
"""The document tree of the page benchmark and screenshots: gen_docs.py's
projects and entries, plus what the public pages show beside the text:
project covers, badges, announcements and demo links (project settings
files), and a screenshot that some updates embed by a relative link.

  bench/site_gen.py OUT_DIR [--projects N] [--entries E] [--seed S]
"""
import argparse
import json
import os
import random
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, w, h, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))

    def chunk(t, d):
        c = struct.pack(">I", len(d)) + t + d
        return c + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--projects", type=int, default=200)
    ap.add_argument("--entries", type=int, default=100)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    subprocess.run([sys.executable, os.path.join(HERE, "gen_docs.py"), a.out, str(a.projects), str(a.entries),
                    str(a.seed)], check=True)
    rnd = random.Random(a.seed)
    root = os.path.join(a.out, "docbase_en")
    settings = os.path.join(a.out, "cache", "projects")
    os.makedirs(settings, exist_ok=True)
    for p, slug in enumerate(sorted(os.listdir(root))):
        folder = os.path.join(root, slug)
        override = {"slug": slug, "demo": "https://demo.%s.example.com" % slug}
        if p % 3 == 0:
            png(os.path.join(a.out, "cache", "covers", slug + ".png"), 96, 60, (40, rnd.randint(60, 200), 180))
            override["cover"] = "cache/covers/%s.png" % slug
        if p % 4 == 1:
            override.update(badge=rnd.choice(["Beta", "New", "LTS", "Stable"]),
                            badge_color=rnd.choice(["green", "orange", "purple", "blue"]),
                            badge_position=rnd.choice(["top-left", "top-right"]))
        if p % 7 == 2:
            override.update(announcement="Version %d.0 is coming next month." % rnd.randint(2, 9),
                            announcement_enabled=True)
        with open(os.path.join(settings, slug + ".json"), "w") as f:
            json.dump(override, f, indent=4)
        png(os.path.join(folder, "img", "screenshot.png"), 64, 40, (rnd.randint(0, 255), 120, 200))
        for name in sorted(os.listdir(folder)):
            if name[:4].isdigit() and name.endswith(".md") and rnd.random() < 0.3:
                with open(os.path.join(folder, name), "a") as f:
                    f.write("\n![Screenshot](img/screenshot.png)\n")


if __name__ == "__main__":
    main()
