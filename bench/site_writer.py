#!/usr/bin/env python3
"""The writers of the mixed page run: one visitor client that reacts ten
times a second (likes and useful votes, half of them on the project whose
page is read) and an administrator who approves a waiting comment every
5 s, for the given number of seconds. Prints "reactions A/B, approvals C/D"
(done / failed).
    site_writer.py SITE PORT SECRET ADMIN_ID PROJECT SECONDS
"""
import glob
import hashlib
import hmac
import http.client
import json
import random
import sqlite3
import subprocess
import sys
import time

site, port, secret, admin_id, project, seconds = sys.argv[1:7]
port, admin_id, seconds = int(port), int(admin_id), float(seconds)

OURS = ("SELECT e.id FROM lm_entries e JOIN lm_projects p ON p.id = e.project_id "
        "WHERE p.slug = '%s' AND e.status = 1 AND e.entry_type = 'update'" % project.replace("'", "''"))
OTHERS = "SELECT id FROM lm_entries WHERE status = 1 AND entry_type = 'update'"


def ids(sql):
    """The ids a query gives, from the site's database (SQLite or MySQL)."""
    database = json.load(open(site + "/config.json")).get("database", {})
    if database.get("type") == "mysql":
        my = database["mysql"]
        out = subprocess.run(["mysql", "-N", "-h", my["host"], "-P", str(my["port"]), "-u", my["user"],
                              "-p" + my["password"], my["database"], "-e", sql],
                             check=True, capture_output=True, text=True).stdout
        return [int(x) for x in out.split()]
    db = sqlite3.connect(glob.glob(site + "/data/*.db")[0])
    try:
        return [r[0] for r in db.execute(sql)]
    finally:
        db.close()


ours = ids(OURS)
others = ids(OTHERS)

expiry = int(time.time()) + 3600
sig = hmac.new(secret.encode(), ("%d|bench|%d" % (admin_id, expiry)).encode(), hashlib.sha256).hexdigest()
admin_cookie = "lm_uid=%d; lm_uname=bench; lm_token=%s.%d" % (admin_id, sig, expiry)

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)


def call(method, path, body, headers):
    global conn
    try:
        conn.request(method, path, body, headers)
        reply = conn.getresponse()
        data = reply.read()
        return reply.status, data
    except (OSError, http.client.HTTPException):
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        return 0, b""


def pending():
    status, data = call("GET", "/api/admin/comments?status=pending", None, {"Cookie": admin_cookie})
    if status != 200:
        return []
    body = json.loads(data)
    return [c["id"] for c in (body.get("data") or {}).get("comments", [])]


rnd = random.Random(5)
done = [0, 0, 0, 0]
start = time.monotonic()
waiting = pending()
n = 0
next_approval = start + 5
while time.monotonic() - start < seconds:
    tick = start + n * 0.1
    now = time.monotonic()
    if tick > now:
        time.sleep(tick - now)
    entry = rnd.choice(ours if n % 2 == 0 and ours else others)
    kind = "like" if n % 3 else "useful"
    status, _ = call("POST", "/api/entries/%d/react" % entry, "kind=" + kind,
                     {"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "bench-visitor-%d" % n})
    done[0 if status == 200 else 1] += 1
    n += 1
    if time.monotonic() >= next_approval:
        next_approval += 5
        if waiting:
            status, _ = call("POST", "/api/admin/comments", json.dumps({"id": waiting.pop(), "action": "approve"}),
                             {"Content-Type": "application/json", "Cookie": admin_cookie})
        else:
            status = 0
        done[2 if status == 200 else 3] += 1
print("reactions %d/%d, approvals %d/%d" % tuple(done))
