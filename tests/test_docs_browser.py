"""The built documentation in a real browser: headless Chromium opens the front page, the
gallery and one of its examples, as a reader would from ``build/docs/html``.

Each page must load with no JavaScript error, no failed load (a missing image, script or
style sheet, or anything from outside the machine: every host name is mapped to nowhere)
and every image decoded; a screenshot of each goes to ``build/docs/screenshots/``.
Chromium is driven over the DevTools protocol on a pipe (``--remote-debugging-pipe``),
so no port is opened.  Skips when Chromium or the built site is missing, unless
VANTREL_REQUIRE_BROWSER=1 (as in CI), where that is a failure.
"""

import base64
import fcntl
import json
import os
import pathlib
import select
import shutil
import subprocess
import time

import pytest

from support.site import require_site

pytestmark = pytest.mark.slow

ROOT = pathlib.Path(__file__).resolve().parent.parent
HTML = ROOT / "build" / "docs" / "html"
SHOTS = ROOT / "build" / "docs" / "screenshots"
PAGES = [("index.html", 0), ("auto_examples/index.html", 8), ("auto_examples/plot_01_outliers.html", 1),
         ("sg_execution_times.html", 0), ("auto_examples/sg_execution_times.html", 0),
         ("user_guide/standard_errors.html", 0)]
# What a page may ask for: the site's own files and what the page makes itself.
LOCAL_SCHEMES = ("file:///", "data:", "blob:", "about:")  # a file URL with a host is a remote share
TIMEOUT = 60.0
# Every image, lazy or not, is asked for now; a src that does not load is reported.
IMAGES_JS = """
Promise.all(Array.from(document.images).map(img => {
    img.loading = "eager";
    return img.decode().then(() => null, () => img.currentSrc || img.src);
})).then(failed => ({failed: failed.filter(x => x !== null), count: document.images.length,
                     gallery: document.querySelectorAll("img.sphx-glr-single-img, img.sphx-glr-multi-img,"
                                                        + " .sphx-glr-thumbcontainer img").length}))
"""


def _missing(reason):
    require_site(reason)


def _high_fd(fd):
    # Above the two numbers the child must receive, so that placing them clobbers nothing.
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


class DevTools:
    """Chromium over ``--remote-debugging-pipe``: it reads commands on fd 3 and writes
    replies and events on fd 4, each a JSON text ended by a NUL byte."""

    def __init__(self, exe, profile):
        cmd_r, cmd_w = (_high_fd(fd) for fd in os.pipe())
        res_r, res_w = (_high_fd(fd) for fd in os.pipe())

        def place():
            os.dup2(cmd_r, 3)
            os.dup2(res_w, 4)

        # A sanitized test run preloads its runtimes: the browser is not under test.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.proc = subprocess.Popen(
            [exe, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-extensions", "--host-resolver-rules=MAP * ~NOTFOUND",
             "--window-size=1280,900", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=place, env=env)
        for fd in (cmd_r, res_w):
            os.close(fd)
        self.out, self.inp = cmd_w, res_r
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer in time")
            ready, _, _ = select.select([self.inp], [], [], left)
            if ready:
                chunk = os.read(self.inp, 1 << 16)
                if not chunk:
                    raise RuntimeError(f"Chromium closed its pipe (exit status {self.proc.poll()})")
                self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    def wait_for(self, method, session):
        deadline = time.monotonic() + TIMEOUT
        for event in self.events:
            if event.get("method") == method and event.get("sessionId") == session:
                return event
        while True:
            event = self._read_message(deadline)
            self.events.append(event)
            if event.get("method") == method and event.get("sessionId") == session:
                return event

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.out)
        os.close(self.inp)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    require_site()
    exe = next((shutil.which(name) for name in ("chromium", "chromium-browser") if shutil.which(name)), None)
    if exe is None:
        _missing("Chromium is not installed (Debian's package: apt-get install chromium)")
    if not (HTML / "index.html").is_file():
        _missing(f"the documentation is not built: run ./scripts/docs (no {HTML / 'index.html'})")
    tools = DevTools(exe, tmp_path_factory.mktemp("chromium-profile"))
    yield tools
    tools.close()


