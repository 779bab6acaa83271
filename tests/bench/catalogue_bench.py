#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Times Lanvane on catalogues of 1k, 10k and 100k configurations against an anchor measured in
the same run, alternating the two so that drift in the machine's load hits both alike:

  list     `lanvanectl list` against Python's configparser reading the same catalogue, sorting it
           by title and printing it (CPU time, user + system);
  window   the main window started on the catalogue until its list has painted, against a bare
           Qt main window until it has painted (wall time from the start of the process);
  capture  `lanvanectl capture TITLE` (the whole catalogue rewritten) against a bare
           `netsh interface ip dump` (CPU time of the process and its children);
  apply    `lanvanectl apply N` of the last configuration filed against a bare `netsh exec` of
           the same dump (CPU time of the process and its children). A second line, "floor",
           measured in the same turns against the same anchor, shows what three processes cost
           whatever the launcher does: the same batch file run by the shell, started by another
           shell instead of lanvanectl.

Prints the median of each side and their ratio, per size, with the goal. Capture and apply run
netsh, so the whole benchmark runs in a private network namespace (`unshare -n`, which needs
root); without root those two are skipped and the others still run. netsh's resolver file is a
scratch file, never the machine's.

Usage: tests/bench/catalogue_bench.py [BUILD_DIR]   (default build/)
  RUNS=N       runs per measure and size (default 11)
  SIZES=a,b    catalogue sizes (default 1000,10000,100000)
  ONLY=a,b     measures to run (default list,window,capture,apply)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")), "bin")
RUNS = int(os.environ.get("RUNS", "11"))
SIZES = [int(s) for s in os.environ.get("SIZES", "1000,10000,100000").split(",")]
ONLY = os.environ.get("ONLY", "list,window,capture,apply").split(",")

# Goals, held at the largest size: (ratio at most, absolute milliseconds at most or None).
GOALS = {
    "list": (0.1, 150),
    "window": (4.0, None),
    "window0": (1.2, None),
    "capture": (5.0, None),
    "apply": (3.0, None),
}

# What the anchor of `list` does: the catalogue parsed by configparser, sorted by title, printed.
ANCHOR_LIST = r"""
import configparser, sys
p = configparser.ConfigParser(strict=False, interpolation=None)
p.optionxform = str
p.read("config/config.ini", encoding="gb18030")
files = p["CONFFILELIST"] if p.has_section("CONFFILELIST") else {}
titles = p["CONFTITLELIST"] if p.has_section("CONFTITLELIST") else {}
rows = sorted((titles.get(k, "none"), k, files[k]) for k in files)
sys.stdout.write("".join("%s\t%s\t%s\n" % (k, t, f) for t, k, f in rows))
"""


def write_catalogue(directory, count):
    """A catalogue of `count` configurations with distinct mixed Latin and Chinese titles, filed in
    an order unrelated to their caption order (the same one list_bench makes)."""
    os.makedirs(os.path.join(directory, "config"), exist_ok=True)
    words = ["办公室", "Home", "家", "lab", "Office", "实验室", "会议室", "wifi"]
    files = ["[GLOBAL]", "count=%d" % count, "[CONFFILELIST]"]
    titles = ["[CONFTITLELIST]"]
    for n in range(count):
        mixed = (n * 2654435761) & 0xFFFFFFFF
        files.append("%d=netconfig%d.txt" % (n, n))
        titles.append("%d=%s %d" % (n, words[mixed % 8], mixed))
    with open(os.path.join(directory, "config", "config.ini"), "wb") as out:
        out.write(("\r\n".join(files + titles) + "\r\n").encode("gb18030"))


