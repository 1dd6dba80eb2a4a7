"""The Windows program (MinGW-w64, static) under Wine against the Linux build, on the sets of
bench/compare.

    bench/windows                       # sets A to E, 5 rounds after a warm-up
    bench/windows --scale 0.1           # the same sets at a tenth of the size
    bench/windows --before b3bd0f9      # also the .exe files built from an earlier commit (repeatable)
    bench/windows --cores 1,4,all       # the shipped program of both builds pinned to these cores

Builds the "bench" preset (the Linux programs and the data generator), the "windows" preset and,
beside it in build/windows-bench, bench/run_threads as a Windows program (the one-thread road);
with --before, the same two .exe files from that commit's tree (git archive) into
build/windows-before-REV. Then, on each set and interleaved: the Linux program shipped and on
one thread, the same two under Wine (and each --before pair), and Wine's start-up alone: the
shipped .exe on an empty input, a run that does next to nothing once the process is up. Every
output must be byte-identical to the Linux one-thread run's. Set B at a small scale as well
(--small-scale, a few MB: the threads start, yet there is little to do) gives the threads' fixed
cost on each platform, the shipped run's time minus the one-thread run's. Prints markdown tables of medians, with Wine's start-up subtracted from
the Windows times before they are set against Linux, and the requests each build makes to Wine's
server in one untimed run, on every core and on one (`strace -f`, where strace is installed).

Needs Debian's g++-mingw-w64-x86-64-posix and wine64. Wine runs in a prefix of its own, with one
wineserver kept up for the whole run, as tests/run-under-wine.sh does.
"""

import argparse
import io
import os
import shutil
import statistics
import subprocess
import tarfile
import tempfile

import harness
from harness import Failure, log

ROOT = harness.ROOT
WINE = os.environ.get("WINE_LOADER", "/usr/lib/wine/wine64")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
TOOLCHAIN = "cmake/mingw-w64-x86_64.cmake"


def run_quiet(command, cwd=ROOT):
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        log(done.stdout)
        raise Failure("failed: %s" % " ".join(command))


def before_dir(before):
    return os.path.join(ROOT, "build", "windows-before-%s" % before)


def build_windows(source, binary):
    """mdeout.exe and bench/run_threads.exe from the tree at `source`, in `binary`."""
    run_quiet(["cmake", "-S", source, "-B", binary, "-G", "Ninja", "--toolchain", os.path.join(source, TOOLCHAIN),
               "-DCMAKE_BUILD_TYPE=Release", "-DMDEOUT_TESTS=OFF", "-DMDEOUT_BENCH=ON"])
    run_quiet(["cmake", "--build", binary, "--target", "mdeout", "run_threads"])
    return {"all": os.path.join(binary, "mdeout.exe"), "one": os.path.join(binary, "bench", "run_threads.exe")}


def build(befores):
    harness.build()
    log("== building the windows preset, and run_threads.exe beside it")
    run_quiet(["cmake", "--preset", "windows"])
    run_quiet(["cmake", "--build", "--preset", "windows"])
    exes = {"this": build_windows(ROOT, os.path.join(ROOT, "build", "windows-bench"))}
    exes["this"]["all"] = os.path.join(ROOT, "build", "windows", "mdeout.exe")
    for before in befores:
        log("== building the .exe files of %s" % before)
        source = os.path.join(ROOT, "build", "windows-before-%s-src" % before)
        shutil.rmtree(source, ignore_errors=True)
        os.makedirs(source)
        tree = subprocess.run(["git", "archive", before], cwd=ROOT, stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tree)) as t:
            t.extractall(source)
        binary = before_dir(before)
        shutil.rmtree(binary, ignore_errors=True)  # a fresh tree each time: build it afresh
        exes[before] = build_windows(source, binary)
    return exes