def _problems(events, session):
    """JavaScript errors and failed loads among the page's events."""
    found = []
    for event in events:
        if event.get("sessionId") != session:
            continue
        params = event.get("params", {})
        if event.get("method") == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            found.append(f"JavaScript error: {details.get('exception', {}).get('description') or details['text']}")
        elif event.get("method") == "Runtime.consoleAPICalled" and params.get("type") == "error":
            found.append("console.error: " + " ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
        elif event.get("method") == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            found.append(f"{entry['text']} {entry.get('url', '')}".strip())
        elif event.get("method") == "Network.loadingFailed" and not params.get("canceled"):
            found.append(f"failed load: {params.get('errorText')}")
        elif event.get("method") == "Network.requestWillBeSent":
            url = params.get("request", {}).get("url", "")
            if not url.startswith(LOCAL_SCHEMES):
                found.append(f"request outside the site: {url}")
    return found


def visit(browser, url):
    """Opens ``url`` in a new tab; gives the page's problems, its images and a screenshot."""
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    try:
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.call(f"{domain}.enable", session)
        browser.call("Page.navigate", session, url=url)
        browser.wait_for("Page.loadEventFired", session)
        images = browser.call("Runtime.evaluate", session, expression=IMAGES_JS, awaitPromise=True,
                              returnByValue=True)["result"]["value"]
        # Scripts that run after the load (MathJax, the theme's) have had their turn by now.
        browser.call("Runtime.evaluate", session, awaitPromise=True,
                     expression="new Promise(done => setTimeout(done, 1500))")
        size = browser.call("Page.getLayoutMetrics", session)["cssContentSize"]
        clip = {"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 8000), "scale": 1}
        shot = browser.call("Page.captureScreenshot", session, format="png", clip=clip,
                            captureBeyondViewport=True)["data"]
        problems = _problems(browser.events, session)
    finally:
        browser.call("Target.closeTarget", targetId=target)
    return problems, images, base64.b64decode(shot)


@pytest.mark.parametrize("page, at_least", PAGES, ids=[page for page, _ in PAGES])
def test_page_loads_cleanly_with_its_images(browser, page, at_least):
    problems, images, png = visit(browser, (HTML / page).as_uri())
    SHOTS.mkdir(parents=True, exist_ok=True)
    (SHOTS / (page.replace("/", "_").removesuffix(".html") + ".png")).write_bytes(png)
    assert png.startswith(b"\x89PNG") and len(png) > 10_000, "the screenshot is empty"
    assert not problems, "\n".join(problems)
    assert not images["failed"], f"images that do not load: {images['failed']}"
    assert images["gallery"] >= at_least, f"{images['gallery']} gallery image(s) on {page}, expected {at_least}"


@pytest.mark.parametrize("tag", [
    '<script src="https://cdn.example.org/lib.js"></script>',
    '<link rel="stylesheet" href="//cdn.example.org/style.css">',
    '<img src="http://198.51.100.7/logo.png" alt="">',
])
def test_a_page_with_a_remote_load_is_rejected(browser, tmp_path, tag):
    """The check itself: a page of the site with one remote load planted in it fails,
    whether the host resolves or not (a numeric address needs no lookup)."""
    page = tmp_path / "planted.html"
    page.write_text((HTML / "index.html").read_text().replace("</head>", f"{tag}</head>", 1))
    problems, _, _ = visit(browser, page.as_uri())
    assert any(p.startswith("request outside the site:") for p in problems), problems


def test_no_page_of_the_site_names_a_remote_load():
    """Every page, not only those the browser opens: no script, style sheet, image or frame
    from a host."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("offline_pages", ROOT / "docs" / "_ext" / "offline_pages.py")
    require_site()
    offline = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(offline)
    except ImportError:
        pytest.skip("Sphinx is not installed here")
    pages = sorted(HTML.rglob("*.html"))
    assert pages
    remote = [str(p.relative_to(HTML)) for p in pages if offline.REMOTE.search(p.read_text(errors="replace"))]
    assert not remote, remote


# Every line of a code block in view at the width of a laptop's screen: none hidden behind a
# scroll bar (the page's columns leave the article room for them).
WIDE_PAGES = ["getting_started.html"]
OVERFLOW_JS = """
Array.from(document.querySelectorAll("pre")).filter(p => p.scrollWidth > p.clientWidth + 1)
    .map(p => p.textContent.split("\\n").reduce((a, l) => l.length > a.length ? l : a, ""))
"""


@pytest.mark.parametrize("page", WIDE_PAGES)
def test_code_blocks_show_their_lines_whole_at_1280_pixels(browser, page):
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    try:
        browser.call("Page.enable", session)
        browser.call("Page.navigate", session, url=(HTML / page).as_uri())
        browser.wait_for("Page.loadEventFired", session)
        width = browser.call("Runtime.evaluate", session, expression="window.innerWidth",
                             returnByValue=True)["result"]["value"]
        blocks = browser.call("Runtime.evaluate", session, expression="document.querySelectorAll('pre').length",
                              returnByValue=True)["result"]["value"]
        cut = browser.call("Runtime.evaluate", session, expression=OVERFLOW_JS, returnByValue=True)["result"]["value"]
    finally:
        browser.call("Target.closeTarget", targetId=target)
    assert width == 1280 and blocks >= 3
    assert not cut, f"code blocks cut off at {width} px, their longest lines: {cut}"
