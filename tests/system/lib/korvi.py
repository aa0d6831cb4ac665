#!/usr/bin/env python3
"""Shared steps of the Python checks in tests/system/ (and of bench/), and
the one reader of the documentation's checked blocks, which the bash checks
call too:

    python3 tests/system/lib/korvi.py block NAME          prints a checked block
    python3 tests/system/lib/korvi.py shows NAME FILE     fails unless FILE's lines are
                                                          the block's ("..." for any lines)
    python3 tests/system/lib/korvi.py normalise HOST      stdin to stdout, see normalise()
    python3 tests/system/lib/korvi.py skips JUNIT [WORD]  fails when a test skipped
                                                          (for a reason without WORD)
    python3 tests/system/lib/korvi.py lint                fails on an unmarked block, a pipe
                                                          into grep -q, a wait of a script's own
    python3 tests/system/lib/korvi.py unread RECORD       the marks that no check read

A block of README.md or of a page of doc/ that CI runs or compares is
marked by a comment on the line before its fence, which a reader does not
see and won't reword by accident:

    <!-- ci: NAME -->
    ```sh
    ...
    ```

A block of what a recipe shows is marked NAME:output. In the man page, a
comment line `.\\" ci: NAME` marks the example (.EX ... .EE) after it.
"""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

PORT = 17825
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DEADLINE = 10  # seconds for any one event


def version():
    """The version of this tree, the newest entry of its Debian changelog's."""
    with open(os.path.join(ROOT, "debian/changelog"), encoding="utf-8") as f:
        return re.match(r"korvi-logger \(([0-9.]+)-", f.readline()).group(1)


BANNER = f"KORVI Logger (v{version()})\n".encode()
STOPPED = b"KORVI Logger stopped.\n"