class wine_session:
    """A Wine prefix of its own and one wineserver for the whole run."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="mdeout-bench-wine-")
        os.environ["WINEPREFIX"] = os.path.join(self.dir, "prefix")
        os.environ["WINEDEBUG"] = "-all"
        os.environ["WINEDLLOVERRIDES"] = "mscoree=;mshtml="
        os.mkdir(os.environ["WINEPREFIX"])
        with open(os.path.join(self.dir, "boot.log"), "wb") as boot:
            subprocess.run([WINESERVER, "-p"], stdin=subprocess.DEVNULL, stdout=boot, stderr=boot, check=True)
            subprocess.run([WINE, "wineboot", "--init"], stdin=subprocess.DEVNULL, stdout=boot, stderr=boot,
                           check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run([WINESERVER, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def all_words():
    return "".join(str(w) for w in range(1, 111)).encode()


def core_counts(args):
    """The core counts of --cores that this machine has, "all" as the number of usable CPUs."""
    usable = len(harness.usable_cpus())
    counts = set()
    for part in args.cores.split(","):
        if part.strip():
            counts.add(usable if part.strip() == "all" else int(part))
    return sorted(c for c in counts if 1 <= c <= usable)


def cores_report(args, infos, results):
    """The shipped program of both builds pinned to 1, 2, 4 and all cores, and its target."""
    counts = core_counts(args)
    if not counts:
        return [], []
    most, four = counts[-1], 4 if 4 in counts else None
    rows, targets = [], []
    for info in infos:
        if info.get("small"):
            continue
        med = results[info["label"]]
        row = [info["label"], "%.1f" % (info["bytes"] / 1e6)]
        row += [harness.fmt_s(med["linux_cores_%d" % c]) for c in counts]
        row += [harness.fmt_s(med["this_cores_%d" % c]) for c in counts]
        if four is not None and most != four:
            linux = med["linux_cores_%d" % most] / med["linux_cores_4"]
            windows = med["this_cores_%d" % most] / med["this_cores_4"]
            row += ["%.2f" % linux, "%.2f" % windows]
            targets.append(["wine: %d cores / 4 cores, shipped" % most, info["set"], "%.2f" % windows, "<= 1.0",
                            "met" if windows <= 1.0 else "**not met**"])
        rows.append(row)
    header = ["set", "MB"] + ["linux %d s" % c for c in counts] + ["windows %d s" % c for c in counts]
    if four is not None and most != four:
        header += ["linux %d/4" % most, "windows %d/4" % most]
    out = ["The shipped program of each build pinned to the first N usable CPUs (`taskset -c`), "
           "seconds, Wine's start-up included:", "", harness.table(header, rows), ""]
    return out, targets


def run_sets(args, exes, data):
    startup_dir = os.path.join(data, "empty")
    os.makedirs(startup_dir)
    open(os.path.join(startup_dir, "tolvane.in"), "wb").close()

    infos, results = [], {}
    sets = [(name, name, args.scale) for name in args.sets]
    if args.small_scale > 0:
        sets.append(("B x%g" % args.small_scale, "B", args.small_scale))
    for label, name, scale in sets:
        log("== generating set %s" % label)
        info = harness.generate(name, os.path.join(data, label.replace(" ", "-")), scale=scale)
        info["label"] = label
        info["small"] = label != name
        log("   %d records, %.1f MB" % (info["records"], info["bytes"] / 1e6))
        infos.append(info)
    for info in infos:
        name = info["label"]
        log("== set %s" % name)
        expected = harness.expected_output_of(info)

        def same(label):
            return lambda res: harness.check_run("%s on set %s" % (label, name), res, expected)

        jobs = [
            {"name": "linux_all", "command": [harness.TOOLS["mdeout"]], "cwd": info["dir"], "check": same("mdeout")},
            {"name": "linux_one", "command": [harness.TOOLS["run_threads"], "1"], "cwd": info["dir"],
             "check": same("run_threads 1")},
            {"name": "startup", "command": [WINE, exes["this"]["all"]], "cwd": startup_dir,
             "check": lambda res: harness.check_run("mdeout.exe on an empty input", res, all_words())},
        ]
        for build_name in exes:
            if args.threads in ("all", "both"):
                jobs.append({"name": build_name + "_all", "command": [WINE, exes[build_name]["all"]],
                             "cwd": info["dir"], "check": same("mdeout.exe (%s)" % build_name)})
            if args.threads in ("one", "both"):
                jobs.append({"name": build_name + "_one", "command": [WINE, exes[build_name]["one"], "1"],
                             "cwd": info["dir"], "check": same("run_threads.exe 1 (%s)" % build_name)})
        if not info["small"] and args.threads in ("all", "both"):
            for cores in core_counts(args):
                pin = ["taskset", "-c", ",".join(str(cpu) for cpu in harness.usable_cpus()[:cores])]
                jobs.append({"name": "linux_cores_%d" % cores, "command": pin + [harness.TOOLS["mdeout"]],
                             "cwd": info["dir"], "check": same("mdeout on %d cores" % cores)})
                jobs.append({"name": "this_cores_%d" % cores, "command": pin + [WINE, exes["this"]["all"]],
                             "cwd": info["dir"], "check": same("mdeout.exe on %d cores" % cores)})
        times, _ = harness.measure(jobs, args.rounds)
        results[name] = {k: statistics.median(v) for k, v in times.items()}
        med = results[name]
        log("   " + ", ".join("%s %.3f" % (k, v) for k, v in sorted(med.items())))
    return infos, results


def writes_of(command, cwd):
    """The `write` calls of one run, every thread and process (`strace -f`): under Wine nearly all
    of them are requests to Wine's server on its pipe (the program's own report is one)."""
    trace = os.path.join(cwd, ".strace")
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write", "-o", trace, *command], cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(trace) as f:
        count = sum(1 for line in f if " write(" in line or line.startswith("write("))
    os.unlink(trace)
    return count if done.returncode == 0 else None


def server_requests(args, infos, exes, data):
    """Requests to Wine's server in one run of each build, on every core and pinned to one, beyond
    those of a run on an empty input (Wine's start-up): the round trips that a run pays for."""
    if shutil.which("strace") is None:
        return None
    empty = os.path.join(data, "empty")
    one_cpu = ["taskset", "-c", str(harness.usable_cpus()[0])]
    rows = []
    for build_name in exes:
        start = writes_of([WINE, exes[build_name]["all"]], empty)
        for info in infos:
            if info["small"]:
                continue
            every = writes_of([WINE, exes[build_name]["all"]], info["dir"])
            one = writes_of(one_cpu + [WINE, exes[build_name]["all"]], info["dir"])
            if None in (start, every, one):
                continue
            rows.append([info["label"], build_name, str(start), str(every - start), str(one - start)])
    return harness.table(["set", "build", "requests on an empty input", "beyond that, every core",
                          "beyond that, one core"], rows)


def report(args, infos, results, exes, nproc):
    builds = list(exes)
    out = ["Machine: %d cores (nproc); load average %.1f at the start, %.1f at the end. Scale %g, %d rounds "
           "after a warm-up; medians of wall time (s). Windows: `wine64 mdeout.exe`; start-up: the same on an "
           "empty input. Ratio: (Windows - start-up) / Linux."
           % (nproc, args.load_at_start, os.getloadavg()[0], args.scale, args.rounds), ""]
    if args.loaded:
        out[-1:-1] = ["Loaded: one busy loop pinned to each usable CPU, at the same priority, for the whole run."]
    roads = [("all", "shipped, %d workers" % harness.shipped_workers(nproc)), ("one", "one thread")]
    for road, title in roads:
        if args.threads not in (road, "both"):
            continue
        header = ["set", "MB", "linux s"] + ["windows%s s" % ("" if b == "this" else " " + b) for b in builds]
        header += ["wine start-up s"] + ["ratio" if b == "this" else "%s ratio" % b for b in builds]
        rows = []
        for info in infos:
            if info.get("small"):
                continue
            med = results[info["label"]]
            row = [info["label"], "%.1f" % (info["bytes"] / 1e6), harness.fmt_s(med["linux_" + road])]
            row += [harness.fmt_s(med[b + "_" + road]) for b in builds]
            row += [harness.fmt_s(med["startup"])]
            row += ["%.2f" % ((med[b + "_" + road] - med["startup"]) / med["linux_" + road]) for b in builds]
            rows.append(row)
        out += ["%s:" % title.capitalize(), "", harness.table(header, rows), ""]
    if args.threads in ("all", "both"):
        rows = []
        for info in infos:
            if info["label"] not in ("B", "C", "E"):
                continue
            med = results[info["label"]]
            ratio = (med["this_all"] - med["startup"]) / med["linux_all"]
            rows.append(["(windows - start-up) / linux, shipped", info["set"], "%.2f" % ratio, "<= 1.5",
                         "met" if ratio <= 1.5 else "**not met**"])
        cores_text, cores_targets = cores_report(args, infos, results)
        out += cores_text
        rows += cores_targets
        out += ["Target:", "", harness.table(["target", "set", "measured", "wanted", ""], rows), ""]
    if args.threads == "both":
        # Start-up cancels out: both runs of a platform pay it.
        rows = []
        for info in infos:
            if not info.get("small"):
                continue
            med = results[info["label"]]
            row = [info["label"], "%.1f" % (info["bytes"] / 1e6),
                   "%.1f" % (1e3 * (med["linux_all"] - med["linux_one"]))]
            row += ["%.1f" % (1e3 * (med[b + "_all"] - med[b + "_one"])) for b in builds]
            rows.append(row)
        if rows:
            header = ["set", "MB", "linux ms"] + ["windows%s ms" % ("" if b == "this" else " " + b) for b in builds]
            out += ["The threads' fixed cost on a small input (shipped minus one thread, same platform):", "",
                    harness.table(header, rows), ""]
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--scale", type=float, default=1.0, help="size of every set (1: 10M records, 50M for C)")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds after one warm-up")
    p.add_argument("--sets", default="ABCDE")
    p.add_argument("--threads", choices=("all", "one", "both"), default="both",
                   help="the shipped program, the one-thread road, or both")
    p.add_argument("--before", action="append", default=[], help="a commit whose .exe files run beside this tree's")
    p.add_argument("--small-scale", type=float, default=0.02, help="scale of the small row of set B (0: none)")
    p.add_argument("--cores", default="1,2,4,all",
                   help="core counts for the pinned runs of the shipped program, both builds ('' to skip)")
    p.add_argument("--loaded", action="store_true",
                   help="one busy loop on every CPU, at the same priority, for the whole run")
    p.add_argument("--tmpdir", default=None, help="where the temporary data directory goes")
    p.add_argument("--no-build", action="store_true", help="use the programs already built")
    args = p.parse_args()

    for tool in (WINE, WINESERVER):
        if not os.path.exists(tool):
            log("FAILED: %s not found (Debian: wine64)" % tool)
            return 1
    try:
        if args.no_build:
            binary = os.path.join(ROOT, "build")
            exes = {"this": {"all": os.path.join(binary, "windows", "mdeout.exe"),
                              "one": os.path.join(binary, "windows-bench", "bench", "run_threads.exe")}}
            for before in args.before:
                exes[before] = {"all": os.path.join(before_dir(before), "mdeout.exe"),
                                "one": os.path.join(before_dir(before), "bench", "run_threads.exe")}
        else:
            exes = build(args.before)
    except Failure as e:
        log("FAILED: %s" % e)
        return 1
    nproc = os.cpu_count() or 1
    args.load_at_start = os.getloadavg()[0]
    data = tempfile.mkdtemp(prefix="mdeout-bench-", dir=args.tmpdir)
    log("== data in %s" % data)
    try:
        with wine_session(), harness.busy_loops(harness.usable_cpus() if args.loaded else []):
            infos, results = run_sets(args, exes, data)
            requests = server_requests(args, infos, exes, data)
        text = report(args, infos, results, exes, nproc)
        if requests:
            text += ("\n\nRequests to Wine's server (`write` calls of one untimed run, `strace -f`), beyond "
                     "Wine's start-up:\n\n" + requests)
        print(text)
        return 0
    except Failure as e:
        log("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(data, ignore_errors=True)

