#!/usr/bin/env python3
"""Writes a realistic document tree: P project folders, each with a brief and
E dated update entries of 1-8 KB Markdown (front matter, versions in titles,
code fences, tables, lists, a few CJK words and pairs of them), a few entries
that hold rare punctuation, and the query lists the search benchmark reads
(hits.txt, misses.txt, projects.txt, and punct.txt, phrases.txt, cjk.txt,
words.txt) beside the tree.

    gen_docs.py OUT_DIR PROJECTS ENTRIES_PER_PROJECT [SEED]
"""
import itertools
import os
import random
import sys

WORDS = """account adapter agent alert analytics anchor api archive array audit auth backend backup badge balance
banner batch beacon binary bitmap blob branch broker browser buffer bundle cache callback canvas capture catalog
certificate channel checksum chunk cipher client cluster codec column commit compiler config connector console
container context cookie counter cron cursor daemon dashboard dataset deadline debugger decoder delta deploy
descriptor device diff digest directory dispatch docker domain download driver editor emitter encoder endpoint
engine entity envelope event exporter extension feature fetch filter firewall flag format fragment frame gateway
generator glyph graph handler hash header heap hook host icon importer index inline input installer instance
interface iterator job journal kernel key label latency layout ledger lexer library limiter linker listener loader
locale lock logger lookup mailer manifest mapper marker matrix memory merge message metric middleware migration
mirror module monitor mount mutex namespace network node notifier object observer offset operator optimizer
option package packet page palette panel parser patch payload pipeline pixel planner plugin pointer policy pool
port preview printer process profile prompt protocol proxy publisher query queue quota reader receiver record
redirect reducer region registry release renderer replica report request resolver resource response router
runtime sandbox scanner schema scheduler scope script search secret selector sensor sequence server service
session shader shard signal sitemap snapshot socket solver source spinner stack storage stream string style
subscriber switch symbol sync table tag task template tenant terminal thread throttle ticket timer token toolbar
tracker transaction transport tree trigger tunnel upload upstream user validator variable vector version viewer
volume watcher webhook widget window worker workflow wrapper""".split()
VERBS = "added fixed improved removed renamed deprecated optimized rewrote documented refactored secured".split()
CJK = ["更新", "修复", "性能", "发布", "缓存", "接口", "文档", "安全", "日志", "配置"]
LANGS = ["go", "python", "js", "sh", "sql", "rust", "yaml"]
# What came later draws from its own generator, so the rest of the tree
# stays as it was.
EXTRA = random.Random(7)


# Identifiers and rarer terms beside the common words.
_SYL = "ka lo mi nu pe ra si tu ve zo bri cla dro fen gra hul jin kor lum mar".split()
WORDS += sorted({a + b + c for a in _SYL for b in _SYL for c in _SYL[:8]} - set(WORDS))[:3000]

# Word frequencies follow Zipf's law, as in real text: a few words are in
# nearly every entry, most in few.
ZIPF_CUM = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(len(WORDS))))


def word(rng):
    return rng.choices(WORDS, cum_weights=ZIPF_CUM)[0]


def sentence(rng, n=None):
    n = n or rng.randint(6, 16)
    words = [word(rng) for _ in range(n)]
    if rng.random() < 0.15:
        words.insert(rng.randrange(len(words)), rng.choice(CJK))
    if EXTRA.random() < 0.03:
        words.insert(EXTRA.randrange(len(words)), " ".join(EXTRA.sample(CJK, 2)))
    words[0] = words[0].capitalize()
    return " ".join(words) + "."


def paragraph(rng):
    return " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))


def code_block(rng):
    lang = rng.choice(LANGS)
    lines = []
    for _ in range(rng.randint(3, 12)):
        a, b = word(rng), word(rng)
        lines.append(f"{a}_{b} = call({a!r}, {rng.randint(0, 999)})  # {word(rng)} <ok>")
    return f"```{lang}\n" + "\n".join(lines) + "\n```"


def table(rng):
    cols = rng.randint(2, 4)
    head = "| " + " | ".join(word(rng).capitalize() for _ in range(cols)) + " |"
    sep = "| " + " | ".join(rng.choice(["---", ":--", "--:", ":-:"]) for _ in range(cols)) + " |"
    rows = ["| " + " | ".join(word(rng) for _ in range(cols)) + " |" for _ in range(rng.randint(2, 6))]
    return "\n".join([head, sep] + rows)


def entry_body(rng, target):
    parts = []
    while sum(len(p) for p in parts) < target:
        kind = rng.random()
        if kind < 0.45:
            parts.append(paragraph(rng))
        elif kind < 0.6:
            parts.append("## " + sentence(rng, 4).rstrip("."))
        elif kind < 0.75:
            parts.append("\n".join(f"- {rng.choice(VERBS)} `{word(rng)}` {sentence(rng, 5)}" for _ in range(rng.randint(2, 6))))
        elif kind < 0.87:
            parts.append(code_block(rng))
        elif kind < 0.95:
            parts.append(table(rng))
        else:
            parts.append(f"See [the {word(rng)} guide](../docs/{word(rng)}.md) and ![diagram](img/{word(rng)}.png).")
    return "\n\n".join(parts) + "\n"


