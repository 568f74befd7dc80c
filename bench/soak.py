#!/usr/bin/env python3
"""The soak: 64 connections reading the portal, project pages, entries,
search, /stats, static files and thumbnails, while writers make page
views and reactions every second, approve a comment and save a file every
few seconds, save the site settings now and then and reindex the whole
site every 2 minutes. Prints p50/p99/max per class, the requests past 1 s
and the failures (errors, time-outs, 5xx).
    soak.py SITE PORT SECRET ADMIN_ID SECONDS [CONNECTIONS]
"""
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_paths import entry_paths  # noqa: E402

site, port, secret, admin_id, seconds = sys.argv[1:6]
port, admin_id, seconds = int(port), int(admin_id), float(seconds)
conns = int(sys.argv[6]) if len(sys.argv) > 6 else 64
TIMEOUT = 10.0
SLOW = 1.0

expiry = int(time.time()) + 3 * 3600
sig = hmac.new(secret.encode(), ("%d|bench|%d" % (admin_id, expiry)).encode(), hashlib.sha256).hexdigest()
ADMIN = {"Cookie": "lm_uid=%d; lm_uname=bench; lm_token=%s.%d" % (admin_id, sig, expiry)}

entries = entry_paths(os.path.join(site, "docbase_en"))
projects = sorted(p for p in os.listdir(os.path.join(site, "docbase_en")) if not p.startswith("."))
WORDS = ["release", "fix", "update", "performance", "security", "api", "database", "cache", "login", "upgrade"]


class Client:
    def __init__(self):
        self.conn = None

    def call(self, method, path, body=None, headers=None):
        """(status, body, seconds); status 0 for an error or time-out."""
        start = time.monotonic()
        for attempt in (0, 1):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
                self.conn.request(method, path, body, headers or {})
                reply = self.conn.getresponse()
                data = reply.read()
                if reply.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return reply.status, data, time.monotonic() - start
            except (OSError, http.client.HTTPException):
                if self.conn:
                    self.conn.close()
                self.conn = None
                # A kept connection the server closed meanwhile: once more.
                if attempt == 0 and time.monotonic() - start < 0.05:
                    continue
                return 0, b"", time.monotonic() - start
        return 0, b"", time.monotonic() - start


lock = threading.Lock()
times = {}     # class -> list of seconds
failed = {}    # class -> count
slowest = {}   # class -> (seconds, path)


def record(cls, status, secs, path):
    with lock:
        times.setdefault(cls, []).append(secs)
        if status == 0 or status >= 500:
            failed[cls] = failed.get(cls, 0) + 1
        if secs > slowest.get(cls, (0, ""))[0]:
            slowest[cls] = (secs, path)


# Static files and thumbnails as the portal links them.
first = Client().call("GET", "/")[1].decode("utf-8", "replace")
statics = sorted(set(re.findall(r'(?:href|src)="(/static/[^"?#]+)', first))) or ["/static/css/site.css"]
thumbs = sorted(set(p.replace("&amp;", "&") for p in re.findall(r'src="(/(?:api/thumb|cache/thumbs)[^"]*)"', first)))


def read_path(rnd, cls):
    if cls == "portal":
        return "/"
    if cls == "project":
        return "/%s/" % rnd.choice(projects)
    if cls == "entry":
        return rnd.choice(entries)
    if cls == "search":
        return "/search?q=%s" % rnd.choice(WORDS)
    if cls == "stats":
        return "/stats"
    if cls == "static":
        return rnd.choice(statics)
    return rnd.choice(thumbs)


CLASSES = ["portal", "project", "entry", "search", "stats", "static"] + (["thumbnail"] if thumbs else [])
stop_at = time.monotonic() + seconds


def reader(n):
    rnd = random.Random(n)
    c = Client()
    while time.monotonic() < stop_at:
        cls = CLASSES[rnd.randrange(len(CLASSES))]
        path = read_path(rnd, cls)
        status, _, secs = c.call("GET", path)
        record(cls, status, secs, path)


