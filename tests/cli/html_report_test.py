"""The HTML report (--format html, kestrum report) and --print-fio, tested
through the kestrum command on real short runs.

Browser renders a page from a real run in Debian's chromium, headless and
with networking disabled (a network namespace of its own): a screenshot at
1280 and at 375 px width, the DOM with the table's rows and one chart per
test, no request of the page in chromium's network log, nothing wider than
the viewport, dark mode, A4 pages when printed. It is skipped, saying so,
without chromium (the test script installs it) or without `unshare -n`.

The run goes to /dev/shm; KESTRUM_HTML_DIR names another directory (the
screenshot in docs/ comes from a run on the root disk), KESTRUM_HTML_ARGS
replaces the run's options, KESTRUM_HTML_TESTS its tests, and
KESTRUM_HTML_SCREENSHOT is where to copy the 1280 px screenshot:

  KESTRUM_HTML_DIR=/var/tmp KESTRUM_HTML_ARGS="-s 256 -t 5 -q" KESTRUM_HTML_TESTS=all \\
  KESTRUM_HTML_SCREENSHOT=docs/report.png \\
  KESTRUM_CLI=build/default/cli/kestrum python3 -m unittest html_report_test.Browser
"""

import base64
import copy
import fcntl
import html.parser
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SHM = "/dev/shm"
RUN_DIR = os.environ.get("KESTRUM_HTML_DIR", SHM)
RUN_ARGS = shlex.split(os.environ.get("KESTRUM_HTML_ARGS", "-s 64 -t 1 -q"))
SHORT = ["-s", "64", "-t", "1", "-q"]
CHROMIUM = shutil.which("chromium")
TEST_FILE = "vokestrum.tmp"
# The labels of the plan, by command-line name.
LABELS = {
    "seq1m-q8t1-read": "SEQ1M Q8T1 Read", "seq1m-q8t1-write": "SEQ1M Q8T1 Write",
    "seq1m-q1t1-read": "SEQ1M Q1T1 Read", "seq1m-q1t1-write": "SEQ1M Q1T1 Write",
    "rnd4k-q32t1-read": "RND4K Q32T1 Read", "rnd4k-q32t1-write": "RND4K Q32T1 Write",
    "rnd4k-q1t1-read": "RND4K Q1T1 Read", "rnd4k-q1t1-write": "RND4K Q1T1 Write",
}


def kestrum(args, timeout=90):
    return subprocess.run([CLI] + args, capture_output=True, timeout=timeout)


def human(v):
    """The CLI's figure for people: three significant digits at least."""
    a = abs(v)
    return f"{v:.0f}" if a >= 100 else f"{v:.1f}" if a >= 10 else f"{v:.2f}"


def embedded_document(page):
    """The result document that a page carries in its download link."""
    m = re.search(r'href="data:application/json;base64,([A-Za-z0-9+/=]+)"', page)
    assert m, "the page carries no result document"
    return base64.b64decode(m.group(1))