MARK = re.compile(r"^ *<!-- ci: ([\w./:-]+) -->$", re.M)
# A block may be indented, in a list item; its mark then has the same indent.
MARKED_BLOCK = re.compile(r"^( *)<!-- ci: ([\w./:-]+) -->\n\1```(\w*)[^\n]*\n(.*?)^\1```$", re.M | re.S)
MAN_MARK = re.compile(r'^\.\\" ci: ([\w./:-]+)$', re.M)
MAN_BLOCK = re.compile(r'^\.\\" ci: ([\w./:-]+)\n(?:\.RS[^\n]*\n)?\.EX\n(.*?)^\.EE$', re.M | re.S)
# A block that no check runs says so, and what was seen, on what, instead.
BY_HAND = re.compile(r"^ *<!-- by hand: .+ -->$")
MAN_BY_HAND = re.compile(r'^\.\\" by hand: .+$')
# The escapes the man page's examples may use, and what they stand for.
ROFF = {r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\e": "\\", r"\&": "", r"\(ga": "`"}


def fail(check, message):
    sys.exit(f"{check}: {message}")


SKIPPED = 77  # as automake's test drivers take it, and tests/system/run


def skip(reason):
    """Ends a check that can't run here, saying why ("skipped: REASON", which
    the runner shows), with status 77."""
    print(f"skipped: {reason}", file=sys.stderr)
    sys.exit(SKIPPED)


def need_root():
    if os.geteuid() != 0:
        skip("needs root (network namespaces, containers)")


def need(tool, package):
    """Skips the check unless `tool` is installed; `package` has it."""
    if shutil.which(tool) is None:
        skip(f"needs {tool} (apt-get install {package})")


def unroff(text, where):
    """The shell text of a man page example; fails on an escape it does not know."""
    out = re.sub(r"\\\(..|\\.", lambda m: ROFF.get(m.group(0), "\0"), text)
    if "\0" in out:
        fail(where, f"an escape outside {sorted(ROFF)} in: {text!r}")
    return out


def doc_files():
    return [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "doc", "*.md")))


def blocks():
    """{name: (language, text)} for every marked block of README.md, the
    pages of doc/ and the man page. Fails when a mark is not right before a
    block, or names a block twice."""
    found = {}

    def add(name, language, text, where):
        if name in found:
            fail(where, f"two blocks are marked '{name}'")
        found[name] = (language, text)

    for path in doc_files():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        where = os.path.relpath(path, ROOT)
        for m in MARKED_BLOCK.finditer(text):
            indent = m.group(1)
            body = "".join(line[len(indent):] if line.startswith(indent) else line
                           for line in m.group(4).splitlines(keepends=True))
            add(m.group(2), m.group(3), body, where)
        stray = set(MARK.findall(text)) - {m.group(2) for m in MARKED_BLOCK.finditer(text)}
        if stray:
            fail(where, f"marks not on the line before a fenced block: {sorted(stray)}")
    man = os.path.join(ROOT, "doc", "korvi-logger.1")
    if os.path.exists(man):
        with open(man, encoding="utf-8") as f:
            text = f.read()
        for m in MAN_BLOCK.finditer(text):
            example = unroff(m.group(2), "doc/korvi-logger.1").replace("@PROJECT_VERSION@", version())
            add(m.group(1), "sh", example, "doc/korvi-logger.1")
        stray = set(MAN_MARK.findall(text)) - {m.group(1) for m in MAN_BLOCK.finditer(text)}
        if stray:
            fail("doc/korvi-logger.1", f"marks not right before an example (.EX): {sorted(stray)}")
    return found


def block(name):
    """The text of the block marked `name`; fails when there is none. Where
    KORVI_BLOCKS_READ names a file (tests/system/run sets it), adds the name
    to it: a mark that no check reads is found so."""
    found = blocks()
    if name not in found:
        fail("doc", f"no block marked '{name}' (a line '<!-- ci: {name} -->' before it)")
    record = os.environ.get("KORVI_BLOCKS_READ")
    if record:
        with open(record, "a", encoding="utf-8") as f:
            f.write(name + "\n")
    return found[name][1]


def unmarked_blocks():
    """Where a block a user may run or paste (a fence with a language, an
    example of the man page) has neither a ci: mark nor a by-hand note."""
    found = []
    for path in doc_files():
        where = os.path.relpath(path, ROOT)
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        fenced = False
        for i, line in enumerate(lines):
            if not line.lstrip().startswith("```"):
                continue
            fenced = not fenced
            before = lines[i - 1] if i > 0 else ""
            if fenced and line.strip() != "```" and not (MARK.match(before) or BY_HAND.match(before)):
                found.append(f"{where}:{i + 1}: {line.strip()} block with no ci: mark or by-hand note")
    man = os.path.join(ROOT, "doc", "korvi-logger.1")
    with open(man, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line != ".EX":
            continue
        j = i - 1 if lines[i - 1].startswith(".RS") else i
        if not (MAN_MARK.match(lines[j - 1]) or MAN_BY_HAND.match(lines[j - 1])):
            found.append(f"doc/korvi-logger.1:{i + 1}: an example with no ci: mark or by-hand note")
    return found


def scripts():
    """The bash scripts of the checks, the benchmarks and CI, as git tracks them."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "tests/system", "bench", ".ci"],
                            capture_output=True, text=True, check=True).stdout.split()
    found = []
    for name in listed:
        path = os.path.join(ROOT, name)
        with open(path, encoding="utf-8", errors="replace") as f:
            first = f.readline()
        if first.startswith("#!/usr/bin/env bash") or first.startswith("# shellcheck shell=bash"):
            found.append(name)
    return found


# A pipe that ends in grep -q: grep leaves at its first match, and under
# pipefail the writer's SIGPIPE fails the pipe although the text was there.
PIPE_INTO_QUIET_GREP = re.compile(r"\|\s*grep\s+(?:-[A-Za-z]*q|--quiet|--silent)")
# A loop that sleeps: a wait of its own, where wait_until is the one wait.
COUNTED_LOOP = re.compile(r"\bfor \w+ in \$\(seq\b")


def unsound_lines():
    """Where a script has a pipe into grep -q, or a wait loop of its own."""
    found = []
    for name in scripts():
        with open(os.path.join(ROOT, name), encoding="utf-8", errors="replace") as f:
            raw = f.read().splitlines()
        lines = [line.split(" # ")[0] for line in raw]
        for number, code in enumerate(lines, 1):
            if PIPE_INTO_QUIET_GREP.search(code):
                found.append(f"{name}:{number}: a pipe into grep -q: grep a file or a string, "
                             "or send grep's output to /dev/null")
            # The guest's init runs a wait of its own: lib.sh is not there.
            if COUNTED_LOOP.search(code) and "# in the guest, without lib.sh" not in raw[number - 1]:
                body = lines[number - 1:]
                end = next((i for i, line in enumerate(body) if re.search(r"\bdone\b", line)), 0)
                if any(re.search(r"\bsleep\b", line) for line in body[:end + 1]):
                    found.append(f"{name}:{number}: a wait loop of its own: use wait_until")
    return found


def lint():
    """Fails, naming each, when a block or example is unmarked, or a script
    has a line that lets a check fail by chance."""
    blocks()  # its own faults: marks away from their blocks, names twice
    found = unmarked_blocks() + unsound_lines()
    for problem in found:
        print(problem)
    if found:
        fail("lint", f"{len(found)} problems")
    print(f"lint: {len(blocks())} marked blocks, every block marked, {len(scripts())} scripts sound")


def unread_marks(record):
    """The marks that no check read, by the record of a run of them all."""
    with open(record, encoding="utf-8") as f:
        read = set(f.read().split())
    return sorted(name for name in blocks() if name not in read)


def normalise(output, host=None):
    """Puts the example time, host and process ids of the documentation into
    syslog lines (bytes), the parts of a recipe's output that differ from
    run to run: "<13>Dec 10 12:00:00 myhost sensor3[1234]: ..."."""
    host = re.escape((host or socket.gethostname().split(".")[0]).encode())
    output = re.sub(rb"(<\d+>)[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (" + host + rb" )?",
                    lambda m: m.group(1) + b"Dec 10 12:00:00 " + (b"myhost " if m.group(2) else b""),
                    output)
    # RFC 5424's header: "<13>1 2026-12-10T12:00:00.000000+00:00 myhost sensor3 1234 - - ".
    output = re.sub(rb"(<\d+>1 )\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:[+-]\d\d:\d\d|Z) (" + host +
                    rb" )?(\S+) \d+ ",
                    lambda m: m.group(1) + b"2026-12-10T12:00:00.000000+00:00 " +
                    (b"myhost " if m.group(2) else b"") + m.group(3) + b" 1234 ", output)
    output = re.sub(rb'x-pid="\d+"', b'x-pid="1234"', output)
    return re.sub(rb"(<\d+>Dec 10 12:00:00 [^\n]*?[\w.-]+)\[\d+\]: ", rb"\1[1234]: ", output)


def shows(name, text):
    """Says how the lines of `text` differ from the block marked `name`, in
    which a line "..." stands for any number of lines, and a line "...TEXT"
    for a line that ends with TEXT; "" when they don't."""
    want = block(name).splitlines()
    got = text.splitlines()

    def match(w, g):
        if w == len(want):
            return g == len(got)
        if want[w] == "...":
            return any(match(w + 1, k) for k in range(g, len(got) + 1))
        if want[w].startswith("..."):  # a line that ends so
            return g < len(got) and got[g].endswith(want[w][3:]) and match(w + 1, g + 1)
        return g < len(got) and got[g] == want[w] and match(w + 1, g + 1)

    if match(0, 0):
        return ""
    return f"the block '{name}':\n" + "\n".join(want) + "\nbut this was shown:\n" + "\n".join(got)


def own_network():
    """Reruns this check in network and mount namespaces of its own, with
    loopback up: nothing on the host's UDP 17825 is touched or needed."""
    if os.environ.get("KORVI_OWN_NETWORK"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    os.environ["KORVI_OWN_NETWORK"] = os.path.basename(sys.argv[0])
    os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                          sys.executable, *sys.argv])


def wait_for(predicate, what, deadline=DEADLINE):
    """Asks `predicate` until it gives something true, and returns that;
    raises TimeoutError(what) after `deadline` seconds."""
    end = time.monotonic() + deadline
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.01)


def socket_inodes(pid):
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def port_sockets(pid=None):
    """Rows of /proc/net/udp and udp6 for sockets on PORT (of process `pid`
    only, if given): each a dict with its queue in bytes and its drops."""
    inodes = socket_inodes(pid) if pid else None
    rows = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except FileNotFoundError:  # a kernel without IPv6
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) != PORT:
                continue
            if inodes is not None and fields[9] not in inodes:
                continue
            rows.append({"rx_queue": int(fields[4].split(":")[1], 16), "drops": int(fields[12])})
    return rows


