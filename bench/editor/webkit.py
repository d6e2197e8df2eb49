#!/usr/bin/env python3
"""The editor benchmark's WebKitGTK half: the real velbrin under Xvfb, driven by WebKitWebDriver.

Run by bench.mjs inside `xvfb-run -a dbus-run-session --`. velbrin starts on its own data folder
whose today's page holds the 5,000-block document; the bare TipTap editor is served from
127.0.0.1 and opened in the same window (the same webview, settings and engine), alternately with
velbrin's own page. Keys and clicks are real X input from xdotool.

Figures, each velbrin beside the bare editor in the same run:
- the page opened, editor ready: from the navigation to the document's last block shown, and the
  resident memory of the program's processes once a page is ready (each in a fresh launch);
- sustained typing: letters every 30 ms whatever the page does, each key's time to its frame;
- "/" to the menu painted; find-all of a word in every paragraph and of one heading (with the
  part spent in the search's own script), typed into the find bar once the bar is painted, against
  the bare editor counting the matches and drawing those near the screen as one CSS highlight
  (and, printed beside it, against the bare editor counting alone), each word looked for
  BENCH_FIND_REPEAT times a round (default 5), as a query's time holds the wait for the next
  frame (up to a frame's period), each query once the page draws its frames on time again (the
  work left by opening the page or clearing the last query is not the query's); the pastes of 1 MB of text and of a 1 MB web page
  until a key after it is painted (the bare editor's web page goes through DOMPurify first, as
  any editor's must: the baseline is the bare starter kit with DOMPurify doing the same paste).
Each figure with a target is also printed as a "figure: editor in WebKitGTK, <name> = <ratio>"
line for scripts/run-bench's closing table, with its spread (the rounds' range) beside it.
Each paste's time is also split where it goes (probes.js, pasteSplit): filtering and parsing,
the transactions, the view's redraw in them, the wait for the probe key and the last frame.
BENCH_WEBKIT_FIGURES=typing,slash,find,paste,memory measures only the figures named (the page
opened is measured in every round). The first round of each editor warms it up and is not
counted. Every wait is polled with a bound (a loaded machine only makes the run longer). Missed targets are also written to standard error as "target not met: ..." for bench.mjs to count.
"""
import argparse
import http.server
import sqlite3
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "backend", "tests", "desktop"))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

# WebKitGTK stamps a key event with the X server's clock (milliseconds since the display started),
# not the page's. The distance between the two clocks is learnt from Shift presses while the page
# is idle (the least stamp - now: those keys waited for nothing), and each typed letter's stamp is
# moved onto the page's clock with it, so the time a key waits in the engine before the page's
# handlers see it counts, as it does in Chromium, whose stamps are on the page's clock already.
KEY_CLOCK = """
(() => {
  if (window.__wk) return;
  const W = (window.__wk = { skew: [], lat: [], seen: [] });
  addEventListener('keydown', (e) => {
    const now = performance.now();
    if (e.key === 'Shift') return void W.skew.push(e.timeStamp - now);
    if (e.ctrlKey || e.metaKey || e.altKey || !/^[a-z]$/.test(e.key)) return;
    const off = W.skew.length ? Math.min(...W.skew) : 0;
    const t0 = Math.min(now, e.timeStamp - off);
    window.__bench.frameEnd().then((t) => (W.lat.push(t - t0), W.seen.push(t - now)));
  }, true);
})();
"""
# Each word is looked for this many times a round (each query a search of its own, cleared after):
# a query's time holds the wait for the engine's next frame (anything up to a frame's period), so
# a figure needs more queries than rounds to say more than where that wait fell.
FIND_REPEAT = int(os.environ.get("BENCH_FIND_REPEAT", "5"))
CLOCK_KEYS = 5
SUSTAINED_KEYS = 60
SUSTAINED_DELAY_MS = 30
# BENCH_WEBKIT_FIGURES: the figures measured (all when unset)
ONLY = [f.strip() for f in os.environ.get("BENCH_WEBKIT_FIGURES", "").split(",") if f.strip()]
if any(f not in ("typing", "slash", "find", "paste", "memory") for f in ONLY):
    sys.exit("BENCH_WEBKIT_FIGURES: known figures are typing, slash, find, paste, memory")