def cpu_run(argv, cwd, stdout=subprocess.DEVNULL, env=None):
    """Runs argv; returns the CPU time (user + system, the process and the children it waited
    for) in milliseconds. Fails on a non-zero exit status."""
    process = subprocess.Popen(argv, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != 0:
        sys.exit("catalogue_bench: %s failed (%d): %s" % (" ".join(argv), process.returncode, errors))
    return (usage.ru_utime + usage.ru_stime) * 1000.0


def window_run(mode, cwd):
    """Milliseconds from the start of window_bench to the end of its first paint."""
    start = time.monotonic_ns()
    out = subprocess.run([os.path.join(BIN, "window_bench"), mode], cwd=cwd, check=True,
                         capture_output=True, text=True).stdout.split()
    return (int(out[0]) - start) / 1e6


def alternate(*sides):
    """Runs each side RUNS times, in turn, after one warm-up each; their medians, in order."""
    for side in sides:
        side()
    times = [[] for _ in sides]
    for _ in range(RUNS):
        for side, kept in zip(sides, times):
            kept.append(side())
    return [statistics.median(kept) for kept in times]


rows = []


def report(measure, size, ours, anchor, anchor_name, goal_key, ours_name="lanvane"):
    ratio = ours / anchor if anchor else float("inf")
    if goal_key in GOALS:
        goal, limit = GOALS[goal_key]
        goal_text = "goal <= %.1fx" % goal + (", <= %d ms" % limit if limit else "")
    else:
        goal_text = goal_key
    line = "%-8s %7d  %-7s %9.1f ms  %-26s %9.1f ms  ratio %6.2f   %s" % (
        measure, size, ours_name, ours, anchor_name, anchor, ratio, goal_text)
    print(line, flush=True)
    rows.append(line)


def main():
    inside = os.environ.get("CATALOGUE_BENCH_INSIDE") == "1"
    can_isolate = os.geteuid() == 0 and shutil.which("unshare")
    if not inside and can_isolate:
        os.environ["CATALOGUE_BENCH_INSIDE"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    isolated = inside
    for program in ("lanvanectl", "netsh", "window_bench"):
        if not os.access(os.path.join(BIN, program), os.X_OK):
            sys.exit("catalogue_bench: no %s in %s (build first)" % (program, BIN))

    scratch = tempfile.mkdtemp(prefix="catalogue-bench-")
    try:
        # netsh must never touch the machine's resolver file.
        os.environ["NETSH_RESOLV_CONF"] = os.path.join(scratch, "resolv.conf")
        open(os.environ["NETSH_RESOLV_CONF"], "w").close()
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
        if isolated:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        ctl = os.path.join(BIN, "lanvanectl")
        netsh = os.path.join(BIN, "netsh")
        print("catalogue_bench: medians of %d runs; %s" % (RUNS, "in a private network namespace"
              if isolated else "not root: capture and apply skipped"), flush=True)

        if "window" in ONLY:
            empty = os.path.join(scratch, "empty")
            write_catalogue(empty, 0)
            ours, anchor = alternate(lambda: window_run("form", empty), lambda: window_run("bare", empty))
            report("window", 0, ours, anchor, "bare Qt main window", "window0")

        for size in SIZES:
            work = os.path.join(scratch, str(size))
            write_catalogue(work, size)
            if "list" in ONLY:
                anchor_script = os.path.join(scratch, "anchor_list.py")
                with open(anchor_script, "w") as f:
                    f.write(ANCHOR_LIST)
                ours, anchor = alternate(lambda: cpu_run([ctl, "list"], work),
                                         lambda: cpu_run([sys.executable, anchor_script], work))
                report("list", size, ours, anchor, "python configparser", "list")
            if "window" in ONLY:
                ours, anchor = alternate(lambda: window_run("form", work), lambda: window_run("bare", work))
                report("window", size, ours, anchor, "bare Qt main window", "window")
            if isolated and "capture" in ONLY:
                dump = os.path.join(work, "dump.txt")
                with open(dump, "wb") as out:
                    ours, anchor = alternate(lambda: cpu_run([ctl, "capture", "bench"], work),
                                             lambda: cpu_run([netsh, "interface", "ip", "dump"], work, out))
                report("capture", size, ours, anchor, "netsh interface ip dump", "capture")
            if isolated and "apply" in ONLY:
                last = size - 1
                dump = os.path.join(work, "config", "netconfig%d.txt" % last)
                with open(dump, "wb") as out:
                    subprocess.run([netsh, "interface", "ip", "dump"], check=True, stdout=out)
                # Beside them, in the same turns, the batch file that lanvanectl leaves, run the
                # same way by a shell that a second shell started: no launcher costs less.
                shell_env = dict(os.environ, PATH=BIN + ":" + os.environ.get("PATH", ""))
                ours, floor, anchor = alternate(
                    lambda: cpu_run([ctl, "apply", str(last)], work),
                    lambda: cpu_run(["/bin/sh", "-c", "/bin/sh setconfig.bat"], work, env=shell_env),
                    lambda: cpu_run([netsh, "exec", dump], work))
                report("apply", size, ours, anchor, "netsh exec", "apply")
                report("floor", size, floor, anchor, "netsh exec", "no goal", ours_name="sh + sh")
            shutil.rmtree(work)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