def writer():
    rnd = random.Random(99)
    c = Client()
    start = time.monotonic()
    n = 0
    waiting = []
    next_reindex = start + 120
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    while time.monotonic() < stop_at:
        tick = start + n
        if tick > time.monotonic():
            time.sleep(tick - time.monotonic())
        n += 1
        visitor = dict(form, **{"Cookie": "lm_vid=%016x" % rnd.getrandbits(64), "User-Agent": "soak-%d" % n})
        path = rnd.choice(entries)
        status, _, secs = c.call("POST", "/api/page/view", "path=" + path, visitor)
        record("w:view", status, secs, path)
        # The entry's id from its page's reaction form.
        st, body, _ = c.call("GET", path)
        m = re.search(rb'/api/entries/(\d+)/', body)
        if m:
            status, _, secs = c.call("POST", "/api/entries/%s/react" % m.group(1).decode(),
                                     "kind=" + rnd.choice(["like", "useful"]), visitor)
            record("w:reaction", status, secs, path)
        if n % 5 == 0:
            if not waiting:
                st, body, _ = c.call("GET", "/api/admin/comments?status=pending", None, ADMIN)
                if st == 200:
                    waiting = [x["id"] for x in (json.loads(body).get("data") or {}).get("comments", [])]
            if waiting:
                status, _, secs = c.call("POST", "/api/admin/comments",
                                         json.dumps({"id": waiting.pop(), "action": "approve"}),
                                         dict(ADMIN, **{"Content-Type": "application/json"}))
                record("w:moderation", status, secs, "/api/admin/comments")
        if n % 5 == 2:
            slug = rnd.choice(projects)
            body = json.dumps({"project": slug, "path": "2024-01-01-soak.md", "overwrite": True,
                               "content": "---\ntitle: Soak %d\n---\nSaved at %d.\n" % (n, time.time())})
            status, _, secs = c.call("POST", "/api/admin/docbase/file", body,
                                     dict(ADMIN, **{"Content-Type": "application/json"}))
            record("w:file save", status, secs, slug)
            status, _, secs = c.call("POST", "/api/admin/reindex", json.dumps({"project": slug}),
                                     dict(ADMIN, **{"Content-Type": "application/json"}))
            record("w:project reindex", status, secs, slug)
        if n % 7 == 3:
            status, _, secs = c.call("POST", "/api/admin/settings", json.dumps({"app": {"name": "Bench Changelogs"}}),
                                     dict(ADMIN, **{"Content-Type": "application/json"}))
            record("w:settings", status, secs, "/api/admin/settings")
        if time.monotonic() >= next_reindex:
            next_reindex += 120
            status, _, secs = c.call("POST", "/api/admin/reindex", json.dumps({"all": True}),
                                     dict(ADMIN, **{"Content-Type": "application/json"}))
            record("w:whole reindex", status, secs, "/api/admin/reindex")


threads = [threading.Thread(target=reader, args=(i,)) for i in range(conns)] + [threading.Thread(target=writer)]
for t in threads:
    t.start()
for t in threads:
    t.join()


def pct(sorted_times, q):
    return sorted_times[min(len(sorted_times) - 1, int(q * len(sorted_times)))]


print("%-18s %8s %9s %9s %9s %8s %7s  %s" % ("class", "requests", "p50 ms", "p99 ms", "max ms", "past 1 s", "failed",
                                            "slowest"))
total_slow = total_failed = 0
for cls in CLASSES + sorted(k for k in times if k.startswith("w:")):
    t = sorted(times.get(cls, []))
    if not t:
        continue
    slow = sum(1 for x in t if x > SLOW)
    total_slow += slow
    total_failed += failed.get(cls, 0)
    print("%-18s %8d %9.1f %9.1f %9.1f %8d %7d  %s" % (cls, len(t), pct(t, 0.5) * 1000, pct(t, 0.99) * 1000,
                                                       t[-1] * 1000, slow, failed.get(cls, 0), slowest[cls][1]))
print("past 1 s: %d; failed: %d" % (total_slow, total_failed))
