"""The Windows program under Wine against the Linux one: the .exe builds (this tree's and those
of --before), one Wine prefix and server for the run, the interleaved rounds on every set (shipped,
one thread, pinned to N cores, Wine's start-up alone), the requests to Wine's server, and the
tables of bench/windows with its targets."""

import collections
import os
import re
import shutil
import subprocess
import tempfile
import time

import harness
from harness import log

ROOT = harness.ROOT
WINE = os.environ.get("WINE_LOADER", "/usr/lib/wine/wine64")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
TOOLCHAIN = "cmake/mingw-w64-x86_64.cmake"


def before_dir(before):
    return os.path.join(ROOT, "build", "windows-before-%s" % before)


def build_windows(source, binary):
    """mdeout.exe and bench/run_threads.exe from the tree at `source`, in `binary`."""
    harness.run_quiet(["cmake", "-S", source, "-B", binary, "-G", "Ninja", "--toolchain",
                       os.path.join(source, TOOLCHAIN), "-DCMAKE_BUILD_TYPE=Release", "-DMDEOUT_TESTS=OFF",
                       "-DMDEOUT_BENCH=ON"])
    harness.run_quiet(["cmake", "--build", binary, "--target", "mdeout", "run_threads"])


def exes_in(binary):
    return {"all": os.path.join(binary, "mdeout.exe"), "one": os.path.join(binary, "bench", "run_threads.exe")}


def built(befores):
    """The .exe files by build: this tree's (the windows preset's mdeout.exe, run_threads.exe in
    build/windows-bench) and those of each commit of --before."""
    exes = {"this": {"all": os.path.join(ROOT, "build", "windows", "mdeout.exe"),
                     "one": exes_in(os.path.join(ROOT, "build", "windows-bench"))["one"]}}
    for before in befores:
        exes[before] = exes_in(before_dir(before))
    return exes


def build(befores):
    """Builds the Linux programs, the windows preset, run_threads.exe beside it and, afresh, the
    .exe files of each commit of --before (from its worktree, harness.revision_tree); returns
    them as built() does."""
    harness.build()
    log("== building the windows preset, and run_threads.exe beside it")
    harness.run_quiet(["cmake", "--preset", "windows"])
    harness.run_quiet(["cmake", "--build", "--preset", "windows"])
    build_windows(ROOT, os.path.join(ROOT, "build", "windows-bench"))
    for before in befores:
        log("== building the .exe files of %s" % before)
        _, source = harness.revision_tree(before)
        shutil.rmtree(before_dir(before), ignore_errors=True)  # a fresh build each time
        build_windows(source, before_dir(before))
    return built(befores)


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
            targets.append(target_row("wine: %d cores / 4 cores, shipped" % most, info["set"], windows, 0.6))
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
        agree = harness.agreeing_outputs("from the Linux one-thread run", harness.expected_output_of(info))

        def same(label):
            return agree("%s on set %s" % (label, name))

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
        results[name] = harness.medians(times)
        med = results[name]
        log("   " + ", ".join("%s %.3f" % (k, v) for k, v in sorted(med.items())))
    return infos, results


REQUEST = re.compile(r"^[0-9a-f]+: ([a-z_]+)\((?!\) = )")


