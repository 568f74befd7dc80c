#!/usr/bin/env python3
"""A realistic document tree for the public-site pages.

  bench/site_gen.py OUT_DIR [--projects N] [--entries E] [--seed S]

Writes OUT_DIR/docbase_en/<slug>/: a project brief with front matter
(summary, website, demos), E dated updates named YYYY-MM-DD-slug.md (some in
year folders) with versions in their titles, tags, categories, code fences,
tables, lists, links and a relative screenshot under img/, and one small
PNG per project; covers under OUT_DIR/cache/covers/.
"""
import argparse
import datetime
import json
import os
import random
import struct
import zlib

WORDS = ("build cache index render query parser plugin release memory thread socket config schema "
         "migration template theme search calendar export import webhook token session queue worker "
         "scheduler metrics logging tracing storage backup restore upload preview sitemap feed").split()
NAMES = ("atlas beacon cobalt delta ember falcon garnet harbor iris juniper kestrel lumen meridian nimbus "
         "orbit pylon quartz raven summit tundra umbra vector willow xenon yonder zephyr").split()
KINDS = ("cli", "sdk", "api", "ui", "server", "agent", "kit", "studio")
CATS = ("release", "fix", "feature", "security", "performance", "docs", "breaking")
CJK = ("性能优化", "修复", "新功能", "文档", "发布说明")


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


def sentence(rnd, n=12):
    s = " ".join(rnd.choice(WORDS) for _ in range(n))
    return s[0].upper() + s[1:] + "."


def body(rnd, version, with_image):
    parts = ["## Highlights", ""]
    for _ in range(rnd.randint(3, 6)):
        parts.append("- **%s** %s" % (rnd.choice(WORDS).title(), sentence(rnd, rnd.randint(6, 14))))
    parts += ["", sentence(rnd, 30) + " " + sentence(rnd, 20), ""]
    if with_image:
        parts += ["![Screenshot of %s](img/screenshot.png)" % version, ""]
    parts += ["## Upgrade", "", "```bash", "curl -fsSL https://example.com/install.sh | sh -s -- --version %s" % version,
              "tool migrate --from %s" % version, "```", ""]
    if rnd.random() < 0.6:
        parts += ["| Area | Change | Impact |", "|:-----|:------:|-------:|"]
        for _ in range(rnd.randint(2, 5)):
            parts.append("| %s | %s | %d%% |" % (rnd.choice(WORDS), rnd.choice(WORDS), rnd.randint(1, 60)))
        parts.append("")
    parts += ["## Fixes", ""]
    for i in range(rnd.randint(2, 8)):
        parts.append("%d. %s See [issue #%d](https://example.com/issues/%d)." % (i + 1, sentence(rnd, 10), 100 + i, 100 + i))
    parts += ["", sentence(rnd, 40), ""]
    if rnd.random() < 0.2:
        parts += ["本次更新包含%s与%s。" % (rnd.choice(CJK), rnd.choice(CJK)), ""]
    return "\n".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--projects", type=int, default=200)
    ap.add_argument("--entries", type=int, default=100)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    root = os.path.join(a.out, "docbase_en")
    os.makedirs(root, exist_ok=True)
    start = datetime.date(2023, 1, 1)
    for p in range(a.projects):
        name = NAMES[p % len(NAMES)]
        slug = "%s-%s%s" % (name, KINDS[(p // len(NAMES)) % len(KINDS)], "" if p < len(NAMES) * len(KINDS) else str(p))
        pdir = os.path.join(root, slug)
        title = "%s %s" % (name.title(), KINDS[(p // len(NAMES)) % len(KINDS)].upper())
        os.makedirs(pdir, exist_ok=True)
        with open(os.path.join(pdir, "project.md"), "w") as f:
            f.write("---\ntitle: %s\nsummary: %s\nwebsite: https://%s.example.com\ndemo: https://demo.%s.example.com\n---\n"
                    "# %s\n\n%s\n\n%s\n" % (title, sentence(rnd, 14), slug, slug, title, sentence(rnd, 40), sentence(rnd, 30)))
        png(os.path.join(pdir, "img", "screenshot.png"), 64, 40, (rnd.randint(0, 255), 120, 200))
        override = {"slug": slug}
        if p % 3 == 0:
            png(os.path.join(a.out, "cache", "covers", slug + ".png"), 96, 60, (40, rnd.randint(60, 200), 180))
            override["cover"] = "cache/covers/%s.png" % slug
        if p % 4 == 1:
            override.update(badge=rnd.choice(["Beta", "New", "LTS", "Stable"]),
                            badge_color=rnd.choice(["green", "orange", "purple", "blue"]),
                            badge_position=rnd.choice(["top-left", "top-right"]))
        if p % 7 == 2:
            override.update(announcement="Version %d.0 is coming next month." % (rnd.randint(2, 9)), announcement_enabled=True)
        os.makedirs(os.path.join(a.out, "cache", "projects"), exist_ok=True)
        with open(os.path.join(a.out, "cache", "projects", slug + ".json"), "w") as f:
            json.dump(override, f, indent=4)
        major, minor, patch = rnd.randint(0, 4), 0, 0
        day = start + datetime.timedelta(days=rnd.randint(0, 400))
        for e in range(a.entries):
            day += datetime.timedelta(days=rnd.randint(0, 6))
            if rnd.random() < 0.15:
                minor += 1
                patch = 0
            else:
                patch += 1
            version = "v%d.%d.%d" % (major, minor, patch)
            word = rnd.choice(WORDS)
            fname = "%s-%s-%d.md" % (day.isoformat(), word, e)
            sub = str(day.year) if e % 5 == 0 else ""
            folder = os.path.join(pdir, sub)
            os.makedirs(folder, exist_ok=True)
            cats = ", ".join(rnd.sample(CATS, rnd.randint(1, 3)))
            text = "---\ntitle: %s %s: %s\nsummary: %s\ntags: [%s, %s]\ncategories: [%s]\n---\n\n%s" % (
                title, version, word, sentence(rnd, 16), version, word, cats,
                body(rnd, version, with_image=not sub and rnd.random() < 0.3))
            with open(os.path.join(folder, fname), "w") as f:
                f.write(text)


if __name__ == "__main__":
    main()