def main():
    out, projects, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 42)
    root = os.path.join(out, "docbase_en")
    slugs = []
    for p in range(projects):
        slug = f"{rng.choice(WORDS)}-{rng.choice(WORDS)}-{p:03d}"
        slugs.append(slug)
        folder = os.path.join(root, slug)
        os.makedirs(folder, exist_ok=True)
        name = slug.rsplit("-", 1)[0].replace("-", " ").title()
        with open(os.path.join(folder, "project.md"), "w") as f:
            f.write(f'---\ntitle: "{name}"\nsummary: "{sentence(rng)}"\nwebsite: "https://{slug}.example.com"\n---\n# {name}\n\n{paragraph(rng)}\n')
        major, minor, patch = 1, 0, 0
        day = 0
        for e in range(per):
            if rng.random() < 0.7:
                day += 1
            y, rest = 2019 + day // 336, day % 336
            date = f"{y:04d}-{rest // 28 + 1:02d}-{rest % 28 + 1:02d}"
            r = rng.random()
            if r < 0.05:
                major, minor, patch = major + 1, 0, 0
            elif r < 0.35:
                minor, patch = minor + 1, 0
            else:
                patch += 1
            version = f"v{major}.{minor}.{patch}"
            sub = "" if rng.random() < 0.8 else rng.choice(["notes", "releases/2020", "api"]) + "/"
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
            tags = ", ".join(rng.sample(WORDS, 3))
            body = entry_body(rng, rng.randint(900, 7800))
            fm = f'---\ntitle: "{name} {version}: {rng.choice(VERBS)} {rng.choice(WORDS)}"\ndate: {date}\ntags: [{tags}]\ncategories: [{rng.choice(["release", "fix", "security", "docs"])}]\n'
            if rng.random() < 0.3:
                fm += f'summary: "{sentence(rng)}"\n'
            with open(os.path.join(folder, f"{sub}{date}-{version.replace('.', '-')}-{e}.md"), "w") as f:
                f.write(fm + "---\n" + body)
    # The oldest entries of the first project hold punctuation that nothing
    # else does: a search that has no narrowing reads every entry for them.
    rare = ["Builds with c++ now.", "Coverage 100% of ==> arrows.", "Keys like q_zx and 'quoted'.",
            "Calls <done> through ~tilde~."]
    for i, line in enumerate(rare):
        with open(os.path.join(root, slugs[0], f"2018-12-0{i + 1}-rare-{i}.md"), "w") as f:
            f.write(f'---\ntitle: "Rare {i}"\ndate: 2018-12-0{i + 1}\n---\n{line}\n')
    with open(os.path.join(out, "punct.txt"), "w") as f:
        f.write("\n".join(["c++", "v1.2.3", "%", "_", "'", "<ok>", "==>", "q_zx", "100%", "'quoted'", "<done>",
                           "~tilde~", "call(", "')", "](../", "v1.0.1", "v2.1", ".md)", "| ---", "# ", "#",
                           "::", "->", "x_y", "|", "![", "):", "v1.", "ok>", "=="]) + "\n")
    with open(os.path.join(out, "phrases.txt"), "w") as f:
        top = WORDS[:40]
        pairs = ['"adapter binary"'] + [f'"{a} {b}"' for a, b in zip(EXTRA.sample(top, 19), EXTRA.sample(top, 19))]
        pairs += [f'"{a} {b}"' for a, b in zip(EXTRA.sample(WORDS[40:300], 10), EXTRA.sample(WORDS[:300], 10))]
        f.write("\n".join(pairs) + "\n")
    with open(os.path.join(out, "cjk.txt"), "w") as f:
        pairs = ["修复 缓存"] + [" ".join(EXTRA.sample(CJK, 2)) for _ in range(24)]
        pairs += [" ".join(EXTRA.sample(CJK, 3)) for _ in range(5)]
        f.write("\n".join(pairs) + "\n")
    with open(os.path.join(out, "words.txt"), "w") as f:
        # Several words: common, rare, unknown, with short and stop words.
        queries = ["xylophonequark pool"]
        for n in (2, 3, 4, 6, 10):
            for _ in range(5):
                queries.append(" ".join(EXTRA.sample(WORDS[:100], n // 2) + EXTRA.sample(WORDS[100:], n - n // 2)))
        queries += ["the cache is fast", "a fix for the parser", "fixed the token of the user", "zqwx qzvx pool"]
        f.write("\n".join(queries) + "\n")
    with open(os.path.join(out, "hits.txt"), "w") as f:
        # Terms that are part of no project's name (those take the LIKE search).
        def names_no_project(w):
            return not any(w in slug for slug in slugs)
        common = [w for w in WORDS[:300] if names_no_project(w)]
        rare = [w for w in WORDS[300:] if names_no_project(w)]
        singles = rng.sample(common, 30) + rng.sample(rare, 30)
        pairs = [f"{a} {b}" for a, b in zip(rng.sample(common, 20), rng.sample(common + rare, 20))]
        f.write("\n".join(singles + pairs) + "\n")
    with open(os.path.join(out, "misses.txt"), "w") as f:
        f.write("\n".join(f"zq{rng.randint(10000, 99999)}x" for _ in range(30)) + "\n")
    with open(os.path.join(out, "projects.txt"), "w") as f:
        f.write("\n".join(rng.sample(slugs, min(30, len(slugs)))) + "\n")


if __name__ == "__main__":
    main()