def wants(f):
    return not ONLY or f in ONLY


OWN = {"name": "velbrin", "root": ".tiptap-editor", "menu": ".slash-command-menu"}
BARE = {"name": "bare", "root": ".ProseMirror", "menu": ".bare-slash-menu"}


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p95(xs):
    s = sorted(xs)
    return s[min(len(s) - 1, max(0, -(-95 * len(s) // 100) - 1))] if s else float("nan")


def figure(label, own, bare, limit, what="median", unit="ms", spread=None):
    """Prints one figure; `spread` is each editor's list of per-round values."""
    ratio = own / bare if bare else float("inf")
    ok = ratio <= limit
    print(f"[webkitgtk] {label.ljust(34)} {what} {own:.1f} {unit} / {bare:.1f} {unit}   ratio {ratio:.2f}   "
          f"target <= {limit}: {'met' if ok else 'NOT met'}", flush=True)
    if spread:
        (a, b) = spread
        print(f"[webkitgtk]   range {min(a):.1f}..{max(a):.1f} {unit} / {min(b):.1f}..{max(b):.1f} {unit}", flush=True)
    print(f"figure: editor in WebKitGTK, {label} = {ratio:.3g} (target <= {limit}) {'met' if ok else 'missed'}", flush=True)
    if not ok:
        print(f"target not met: webkitgtk {label}", file=sys.stderr, flush=True)


def program_gone(driver, binary):
    """True once no process of the program runs under the driver any more."""
    return not any(_exe(pid) == binary for pid in dc.descendants(driver.pid))


def _exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def settled_rss_mb(root_pid, binary, timeout=30):
    """The tree's resident memory once it stops moving: three readings 0.5 s apart within 2 %."""
    seen = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        seen.append(tree_rss_mb(root_pid, binary))
        last = seen[-3:]
        if len(last) == 3 and max(last) - min(last) <= 0.02 * max(last):
            return last[-1]
        time.sleep(0.5)
    return seen[-1]


def tree_rss_mb(root_pid, binary):
    """Resident memory of the program and the engine's processes it started, in MB."""
    total = 0
    pids = [p for p in dc.descendants(root_pid)]
    for pid in pids:
        try:
            exe = os.path.realpath(f"/proc/{pid}/exe")
            if exe != binary and "webkit2gtk" not in exe:
                continue
            with open(f"/proc/{pid}/status") as f:
                total += int(next(line for line in f if line.startswith("VmRSS")).split()[1])
        except (OSError, StopIteration):
            pass
    return total / 1024


def aw(wd, body, timeout=60):
    """Runs an async body (a function of `done`) in the page and answers what it passed to done."""
    return wd.run("const done = arguments[arguments.length - 1]; (%s)(done);" % body, timeout=timeout)


class Bench:
    def __init__(self, opts):
        self.o = opts
        self.binary = os.path.realpath(opts.binary)
        self.probes = open(opts.probes).read()
        self.blocks = opts.blocks
        self.bare_url = None
        # where each paste's time went (probes.js, pasteSplit), by editor and kind
        self.splits = {}

    # -- pages ----------------------------------------------------------------------------
    def ready_probe(self, ed):
        # the document's last top-level block is in the editor: the whole page is there
        return ("const r = document.querySelector(%s); const n = r ? r.children.length : 0;"
                "arguments[0](n >= %d && r.isContentEditable ? performance.now() : null)") % (json.dumps(ed["root"]), self.blocks)

    def wait_ready(self, ed, timeout=180):
        t = dc.wait_until(lambda: self.wd.run(self.ready_probe(ed)), timeout, 0.025)
        if not t:
            seen = self.wd.run("const r = document.querySelector(%s); arguments[0]({href: location.href, blocks: r ? r.children.length : null,"
                               " editable: r ? r.isContentEditable : null, text: document.body ? document.body.innerText.slice(0, 200) : ''})"
                               % json.dumps(ed["root"]))
            raise RuntimeError(f"{ed['name']}: the page was not ready in {timeout} s: {seen}")
        self.wd.run(self.probes + ";" + KEY_CLOCK + "; arguments[0](true)")
        return t

    def open(self, ed, url, prefix):
        self.wd.navigate(url)
        if not dc.wait_for_page(self.wd, prefix, 180):
            raise RuntimeError(f"{ed['name']}: {url} did not load")
        return self.wait_ready(ed)

    # -- input ----------------------------------------------------------------------------
    def caret_in_middle(self, ed, r):
        sel = f"{ed['root']} > p"
        index = self.blocks * 3 // 10 + r
        focused_probe = "arguments[0](!!document.activeElement && !!document.activeElement.closest(%s))" % json.dumps(ed["root"])
        # (again, while a loaded machine still scrolls or lays the page out)
        for _ in range(4):
            self.wd.run("document.querySelectorAll(%s)[%d].scrollIntoView({block: 'center'}); arguments[0](true)" % (json.dumps(sel), index))
            # the paragraph stays where it is over two frames: the scroll is done
            dc.wait_until(lambda: aw(self.wd, """async (done) => {
              const el = document.querySelectorAll(%s)[%d];
              const at = () => el.getBoundingClientRect().top;
              const a = at(); await window.__bench.frameEnd(); await window.__bench.frameEnd();
              done(a === at() && a > 0 && a < innerHeight);
            }""" % (json.dumps(sel), index)), 10, 0.05)
            wk.click(self.wd, self.origin, sel, index)
            if dc.wait_until(lambda: self.wd.run(focused_probe), 10):
                break
        else:
            raise RuntimeError(f"{ed['name']}: the click did not put the focus into the editor")
        wk.xdo("key", "End")

    def sustained(self, ed, r):
        self.caret_in_middle(ed, r)
        self.wd.run("window.__wk.skew = []; arguments[0](true)")
        for _ in range(CLOCK_KEYS):
            wk.xdo("key", "shift")
            dc.wait_until(lambda: aw(self.wd, "async (done) => { await window.__bench.frameEnd(); done(true); }"), 10, 0.05)
        if not dc.wait_until(lambda: self.wd.run("arguments[0](window.__wk.skew.length)") >= CLOCK_KEYS, 20):
            raise RuntimeError(f"{ed['name']}: the Shift presses did not reach the page")
        self.wd.run("window.__wk.lat = []; window.__wk.seen = []; arguments[0](true)")
        letters = "".join(chr(97 + k % 26) for k in range(SUSTAINED_KEYS))
        wk.xdo("type", "--delay", str(SUSTAINED_DELAY_MS), letters)
        got = dc.wait_until(lambda: (lambda x: x if len(x["lat"]) >= SUSTAINED_KEYS else None)(
            self.wd.run("arguments[0]({lat: window.__wk.lat, seen: window.__wk.seen})")), 120, 0.2)
        if not got:
            raise RuntimeError(f"{ed['name']}: the typed keys did not all reach the page")
        return got

    def slash(self, ed, r):
        self.caret_in_middle(ed, r)
        wk.xdo("key", "space")
        self.wd.run("window.__slashDone = undefined; window.__bench.armSlash(%s).then((t) => (window.__slashDone = t)); arguments[0](true)"
                    % json.dumps(ed["menu"]))
        wk.xdo("type", "/")
        t = dc.wait_until(lambda: self.wd.run("arguments[0](window.__slashDone)"), 60, 0.05)
        if not t:
            raise RuntimeError(f"{ed['name']}: no menu after \"/\"")
        wk.xdo("key", "Escape")
        wk.xdo("key", "BackSpace", "BackSpace")
        return t

    def settle(self):
        """Waits until the page draws its frames on time, as a person's find comes after the page is read."""
        aw(self.wd, "async (done) => done(await window.__bench.settled())", timeout=30)

    def finds(self, ed, q):
        """`q` looked for FIND_REPEAT times in the page, each query on a settled page (the frames
        left by opening the page or clearing the last query's matches drawn)."""
        if ed is OWN:
            self.open_find_bar()
        return [self.find(ed, q) for _ in range(FIND_REPEAT)]

    def open_find_bar(self):
        if self.wd.run("arguments[0](!!document.querySelector('.find-bar .find-query'))"):
            return
        self.caret_in_middle(OWN, 0)
        wk.xdo("key", "ctrl+f")
        if not dc.wait_until(lambda: self.wd.run("arguments[0](!!document.querySelector('.find-bar .find-query'))"), 30):
            raise RuntimeError("velbrin: ctrl+f opened no find bar")
        # the bar opened is painted before the query is typed, as a person's first key comes after it
        aw(self.wd, "async (done) => { await window.__bench.frameEnd(); await window.__bench.frameEnd(); done(true); }")

    def find(self, ed, q):
        if ed is BARE:
            # the count alone, then the count with the matches near the screen drawn, each from
            # a call of its own as the editor's query is (the drawn matches are taken away after)
            def one(find):
                self.settle()
                return aw(self.wd, """async (done) => {
                  const t0 = performance.now();
                  window.__benchFound = window.%s(%s);
                  const script = performance.now() - t0;
                  done({total: (await window.__bench.frameEnd()) - t0, script});
                }""" % (find, json.dumps(q)))
            counted = one("__benchFind")
            counted["drawn"] = one("__benchFindDrawn")
            aw(self.wd, "async (done) => { CSS.highlights.delete('bench-find'); await window.__bench.frameEnd(); done(true); }")
            return counted
        self.open_find_bar()
        self.settle()
        # (the matches drawn in the frame measured are read as it ends: the figure is of a frame that shows them)
        t = aw(self.wd, "async (done) => done({total: await window.__bench.findByField('.find-bar .find-query', %s),"
                        " script: window.__bench.findScript, drawn: CSS.highlights.get('find-match')?.size ?? 0})" % json.dumps(q))
        count = self.wd.run("arguments[0](document.querySelector('.find-bar .find-count').textContent)")
        aw(self.wd, "async (done) => done(await window.__bench.findByField('.find-bar .find-query', ''))")
        if not count.strip() or "no matches" in count:
            raise RuntimeError(f"velbrin: find of {q} answered {count!r}")
        if not t.pop("drawn") and q == self.queries[0]:
            raise RuntimeError("velbrin: the frame after the find of a common word showed no match")
        return t

    def paste(self, ed, html=None, blocks=2000):
        # the text is handed to the page first; the paste itself starts inside the probe
        self.wd.run("window.__pasteText = %s; window.__pasteHtml = %s; arguments[0](true)"
                    % (json.dumps(self.paste_text), json.dumps(html)), timeout=60)
        wk.click(self.wd, self.origin, f"{ed['root']} p")
        dc.wait_until(lambda: self.wd.run(
            "arguments[0](!!document.activeElement && !!document.activeElement.closest(%s))" % json.dumps(ed["root"])), 15)
        self.wd.run("window.__pasteDone = undefined;"
                    "window.__bench.paste(window.__pasteText, 'x', window.__pasteHtml).then((t) => (window.__pasteDone = t));"
                    "arguments[0](true)", timeout=120)
        wk.xdo("key", "x")
        t = dc.wait_until(lambda: self.wd.run("arguments[0](window.__pasteDone)"), 240, 0.1)
        made = self.wd.run("arguments[0](document.querySelectorAll(%s).length)" % json.dumps(f"{ed['root']} > {'*' if html else 'p'}"))
        if not t or made < blocks:
            raise RuntimeError(f"{ed['name']}: the paste ended with {made} blocks")
        if html and self.wd.run("arguments[0](window.__pwned !== undefined || !!document.querySelector(%s))"
                                % json.dumps(f"{ed['root']} img[src^=\"http\"]")):
            raise RuntimeError(f"{ed['name']}: the pasted page ran a script or kept a remote picture")
        self.splits.setdefault((ed["name"], "HTML" if html else "text"), []).append(
            self.wd.run("arguments[0](window.__bench.pasteSplit())"))
        return t

    # -- the run --------------------------------------------------------------------------
    def start(self):
        self.wd.start(self.binary)
        # a synchronous paste of 1 MB may hold a script longer than the driver's 30 s default
        self.wd.req("POST", f"/session/{self.wd.sid}/timeouts", {"script": 600000})

    def launch(self):
        """Starts velbrin (its page opened at launch); answers ms from the start to editor ready."""
        t0 = time.monotonic()
        self.start()
        self.wait_ready(OWN)
        took = (time.monotonic() - t0) * 1000
        self.origin = wk.window_origin()
        dc.focus_pointer_root()
        return took

    def begin(self, prefix, bare_dir):
        """A private data folder (answered), the bare editor's folder served on 127.0.0.1 and the
        driver started."""
        tmp = tempfile.mkdtemp(prefix=prefix)
        dc.private_environment(tmp)
        self.db_file = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
        site = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=bare_dir, **k))
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        threading.Thread(target=site.serve_forever, daemon=True).start()
        self.bare_url = f"http://127.0.0.1:{site.server_address[1]}/"
        self.site = site
        self.driver, self.wd = dc.start_driver(tmp)
        return tmp

    def end(self, tmp):
        """Ends what begin() started: the session, the driver, the server and the data folder."""
        self.wd.stop()
        dc.stop_tree(self.driver)
        self.site.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)

    def store_document(self, path):
        """Makes the fresh data folder's today's page the document stored in `path`: the program is
        launched once for it and closed again, so that the next launch opens it."""
        if dc.wait_until(lambda: self.wd.req("GET", "/status", timeout=2), 15) is None:
            raise RuntimeError("WebKitWebDriver did not start")
        wk.launch(self.wd, self.binary)
        today = self.wd.run(wk.PAGE_ID)
        r = dc.invoke(self.wd, "save_page_content", {"pageId": today, "contentJson": open(path).read(), "yjsState": None})
        if r.get("ok") is not True:
            raise RuntimeError(f"the document was not stored: {r}")
        self.stop_program()

    def stop_program(self):
        self.wd.stop()
        if not dc.wait_until(lambda: program_gone(self.driver, self.binary), 30):
            raise RuntimeError("velbrin did not end with its session")

    def saved_paragraphs(self, page_id):
        """How many paragraphs the page's stored document holds (read from the file)."""
        try:
            row = dc.rows(self.db_file, "SELECT content_json FROM pages WHERE id = ?", (page_id,))
        except sqlite3.Error:
            return 0
        if not row or not row[0][0]:
            return 0
        n = 0
        todo = [json.loads(row[0][0])]
        while todo:
            node = todo.pop()
            if isinstance(node, dict):
                n += node.get("type") == "paragraph"
                todo.extend(node.get("content") or [])
        return n

    def run(self):
        o = self.o
        self.paste_text = open(o.paste).read()
        paste_html = open(o.paste_html).read()
        tmp = self.begin("velbrin-bench-webkit-", o.bare)
        queries = self.queries = ["shifted", f"part {self.blocks - 10}"]
        try:
            self.store_document(o.own)

            launched = self.launch()
            mem_own = settled_rss_mb(self.driver.pid, self.binary)
            opened = {"velbrin": [], "bare": []}
            lat = {"velbrin": [], "bare": []}
            seen = {"velbrin": [], "bare": []}
            slashes = {"velbrin": [], "bare": []}
            finds = {q: {"velbrin": [], "bare": []} for q in queries}
            for cycle in range(o.trials + 1):  # the first round warms each editor up
                for ed in (OWN, BARE):
                    name = ed["name"]
                    if ed is BARE:
                        t = self.open(ed, self.bare_url, self.bare_url)
                    else:
                        t = self.open(ed, "velbrin://app/index.html", "velbrin://app/") if cycle > 0 else None
                    l_ = self.sustained(ed, 2 * cycle) if wants("typing") else {"lat": [], "seen": []}
                    s_ = self.slash(ed, 2 * cycle + 1) if wants("slash") else None
                    f_ = [self.finds(ed, q) for q in queries] if wants("find") else []
                    if cycle == 0:
                        continue
                    opened[name].append(t)
                    lat[name] += l_["lat"]
                    seen[name] += l_["seen"]
                    slashes[name].append(s_)
                    for q, f in zip(queries, f_):
                        finds[q][name].append(f)  # one round's queries
                print(f"[webkitgtk] round {cycle} of {o.trials} done", file=sys.stderr, flush=True)
            print(f"[webkitgtk] {self.blocks} blocks in the real program, {o.trials} rounds each after one warm-up "
                  "(velbrin / bare TipTap in the same window)")
            print(f"[webkitgtk] launch to the {self.blocks}-block page ready: {launched:.0f} ms", flush=True)
            figure(f"{self.blocks:,}-block page opened, editor ready", median(opened["velbrin"]), median(opened["bare"]), 1.2,
                   spread=(opened["velbrin"], opened["bare"]))
            if wants("typing"):
                figure("sustained typing", p95(lat["velbrin"]), p95(lat["bare"]), 1.5, "p95")
                print(f"[webkitgtk]   median {median(lat['velbrin']):.1f} ms / {median(lat['bare']):.1f} ms over "
                      f"{len(lat['velbrin'])} / {len(lat['bare'])} keys", flush=True)
                # from the page's own key handler to the painted frame: what the page's work costs a key,
                # whatever queue of keys a loaded machine holds in front of it
                figure("typing, key handler to painted frame", p95(seen["velbrin"]), p95(seen["bare"]), 1.3, "p95")
            if wants("slash"):
                figure('"/" to the menu painted', median(slashes["velbrin"]), median(slashes["bare"]), 1.3,
                       spread=(slashes["velbrin"], slashes["bare"]))
            for q, kind in zip(queries if wants("find") else [], ("common", "rare")):
                # the baseline draws what it finds near the screen, as the editor does; the figure
                # against the bare editor that only counts is printed beside it. The figure is the
                # median of every query of the rounds; its spread the range of the rounds' medians.
                own_rounds = finds[q]["velbrin"]
                drawn_rounds = [[x["drawn"] for x in r] for r in finds[q]["bare"]]
                own = [x for r in own_rounds for x in r]
                drawn = [x for r in drawn_rounds for x in r]
                total = [median([x["total"] for x in own]), median([x["total"] for x in drawn])]
                script = [median([x["script"] for x in own]), median([x["script"] for x in drawn])]
                figure(f"find-all, {kind} word", total[0], total[1], 1.5,
                       spread=([median([x["total"] for x in r]) for r in own_rounds], [median([x["total"] for x in r]) for r in drawn_rounds]))
                print(f"[webkitgtk]   {len(own)} / {len(drawn)} queries ({FIND_REPEAT} a round); the range is of the rounds' medians", flush=True)
                counted = median([x["total"] for r in finds[q]["bare"] for x in r])
                print(f"[webkitgtk]   baseline: the bare editor counting and drawing its matches near the screen as one CSS highlight; "
                      f"against the bare editor counting alone {total[0]:.1f} ms / {counted:.1f} ms, ratio {total[0] / counted:.2f}", flush=True)
                # where the time goes: the search's own code, and the frame the engine then draws
                print(f"[webkitgtk]   \"{q}\": of which script {script[0]:.1f} ms / {script[1]:.1f} ms, style, layout and paint of "
                      f"the frame {total[0] - script[0]:.1f} ms / {total[1] - script[1]:.1f} ms", flush=True)

            # The pastes, into an empty page of each (a new page in velbrin, "?empty" for the bare):
            # 1 MB of text, and a 1 MB web page
            kinds = (("text", None, 2000), ("HTML", paste_html, 1000))
            pastes = {k: {"velbrin": [], "bare": []} for k, _, _ in kinds}
            self.wd.navigate("velbrin://app/index.html")
            self.wait_ready(OWN)
            load = []
            for _ in range(3 if wants("paste") else 0):
                load.append(os.getloadavg()[0])
                for kind, html, blocks in kinds:
                    before = self.wd.run(wk.PAGE_ID)
                    wk.click(self.wd, self.origin, ".rail-add")
                    if not dc.wait_until(lambda: self.wd.run(wk.PAGE_ID) not in (before, ""), 30):
                        raise RuntimeError("velbrin: + made no new page")
                    dc.wait_until(lambda: self.wd.run("arguments[0](document.querySelectorAll('.tiptap-editor > *').length < 5)"), 30)
                    self.wd.run(self.probes + "; arguments[0](true)")
                    pastes[kind]["velbrin"].append(self.paste(OWN, html, blocks))
                    # its save, before the next page
                    page = self.wd.run(wk.PAGE_ID)
                    if not dc.wait_until(lambda: self.saved_paragraphs(page) >= blocks, 60, 0.25):
                        raise RuntimeError("velbrin: the pasted page was not saved within a minute")
            for _ in range(3 if wants("paste") else 0):
                load.append(os.getloadavg()[0])
                for kind, html, blocks in kinds:
                    self.wd.navigate(self.bare_url + "?empty")
                    dc.wait_for_page(self.wd, self.bare_url, 60)
                    dc.wait_until(lambda: self.wd.run("arguments[0](window.__benchReady === true)"), 60)
                    self.wd.run(self.probes + "; arguments[0](true)")
                    pastes[kind]["bare"].append(self.paste(BARE, html, blocks))
            for kind, _, _ in kinds if wants("paste") else []:
                figure(f"1 MB {kind} paste until it answers", median(pastes[kind]["velbrin"]), median(pastes[kind]["bare"]), 1.5,
                       spread=(pastes[kind]["velbrin"], pastes[kind]["bare"]))
                # where the time went, the median of each part over the rounds
                parts = ("parse", "apply", "draw", "toKey", "frame")
                split = {n: [x for x in self.splits.get((n, kind), []) if x] for n in ("velbrin", "bare")}
                if all(split.values()):
                    line = ", ".join(f"{p} {median([x[p] for x in split['velbrin']]):.0f} / {median([x[p] for x in split['bare']]):.0f}" for p in parts)
                    print(f"[webkitgtk]   of which (ms): {line}", flush=True)
            if wants("paste"):
                print(f"[webkitgtk]   the machine's load (1 min) while pasting: {' .. '.join(f'{x:.1f}' for x in load)}", flush=True)
                print("[webkitgtk]   baseline of the HTML paste: the bare starter kit with DOMPurify doing the same paste", flush=True)
                print("[webkitgtk]   parse: the paste event to the first transaction (filter, parse, the paste's own transforms); apply: the "
                      "transactions' plugins; draw: the view's redraw in them (elements, node views, layout read); toKey: until the probe "
                      "key was handled (frames drawn before it); frame: the style, layout and paint of the frame showing the key", flush=True)
            self.stop_program()
            if not wants("memory"):
                return

            # The bare page's memory: a fresh launch on an empty data folder, sent to the bare page.
            shutil.rmtree(os.path.join(tmp, "data"), ignore_errors=True)
            os.makedirs(os.path.join(tmp, "data"), mode=0o700, exist_ok=True)
            self.start()
            dc.wait_for_page(self.wd, "velbrin://app/", 60)
            self.open(BARE, self.bare_url, self.bare_url)
            mem_bare = settled_rss_mb(self.driver.pid, self.binary)
            figure("resident memory, page ready", mem_own, mem_bare, 1.3, "total", "MB")
        finally:
            self.end(tmp)

def main():
    ap = argparse.ArgumentParser()
    for a in ("--binary", "--bare", "--own", "--paste", "--paste-html", "--probes"):
        ap.add_argument(a, required=True)
    ap.add_argument("--blocks", type=int, default=5000)
    ap.add_argument("--trials", type=int, default=5)
    Bench(ap.parse_args()).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