def port_held(pid=None):
    """True when something (process `pid`, if given) holds UDP PORT."""
    return bool(port_sockets(pid))


def send(text, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text, (host, PORT))


def start_logger(command, stdout, **popen_args):
    """Starts a logger (or a command that starts one) and waits until that
    process holds the port. Raises RuntimeError when it ends first."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, **popen_args)
    try:
        wait_for(lambda: proc.poll() is not None or port_held(proc.pid),
                 f"{command[0]} did not bind UDP {PORT}")
    except TimeoutError:
        stop(proc)
        raise
    if proc.poll() is not None:
        raise RuntimeError(f"{command[0]} ended at start with {proc.returncode} "
                           f"(is UDP {PORT} free?)")
    return proc


def stop(proc, grace=DEADLINE):
    """Ends a process we started: SIGINT (the logger's stop), then SIGKILL
    after `grace` seconds. Returns its exit status (negative: a signal)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def skip_reasons(junit):
    """(test, reason) for every skipped test in a JUnit file, as ctest
    (--output-junit) or a GoogleTest program (--gtest_output=xml) writes
    one. ctest keeps GoogleTest's reason in the test's output."""
    found = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        said = re.search(r"Skipped\n(.*?)\n", case.findtext("system-out") or "")
        message = (skipped.get("message") or "").splitlines() or [""]
        reason = said.group(1) if said else message[-1]
        # ctest names a table's case "Test/Case  # GetParam() = Case".
        name, group = (case.get(key, "").split("  # ")[0] for key in ("name", "classname"))
        found.append((name if group in ("", name) else f"{group}.{name}", reason))
    return found


def check_skips(junit, allowed=None):
    """Fails unless every test ran, or skipped for a reason that says `allowed`."""
    skips = skip_reasons(junit)
    for test, reason in skips:
        print(f"   skipped {test}: {reason}")
    wrong = [t for t, reason in skips if allowed is None or allowed not in reason]
    if wrong:
        fail("skips", f"{len(wrong)} tests skipped" +
             (f" for another reason than '{allowed}'" if allowed else "") + f": {wrong}")
    total = sum(1 for _ in ET.parse(junit).getroot().iter("testcase"))
    print(f"   {total - len(skips)} of {total} tests ran" +
          (f"; {len(skips)} skipped, each for '{allowed}'" if skips else ", none skipped"))


def main(argv):
    if len(argv) == 3 and argv[1] == "block":
        sys.stdout.write(block(argv[2]))
    elif len(argv) == 3 and argv[1] == "normalise":
        sys.stdout.buffer.write(normalise(sys.stdin.buffer.read(), argv[2]))
    elif len(argv) == 4 and argv[1] == "shows":
        with open(argv[3], encoding="utf-8", errors="surrogateescape") as f:
            differs = shows(argv[2], f.read())
        if differs:
            sys.exit(differs)
    elif len(argv) in (3, 4) and argv[1] == "skips":
        check_skips(argv[2], argv[3] if len(argv) == 4 else None)
    elif len(argv) == 2 and argv[1] == "lint":
        lint()
    elif len(argv) == 3 and argv[1] == "unread":
        for mark in unread_marks(argv[2]):
            print(mark)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