class traced_server:
    """The session's wineserver swapped, for a while, for one that traces every request by name
    (`wineserver -f -d2 -p`, its trace in a file), then back for a plain one."""

    def __init__(self, data):
        self.path = os.path.join(data, "wineserver.trace")

    def __enter__(self):
        subprocess.run([WINESERVER, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.trace = open(self.path, "wb")
        self.server = subprocess.Popen([WINESERVER, "-f", "-d2", "-p"], stdin=subprocess.DEVNULL,
                                       stdout=self.trace, stderr=self.trace)
        return self

    def __exit__(self, *exc):
        subprocess.run([WINESERVER, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server.wait()
        self.trace.close()
        os.unlink(self.path)
        subprocess.run([WINESERVER, "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)

    def requests_of(self, command, cwd):
        """Requests by name that the server took in one run of `command` (every process it
        asked for, Wine's own included); None if the run failed."""
        time.sleep(0.3)  # what the services left of the run before is in the trace
        self.trace.flush()
        start = os.path.getsize(self.path)
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # the server writes the run's last requests after it ends
        with open(self.path, "rb") as f:
            f.seek(start)
            lines = f.read().decode("utf-8", "replace").splitlines()
        kinds = collections.Counter(m.group(1) for m in map(REQUEST.match, lines) if m)
        return kinds if done.returncode == 0 else None


def median_requests(server, command, cwd, runs=3):
    """The run of median total among `runs` (Wine's services may ask something meanwhile)."""
    counts = [server.requests_of(command, cwd) for _ in range(runs)]
    if None in counts:
        return None
    return sorted(counts, key=lambda kinds: sum(kinds.values()))[runs // 2]


def beyond(kinds, start):
    return {kind: kinds[kind] - start[kind] for kind in set(kinds) | set(start) if kinds[kind] != start[kind]}


def server_requests(args, infos, exes, data):
    """Requests to Wine's server in one run of each build, on every core and pinned to one, beyond
    those of a run on an empty input (Wine's start-up): the round trips that a run pays for, by
    name, from a server that traces them."""
    empty = os.path.join(data, "empty")
    one_cpu = ["taskset", "-c", str(harness.usable_cpus()[0])]
    totals, by_kind, beyond_every = [], [], {}
    with traced_server(data) as server:
        server.requests_of([WINE, exes["this"]["all"]], empty)  # a fresh server starts Wine's services
        for build_name in exes:
            start = median_requests(server, [WINE, exes[build_name]["all"]], empty)
            for info in infos:
                if info["small"]:
                    continue
                every = median_requests(server, [WINE, exes[build_name]["all"]], info["dir"])
                one = median_requests(server, one_cpu + [WINE, exes[build_name]["all"]], info["dir"])
                if None in (start, every, one):
                    continue
                if build_name == "this":
                    beyond_every[info["label"]] = sum(every.values()) - sum(start.values())
                totals.append([info["label"], build_name, str(sum(start.values())),
                               str(sum(every.values()) - sum(start.values())),
                               str(sum(one.values()) - sum(start.values()))])
                for kind in sorted(set(beyond(every, start)) | set(beyond(one, start))):
                    by_kind.append([info["label"], build_name, kind, str(every[kind] - start[kind]),
                                    str(one[kind] - start[kind])])
    text = harness.table(["set", "build", "requests on an empty input", "beyond that, every core",
                          "beyond that, one core"], totals)
    if by_kind:
        text += ("\n\nBy name, where a run asks otherwise than on an empty input:\n\n" +
                 harness.table(["set", "build", "request", "every core", "one core"], by_kind))
    return text, beyond_every


def target_row(what, data_set, measured, wanted):
    return [what, data_set, "%.2f" % measured, "<= %g" % wanted, "met" if measured <= wanted else "**not met**"]


def threads_started(info):
    """The threads the shipped program starts beside its own on this file, all CPUs usable: one
    per CPU, and no more than one per 4 MiB (src/run/tuning.hpp's bytes_per_thread)."""
    return min(len(harness.usable_cpus()), max(1, info["bytes"] // (4 << 20))) - 1


def report(args, infos, results, exes, nproc, requests):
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
    requests_text, beyond_every = requests if requests else (None, {})
    rows = []
    for road, title, wanted in (("one", "one thread", 1.15), ("all", "shipped", 1.3)):
        if args.threads not in (road, "both"):
            continue
        for info in infos:
            if info["label"] not in ("B", "C", "E"):
                continue
            med = results[info["label"]]
            ratio = (med["this_" + road] - med["startup"]) / med["linux_" + road]
            rows.append(target_row("(windows - start-up) / linux, " + title, info["set"], ratio, wanted))
    if args.threads in ("all", "both"):
        cores_text, cores_targets = cores_report(args, infos, results)
        out += cores_text
        rows += cores_targets
        for info in infos:
            started = threads_started(info)
            if info["label"] == "B" and info["label"] in beyond_every and started > 0:
                rows.append(target_row("requests to Wine's server beyond start-up, every core, a thread started",
                                       info["set"], beyond_every[info["label"]] / started, 2))
    if rows:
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
    text = "\n".join(out)
    if requests_text:
        text += ("\n\nRequests to Wine's server (a server that traces them, `wineserver -f -d2 -p`; of "
                 "three untimed runs the median), beyond Wine's start-up:\n\n" + requests_text)
    return text
