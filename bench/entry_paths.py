"""The entry pages the site benchmarks request: the dated update files of
a generated site's projects, as URL paths, in a fixed shuffled order."""
import os
import random


def entry_paths(root, count=2000):
    paths = []
    for slug in sorted(os.listdir(root)):
        for dirpath, _, files in os.walk(os.path.join(root, slug)):
            for f in files:
                if f.endswith(".md") and f[:4].isdigit():
                    paths.append("/" + os.path.relpath(os.path.join(dirpath, f), root))
    random.Random(3).shuffle(paths)
    return paths[:count]