class Dom(html.parser.HTMLParser):
    """Every element of a page with its attributes and text, in order."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements = []  # [tag, attrs, text]
        self.open = []
        self.text = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        e = [tag, dict(attrs), ""]
        self.elements.append(e)
        if tag not in ("meta", "br", "circle", "rect", "line", "polyline", "link", "img", "input"):
            self.open.append(e)

    def handle_endtag(self, tag):
        for i in range(len(self.open) - 1, -1, -1):
            if self.open[i][0] == tag:
                del self.open[i:]
                break

    def handle_data(self, data):
        self.text.append(data)
        for e in self.open:
            e[2] += data

    def find(self, tag, **attrs):
        return [e for e in self.elements if e[0] == tag and
                all(e[1].get(k.replace("_", "-")) == v for k, v in attrs.items())]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


def can_unshare_net():
    return (shutil.which("unshare") is not None and
            subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0)


class Workspace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-html-", dir=SHM))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)

    @classmethod
    def run_page(cls, name, args, parent=None):
        """A real run with --format html into WORK/NAME.html; returns the
        page's text."""
        if parent is None:
            run_dir = os.path.join(cls.work, name + ".dir")
            os.makedirs(run_dir, exist_ok=True)
        else:
            # A directory of its own, so that another suite running at the
            # same time (another build tree's) never shares its test file.
            run_dir = tempfile.mkdtemp(prefix=name + "-", suffix=".dir", dir=parent)
        page = os.path.join(cls.work, name + ".html")
        try:
            r = kestrum(args + ["--format", "html", "-o", page, run_dir])
        finally:
            if parent is not None:
                shutil.rmtree(run_dir, ignore_errors=True)
        assert r.returncode == 0, r.stderr.decode()
        with open(page, encoding="utf-8") as f:
            return f.read()

    def report(self, document_path, *extra):
        r = kestrum(["report", document_path, *extra])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode("utf-8")


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps.sh test)")
class Browser(Workspace):
    """The page from a real run, as a browser without a network shows it."""

    TESTS = os.environ.get("KESTRUM_HTML_TESTS", "seq1m-q8t1-read,seq1m-q8t1-write,"
                           "rnd4k-q1t1-read,rnd4k-q1t1-write").split(",")
    TESTS = list(LABELS) if TESTS == ["all"] else TESTS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not can_unshare_net():
            raise unittest.SkipTest("cannot run chromium without a network (unshare -n)")
        cls.page = cls.run_page("run", RUN_ARGS + ["--tests", ",".join(cls.TESTS)],
                                parent=RUN_DIR)
        cls.doc = json.loads(embedded_document(cls.page))

    def chromium(self, *args, url):
        """Runs headless chromium in a network namespace of its own, with a
        fresh profile; returns what it printed on stdout."""
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        cmd = ["unshare", "-n", CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-extensions", "--hide-scrollbars",
               "--user-data-dir=" + profile, *args, url]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return r.stdout

    def page_requests(self, page_path):
        """The URLs that the page at `page_path` asked for, from chromium's
        network log (chromium's own requests carry no page as their site)."""
        log = self.path(os.path.basename(page_path) + ".netlog.json")
        self.chromium("--log-net-log=" + log, "--dump-dom", url="file://" + page_path)
        with open(log) as f:
            net = json.load(f)
        start = net["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
        return [e["params"]["url"] for e in net["events"]
                if e["type"] == start and
                "file://" in e["params"].get("site_for_cookies", "") + e["params"].get(
                    "network_isolation_key", "")]

    def in_frame(self, name, width, height, extra=""):
        """A page that shows ours in an iframe of `width` CSS px, so that its
        layout sees that viewport (a headless window is at least 500 px wide),
        and `extra` after it."""
        frame = (f'<!DOCTYPE html><html><head><meta charset="utf-8"><style>body{{margin:0}}'
                 f'iframe{{border:0;display:block;width:{width}px;height:{height}px}}</style>'
                 f'</head><body><iframe id="page" srcdoc="'
                 f'{html.escape(self.page, quote=True)}"></iframe>{extra}</body></html>')
        return self.write(name, frame)

    def test_dom_has_the_table_rows_and_a_chart_per_test(self):
        dom = Dom(self.chromium("--dump-dom", url="file://" + self.write("page.html", self.page)))
        rows = [e[1]["data-row"] for e in dom.find("tr") if "data-row" in e[1]]
        pairs = [k.rsplit("-", 1)[0] for k in LABELS if k in self.TESTS]
        self.assertEqual(rows, sorted(set(pairs), key=pairs.index))
        # The figures are text, the document's own.
        for key in self.TESTS:
            with self.subTest(test=key):
                cell = [e for e in dom.find("td") if e[1].get("data-test") == key]
                self.assertEqual(len(cell), 1)
                self.assertEqual(cell[0][2].split()[0],
                                 human(self.doc["summary"][key]["mbps"]["median"]))
                for kind in ("throughput", "latency"):
                    charts = dom.find("svg", data_chart=kind, data_test=key)
                    self.assertEqual(len(charts), 1, kind)
                    self.assertIn(LABELS[key], charts[0][2])  # its <title>
                    self.assertEqual(len([e for e in dom.find("desc")
                                          if e[1]["id"] == charts[0][1]["aria-labelledby"]
                                          .split()[1]]), 1)
        self.assertEqual(len(dom.find("svg", data_chart="throughput")), len(self.TESTS))
        self.assertEqual(len(dom.find("script")), 0)

    def test_needs_no_network(self):
        # The check itself: a page that loads a style sheet and an image is caught.
        needy = self.write("needy.html", '<!DOCTYPE html><html><head><link rel="stylesheet" '
                           'href="http://192.0.2.1/a.css"></head><body><img '
                           'src="https://192.0.2.1/b.png"></body></html>')
        self.assertEqual(sorted(self.page_requests(needy)),
                         ["http://192.0.2.1/a.css", "https://192.0.2.1/b.png"])
        self.assertEqual(self.page_requests(self.write("page.html", self.page)), [])
        # Nor does it name anything to load, should a policy allow it.
        dom = Dom(self.page)
        for tag, attrs, _ in dom.elements:
            for name in ("src", "href", "xlink:href", "srcset", "poster", "data"):
                value = attrs.get(name)
                if value is not None:
                    self.assertTrue(value.startswith(("data:", "#")), f"<{tag} {name}={value}>")
        style = "".join(e[2] for e in dom.find("style"))
        self.assertNotIn("url(", style)
        self.assertNotIn("@import", style)

    def test_layout_at_1280_and_375_and_dark_mode(self):
        probe = """<pre id="probe"></pre><script>
document.getElementById("page").addEventListener("load", () => {
  const w = document.getElementById("page").contentWindow, d = w.document, out = [];
  out.push("width " + d.documentElement.scrollWidth + " " + w.innerWidth);
  out.push("dark " + w.matchMedia("(prefers-color-scheme: dark)").matches + " " +
           w.getComputedStyle(d.body).backgroundColor);
  for (const e of d.querySelectorAll("body *")) {
    if (e.closest(".scroll, pre")) continue;  // these scroll on purpose
    if (e.getBoundingClientRect().right > w.innerWidth + 0.5) out.push("over " + e.tagName);
  }
  for (const s of d.querySelectorAll("svg.chart")) {
    const line = s.querySelector("polyline, rect:not(.window)"), box = line && line.getBBox();
    if (!box || !(box.width > 0)) out.push("undrawn " + s.dataset.chart + " " + s.dataset.test);
  }
  document.getElementById("probe").textContent = out.join("\\n");
});
</script>"""
        for width, dark in ((1280, False), (375, False), (375, True)):
            with self.subTest(width=width, dark=dark):
                frame = self.in_frame(f"probe{width}.html", width, 900, probe)
                args = ["--window-size=1280,900", "--dump-dom"]
                if dark:
                    args.append("--force-dark-mode")
                dom = Dom(self.chromium(*args, url="file://" + frame))
                lines = [e for e in dom.find("pre") if e[1].get("id") == "probe"][0][2].split("\n")
                self.assertEqual(lines[0], f"width {width} {width}")
                self.assertEqual(lines[2:], [])  # nothing overflows, every chart drawn
                rgb = [int(v) for v in re.findall(r"\d+", lines[1].split(" ", 2)[2])]
                self.assertEqual(lines[1].split()[1], "true" if dark else "false")
                self.assertEqual(sum(rgb[:3]) < 3 * 128, dark, lines[1])

    def test_fleet_tables_fit_at_1280(self):
        # Four saved documents, one on memory: every column of the fleet's
        # tables shows without a scrollbar.
        names = ["one-run.json", "runs-3.json", "cached.json", "memory.json"]
        r = subprocess.run([CLI, "merge", "--format", "json"] + names, capture_output=True,
                           cwd=SAVED, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        page = self.report(self.write("fleet.json", r.stdout), "--format", "html")
        probe = """<pre id="probe"></pre><script>
document.getElementById("page").addEventListener("load", () => {
  const d = document.getElementById("page").contentWindow.document, out = [];
  for (const e of d.querySelectorAll(".scroll")) {
    const t = e.querySelector("table");
    if (e.scrollWidth > e.clientWidth + 1) out.push("scrolls " + t.className);
  }
  document.getElementById("probe").textContent = out.join("\\n") || "fits";
});
</script>"""
        own, self.page = self.page, page
        try:
            frame = self.in_frame("fleet1280.html", 1280, 900, probe)
        finally:
            self.page = own
        dom = Dom(self.chromium("--window-size=1280,900", "--dump-dom", url="file://" + frame))
        self.assertEqual([e for e in dom.find("pre") if e[1].get("id") == "probe"][0][2], "fits")

    def test_screenshots(self):
        for width, height in ((1280, 2200), (375, 3000)):
            with self.subTest(width=width):
                shot = self.path(f"shot{width}.png")
                frame = self.in_frame(f"shot{width}.html", width, height)
                self.chromium(f"--window-size={width},{height}", "--screenshot=" + shot,
                              url="file://" + frame)
                self.assertEqual(png_size(shot), (width, height))
                self.assertGreater(os.path.getsize(shot), 20000)  # not a blank page
                target = os.environ.get("KESTRUM_HTML_SCREENSHOT")
                if width == 1280 and target:
                    shutil.copyfile(shot, target)

    def test_prints_on_a4(self):
        pdf = self.path("page.pdf")
        self.chromium("--no-pdf-header-footer", "--print-to-pdf=" + pdf,
                      url="file://" + self.write("page.html", self.page))
        with open(pdf, "rb") as f:
            boxes = re.findall(rb"/MediaBox\s*\[([^\]]*)\]", f.read())
        self.assertGreater(len(boxes), 0)
        for box in boxes:  # 210 x 297 mm in points
            self.assertEqual([round(float(v)) for v in box.split()], [0, 0, 595, 842])

    def test_report_of_the_saved_document_is_the_same_page(self):
        saved = self.write("saved.json", embedded_document(self.page))
        self.assertEqual(self.report(saved), self.page)
        out = self.path("again.html")
        self.assertEqual(self.report(saved, "-o", out), "")
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.page)


class Escaping(Workspace):
    """Texts from outside show as text, wherever the page puts them."""

    HOSTILE = [
        "<script>alert(1)</script>",
        "</title><img src=x onerror=alert(1)>",
        "a\"b'c&amp;d",
        "--><!-- x",
        "]]><svg onload=alert(1)>",
        "\x1b[31mred\x07",
    ]
    # Tags a page is made of; anything else came from a text.
    TAGS = {"html", "head", "meta", "title", "style", "body", "header", "h1", "h2", "h3", "p",
            "dl", "dt", "dd", "code", "section", "ul", "li", "strong", "div", "table", "caption",
            "thead", "tbody", "tr", "th", "td", "span", "svg", "desc", "rect", "line", "polyline",
            "circle", "text", "figure", "figcaption", "br", "article", "details", "summary",
            "pre", "footer", "a", "sup"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A real run in a directory named like a script, saved as a document.
        cls.hostile_dir = os.path.join(cls.work, HOSTILE_DIR)
        os.makedirs(cls.hostile_dir)
        cls.doc_path = os.path.join(cls.work, "base.json")
        r = kestrum(SHORT + ["--mask", "0x40", "--label", "<b>host</b>", "--format", "json",
                             "-o", cls.doc_path, cls.hostile_dir])
        assert r.returncode == 0, r.stderr.decode()
        with open(cls.doc_path, encoding="utf-8") as f:
            cls.doc = json.load(f)

    def assertOnlyText(self, page, shown):
        dom = Dom(page)
        self.assertEqual({e[0] for e in dom.elements} - self.TAGS, set())
        for tag, attrs, _ in dom.elements:
            self.assertEqual([a for a in attrs if a.startswith("on")], [], tag)
        self.assertIn(shown, "".join(dom.text))

    def test_directory_of_a_real_run(self):
        page = self.report(self.doc_path)
        self.assertOnlyText(page, self.hostile_dir)
        self.assertOnlyText(page, "<b>host</b>")

    def test_hostile_fields(self):
        fields = [
            ("directory", lambda d, v: d["target"].update(dir=v)),
            ("host name", lambda d, v: d["host"].update(name=v)),
            ("file system", lambda d, v: d["target"].update(fs_type=v)),
            ("device model", lambda d, v: d["target"].update(device={
                "name": "vda1", "disk": "vda", "model": v, "size_bytes": 1 << 30,
                "rotational": False})),
            ("warning", lambda d, v: d["warnings"].append(v)),
        ]
        for field, put in fields:
            for value in self.HOSTILE:
                with self.subTest(field=field, value=value):
                    doc = copy.deepcopy(self.doc)
                    put(doc, value)
                    page = self.report(self.write("hostile.json", json.dumps(doc)))
                    # Control characters show as \\xNN, as on a terminal.
                    shown = re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()), value)
                    self.assertOnlyText(page, shown)


HOSTILE_DIR = "<script>alert(1)</script> & \"q\""


class Report(Workspace):
    """kestrum report: what it reads, what it refuses, and the warnings."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.docs = []
        for name, args in (("one", ["--mask", "0x41"]), ("two", ["--mask", "0x40", "-n", "2"])):
            run_dir = os.path.join(cls.work, name + ".dir")
            os.makedirs(run_dir)
            path = os.path.join(cls.work, name + ".json")
            r = kestrum(SHORT + args + ["--label", name, "--format", "json", "-o", path, run_dir])
            assert r.returncode == 0, r.stderr.decode()
            cls.docs.append(path)

    def test_runs_give_medians_and_ranges(self):
        with open(self.docs[1]) as f:
            summary = json.load(f)["summary"]["rnd4k-q1t1-read"]
        dom = Dom(self.report(self.docs[1]))
        cell = [e for e in dom.find("td") if e[1].get("data-test") == "rnd4k-q1t1-read"][0]
        mbps = summary["mbps"]
        self.assertEqual(cell[2], human(mbps["median"]) +
                         f"{human(mbps['min'])}\u2013{human(mbps['max'])}")
        self.assertEqual(len(dom.find("polyline", **{"class": "line read"})), 3)  # 2 runs + latency

    def test_fleet_document(self):
        merged = self.write("merged.json", kestrum(["merge", "--format", "json"] + self.docs)
                            .stdout)
        dom = Dom(self.report(merged))
        fleet = [e[1]["data-test"] for e in dom.find("tr") if "data-test" in e[1]]
        self.assertEqual(fleet, ["seq1m-q8t1-read", "rnd4k-q1t1-read"])
        hosts = [e[2] for e in dom.find("h3") if e[2] in ("one", "two")]
        self.assertEqual(hosts, ["one", "two"])
        self.assertEqual(len(dom.find("svg", data_chart="fleet")), 2)

    def test_warnings_are_the_models_words(self):
        # The page words no warning of its own: it shows the tests that ran
        # buffered and what the run found in the words every format shows,
        # each once, and nothing for a detail field the run did not word.
        with open(self.docs[0]) as f:
            doc = json.load(f)
        detail = doc["runs"][0]["detail"]["tests"]
        detail[0].update(io="buffered", io_reason="EINVAL", buffer="pages", paused_intervals=3,
                         shared_device=True)
        detail[-1].update(io="buffered", io_reason="alignment")
        found = "test SEQ1M Q8T1 Read was paused for 2.5 s; its figures are low"
        doc["warnings"] = [found, found]
        path = self.write("warned.json", json.dumps(doc))
        warnings = [e[2] for e in Dom(self.report(path)).find("li")]
        self.assertTrue(warnings[0].startswith("Memory file system:"), warnings)
        self.assertEqual(sorted(warnings[1:]), sorted([
            "SEQ1M Q8T1 Read ran buffered: direct I/O refused by the file system: figures "
            "include the page cache.",
            detail[-1]["test"] + " ran buffered: the device's direct-I/O alignment exceeds the "
            "block size: figures include the page cache.",
            found + "."]))
        text = kestrum(["report", "--format", "text", path])
        self.assertEqual(text.returncode, 0, text.stderr)
        shown = " ".join(text.stdout.decode().split())
        for w in warnings[1:]:
            self.assertIn(w[:-1], shown)

    def test_fio_commands_keep_their_lines(self):
        # The commands are to be read and copied: one per line, as
        # --print-fio prints them, with no line break shown as \x0a.
        pre = Dom(self.report(self.docs[0])).find("pre")[0][2]
        self.assertNotIn("\\x0a", pre)
        self.assertEqual([line.split()[1] for line in pre.split("\n") if line.startswith("fio ")],
                         ["--name=seq1m-q8t1-read", "--name=rnd4k-q1t1-read"])

    def test_refused_with_exit_2(self):
        with open(self.docs[0]) as f:
            doc = json.load(f)
        cases = [
            ("not JSON", self.write("bad.json", "{\"schema\": "), "not valid JSON"),
            ("not a document", self.write("other.json", "{}"), "not a kestrum result document"),
            ("newer result schema", self.write("new.json", json.dumps(
                dict(doc, schema="kestrum-result/9"))), "newer than this kestrum reads"),
            ("newer merged schema", self.write("newm.json", '{"schema": "kestrum-merge/9"}'),
             "newer than this kestrum reads"),
            ("malformed merged", self.write("badm.json", '{"schema": "kestrum-merge/1"}'),
             "malformed merged document"),
            ("a directory", self.work, "Is a directory"),
            ("missing", self.path("none.json"), "No such file"),
        ]
        for what, path, reason in cases:
            with self.subTest(what):
                r = kestrum(["report", path])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode()
                self.assertTrue(err.startswith("kestrum report: "), err)
                self.assertIn(reason, err)
                self.assertEqual(err.count("\n"), 1, err)
        r = kestrum(["report"])
        self.assertEqual((r.returncode, r.stdout), (2, b""))


SAVED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "documents")


def saved(name):
    with open(os.path.join(SAVED, name)) as f:
        return json.load(f)


class Page(Workspace):
    """The page's bars, runs and steady-state verdicts, on saved real
    documents and copies of them with one field changed."""

    def page_of(self, name, doc):
        return self.report(self.write(name, json.dumps(doc)), "--format", "html")

    def test_bars_scale_like_the_text_table(self):
        # buffered.json: SEQ1M Q8T1 Read at thousands of MB/s beside RND4K
        # Q1T1 Read at a few hundred; each bar is measured against its kind.
        doc = saved("buffered.json")
        widths = {m[0]: float(m[1]) for m in re.findall(
            r'data-test="([a-z0-9-]+)">[^<]*(?:<span[^>]*>[^<]*</span>)?<svg class="bar"[^>]*>'
            r'<rect class="bar-[a-z]+" width="([0-9.]+)"', self.page_of("bars.json", doc))}
        summary = doc["summary"]
        seq = max(t["mbps"]["median"] for k, t in summary.items() if k.startswith("seq"))
        rnd = max(t["iops"]["median"] for k, t in summary.items() if k.startswith("rnd"))
        self.assertEqual(sorted(widths), sorted(summary))
        for key, t in summary.items():
            with self.subTest(key):
                want = (t["iops"]["median"] / rnd if key.startswith("rnd")
                        else t["mbps"]["median"] / seq)
                self.assertAlmostEqual(widths[key], max(0.5, want * 100), delta=0.06)

    def with_runs(self, n):
        """runs-3.json with its runs repeated to `n`."""
        doc = saved("runs-3.json")
        doc["runs"] = [copy.deepcopy(doc["runs"][k % 3]) for k in range(n)]
        doc["settings"]["runs"] = n
        return doc

    def test_runs_are_told_apart(self):
        cases = [
            # runs, the legend's items, the lines' classes (the last solid)
            (1, [], ["line read"]),
            (3, ["run 1", "run 2", "run 3"], ["line read dash1", "line read dash2", "line read"]),
            (7, ["runs 1\u20136", "run 7"],
             ["line read dash1", "line read dash2", "line read dash3", "line read dash1",
              "line read dash2", "line read dash3", "line read"]),
        ]
        for runs, legend, lines in cases:
            with self.subTest(runs=runs):
                doc = saved("memory.json") if runs == 1 else self.with_runs(runs)
                page = self.page_of(f"runs{runs}.json", doc)
                chart = page[page.index('data-chart="throughput"'):]
                chart = chart[:chart.index("</svg>")]
                drawn = re.findall(r'<polyline class="([^"]+)" opacity="[0-9.]+" points="[^"]+">'
                                   r'<title>run', chart)
                self.assertEqual(drawn, lines)
                self.assertEqual(re.findall(r'text-anchor="end">(runs? [^<]+)</text>', chart),
                                 legend)
                # 1 s runs are all too short to judge: said once, not once a run.
                self.assertEqual(page.count('<span class="verdict">too short to judge</span>'), 1)
                self.assertEqual(page.count("Every run: "), 1 if runs > 1 else 0)

    def test_the_page_judges_the_series_the_text_judges(self):
        def series(duration_ms, lengths):
            doc = saved("memory.json")
            doc["settings"]["duration_ms"] = duration_ms
            t = doc["runs"][0]["detail"]["tests"][0]
            t["mbps_over_time"] = [100.0] * len(lengths)
            t["interval_lengths_ms"] = lengths
            return doc
        cases = [
            # what, document, the verdict, whether the judged 5 s are shaded
            ("a 5 s test is too short: no band over the whole chart",
             series(5000, [250.0] * 20), "too short to judge", False),
            ("a 10 s test", series(10000, [250.0] * 40), "steady", True),
            ("a 10 s test whose samples ran late: 36 intervals cover its 10 s",
             series(10000, [277.8] * 36), "steady", True),
        ]
        for what, doc, verdict, band in cases:
            with self.subTest(what):
                path = self.write("steady.json", json.dumps(doc))
                page = self.report(path, "--format", "html")
                self.assertIn(f'<span class="verdict">{verdict}</span>', page)
                self.assertEqual('<rect class="window"' in page, band)
                text = self.report(path, "--format", "text")
                # The results row, then the row of the throughput over time.
                rows = [x for x in text.splitlines() if x.startswith("RND4K Q1T1 Read")]
                self.assertEqual(len(rows), 2, text)
                self.assertEqual(rows[1].endswith("  " + verdict),
                                 verdict != "too short to judge", rows[1])


    def test_a_plans_tests_name_their_engine_and_cpu_per_transfer(self):
        cases = [
            # what, run options, the engine named
            ("io_uring", ["--mask", "0x10"], "io_uring"),
            ("threads asked for", ["--mask", "0x10", "--engine", "threads"], "threads"),
        ]
        for what, options, engine in cases:
            with self.subTest(what):
                page = self.run_page("engine", ["-s", "64", "-t", "1"] + options, parent=SHM)
                notes = re.findall(r'<p class="engine">([^<]*)</p>', page)
                self.assertEqual(len(notes), 1, page)
                self.assertRegex(notes[0], r"^Engine: " + engine +
                                 r"\. CPU per transfer: [0-9.]+ \u00b5s \(the test&#39;s threads")
        # The seed's run (kestrum_start) reports neither.
        self.assertNotIn('<p class="engine">', self.page_of("seed.json", saved("memory.json")))

    def test_each_side_of_a_mix_has_its_p99(self):
        page = self.run_page("mix", ["-s", "64", "-t", "1", "--test", "rnd4k-q1t1-mix70"],
                             parent=SHM)
        row = re.search(r'<tr data-row="rnd4k-q1t1-mix70">.*?</tr>', page, re.S)
        self.assertIsNotNone(row, page)
        self.assertNotIn("\u2013", row.group(0))  # no side without a figure


class ComparePage(Workspace):
    """kestrum compare --format html on the saved documents of
    tests/data/documents/compare: the page's rows say what compare's JSON
    says."""

    COMPARE = os.path.join(SAVED, "compare")

    def test_rows_and_warnings_are_compares(self):
        with open(os.path.join(self.COMPARE, "half.json")) as f:
            other = json.load(f)
        other["target"]["fs_type"] = "xfs"
        other_fs = self.write("xfs.json", json.dumps(other))
        cases = [
            # what, BASE, NEW, a warning the page shows
            ("the same device twice", "same-1.json", "same-2.json", None),
            ("the device throttled to half", "same-1.json", "half.json", None),
            ("another file system", "same-1.json", other_fs, "the file systems differ: ext4 in "),
        ]
        for what, base, now, warning in cases:
            with self.subTest(what):
                args = [os.path.join(self.COMPARE, base), os.path.join(self.COMPARE, now)]
                r = kestrum(["compare", "--format", "html"] + args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                page = r.stdout.decode()
                j = json.loads(kestrum(["compare", "--format", "json"] + args).stdout)
                self.assertTrue(page.startswith("<!DOCTYPE html>"))
                rows = dict(re.findall(r'<tr data-test="([a-z0-9-]+)">(.*)</tr>', page))
                self.assertEqual(sorted(rows), sorted(j["tests"]))
                for key, t in j["tests"].items():
                    cells = re.findall(r"<td[^>]*>(.*?)</td>", rows[key])
                    self.assertEqual(cells[2], f"{t['ratio']:.3f}")
                    self.assertEqual(re.sub(r"<[^>]+>", "", cells[3]), t["verdict"])
                    self.assertEqual(cells[4], f"{t['p']:.3f}")
                self.assertEqual(len(re.findall(r'<rect class="hbar-', page)), len(rows))
                if warning:
                    self.assertIn("<li>" + warning, page)
                else:
                    self.assertNotIn('class="warnings"', page)


class PrintFio(Workspace):
    """--print-fio: fio accepts what it prints, and nothing runs."""

    def printed(self, args):
        r = kestrum(["--print-fio" + args[0]] + args[1:])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def test_options_per_test(self):
        # The huge-page options follow the machine (print_fio_test.HostPages).
        huge = ("--iomem=", "--hugepage-size=")
        common = ["--filename=" + os.path.join(self.work, TEST_FILE), "--filesize=200m",
                  "--ioengine=psync", "--direct=1", "--thread", "--iodepth=1", "--time_based",
                  "--runtime=2500ms", "--group_reporting"]
        seq = ["--rw=read:7m", "--bs=1m", "--numjobs=8", "--size=193m", "--offset_increment=1m"]
        rnd = ["--rw=randread", "--bs=4k", "--numjobs=32", "--size=200m", "--norandommap"]
        write = ["--rw=randwrite", "--bs=4k", "--numjobs=32", "--size=200m", "--norandommap"]
        uring = ["--ioengine=io_uring", "--fixedbufs", "--registerfiles", "--direct=1",
                 "--thread", "--time_based", "--runtime=2500ms", "--group_reporting",
                 "--filename=" + os.path.join(self.work, TEST_FILE), "--filesize=200m",
                 "--numjobs=1"]
        cases = [
            # what, options, each job's name and own options; on threads
            # unless the case says otherwise
            ("io_uring, the default engine", None,
             [("seq1m-q8t1-read", ["--rw=read", "--bs=1m", "--iodepth=8", "--size=200m"]),
              ("rnd4k-q32t1-read", ["--rw=randread", "--bs=4k", "--iodepth=32", "--size=200m",
                                    "--norandommap"])]),
            ("unique data, the default", ["--mask", "0x31"],
             [("seq1m-q8t1-read", seq), ("rnd4k-q32t1-read", rnd),
              ("rnd4k-q32t1-write", write + ["--scramble_buffers=1", "--refill_buffers"])]),
            ("the seed's data", ["--mask", "0x20", "--data", "seed"],
             [("rnd4k-q32t1-write", write + ["--scramble_buffers=0"])]),
            ("zeros", ["--mask", "0x20", "--data", "zeros"],
             [("rnd4k-q32t1-write", write + ["--zero_buffers", "--scramble_buffers=0"])]),
            ("a mix and a block of its own", ["--test", "rnd4k-q1t1-mix70", "--test",
                                              "seq128k-q2t1-write", "--data", "seed"],
             [("rnd4k-q1t1-mix70", ["--rw=randrw", "--rwmixread=70", "--bs=4k", "--numjobs=1",
                                    "--size=200m", "--norandommap", "--scramble_buffers=0"]),
              ("seq128k-q2t1-write", ["--rw=write:128k", "--bs=128k", "--numjobs=2",
                                      "--size=204672k", "--offset_increment=128k",
                                      "--scramble_buffers=0"])]),
        ]
        for what, options, want in cases:
            with self.subTest(what):
                engine = uring if options is None else common
                options = ["--mask", "0x11"] if options is None else options + [
                    "--engine", "threads"]
                text = self.printed(["", "-s", "200", "-t", "2.5"] + options + [self.work])
                lines = [[w for w in shlex.split(line) if not w.startswith(huge)]
                         for line in text.splitlines() if line.startswith("fio ")]
                self.assertEqual([line[1] for line in lines], ["--name=" + n for n, _ in want])
                for line, (_, own) in zip(lines, want):
                    self.assertEqual(sorted(line[2:]), sorted(engine + own))
                if what.startswith("unique"):
                    for note in ("clat", "MB/s", "huge page", "one cursor they", "refill_buffers"):
                        self.assertIn(note, text)

    def test_nothing_is_created(self):
        missing = self.path("not-yet")
        self.printed(["", missing])
        self.printed(["=jobfile", self.work])
        self.assertFalse(os.path.exists(missing))
        self.assertFalse(os.path.exists(self.path(TEST_FILE)))
        r = kestrum(["--print-fio=yaml", self.work])
        self.assertEqual((r.returncode, r.stdout), (2, b""))

    @unittest.skipIf(shutil.which("fio") is None, "fio is not installed")
    def test_fio_parses_what_is_printed(self):
        dirs = [("plain", "plain"), ("blank and colon", "a b:c"), ("fio comment marks", "x#y;z"),
                ("a newline and quotes", "n\nl'\"$x"),
                # fio evaluates these words of a job file as arithmetic.
                ("fio's $ncpus", "c$ncpus"), ("fio's $pagesize", "p$pagesize"),
                ("fio's $mb_memory", "m$mb_memory")]
        for what, name in dirs:
            run_dir = self.path(name)
            os.makedirs(run_dir, exist_ok=True)
            with self.subTest(what, form="commands"):
                text = self.printed(["", "-s", "64", run_dir])
                # Each fio line with --parse-only, run by the shell as printed.
                script = "set -e\n" + "".join(
                    line + (" --parse-only" if line.startswith("fio ") else "") + "\n"
                    for line in text.splitlines())
                r = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                                   cwd="/", timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(text.count("\nfio "), 8)
            with self.subTest(what, form="jobfile"):
                job = self.write("job.fio", self.printed(["=jobfile", "-s", "64", run_dir]))
                r = subprocess.run(["fio", "--showcmd", job], capture_output=True, text=True,
                                   cwd=run_dir, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                # fio prints the options unquoted, as it holds them.
                self.assertEqual(r.stdout.count(" --stonewall "), 8)
                path = os.path.join(run_dir, TEST_FILE).replace(":", "\\:")
                names = [" --filename=" + path + " ", " --filename=" + TEST_FILE + " "]
                self.assertEqual(len([n for n in names if n in r.stdout]), 1, r.stdout)
                r = subprocess.run(["fio", "--parse-only", job], capture_output=True, text=True,
                                   cwd=run_dir, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)

    @unittest.skipIf(shutil.which("fio") is None, "fio is not installed")
    def test_a_printed_command_runs(self):
        run_dir = self.path("fio run: here")
        os.makedirs(run_dir)
        # The job's buffers come from the huge-page pool, which every checkout
        # on this machine shares: the lock of bench/compare keeps the others'
        # changes out while the printed set-up lines fill it and give back.
        with open("/run/lock/kestrum-hugepages.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            text = self.printed(["", "-s", "64", "-t", "1", "--tests", "seq1m-q8t1-read",
                                 "--engine", "threads", run_dir])
            line = [line for line in text.splitlines() if line.startswith("fio ")][0]
            echo = [line[1:].strip() for line in text.splitlines()
                    if line.startswith("#     echo ")]
            if echo and os.geteuid() != 0:
                self.skipTest("the huge-page pool needs pages, and only root may add them")
            if echo:
                self.addCleanup(subprocess.run, ["sh", "-c", echo[1]], check=True)
                subprocess.run(["sh", "-c", echo[0]], check=True)
                want = echo[0].split()[1]
                with open("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages") as f:
                    if f.read().strip() != want:
                        self.skipTest("the kernel could not fill the huge-page pool")
            r = subprocess.run(shlex.split(line) + ["--output-format=json"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        job = json.loads(r.stdout[r.stdout.index("{"):])["jobs"][0]
        self.assertEqual(job["jobname"], "seq1m-q8t1-read")
        self.assertGreater(job["read"]["total_ios"], 0)  # the 8 jobs, reported as one
        self.assertEqual(os.path.getsize(os.path.join(run_dir, TEST_FILE)), 64 << 20)


if __name__ == "__main__":
    unittest.main()
