"""End-to-end benchmark of mdeout against the straightforward program and `cat`.

    bench/compare                 # full size: sets A to E, 5 rounds after a warm-up
    bench/compare --scale 0.1     # the same sets at a tenth of the size
    bench/compare --scale-run     # one run of 1e9 records (about 15 GB in a temporary file)
    bench/compare --baseline-rounds 0 --baseline-rounds-large 0   # quick: no baseline
    bench/compare --loaded        # all of it with a busy loop on every CPU
    bench/compare --before REV    # also the program at REV, built in a worktree, interleaved
    bench/compare --profile --sets BEA   # only where one core's time goes (perf record)

Builds the "bench" preset (Release), generates the data once into a temporary directory,
runs every program on each set interleaved, checks that all outputs agree byte for byte, and
prints markdown tables. Quote medians and ratios: the machine is shared and noisy.

Beside the programs it times the bound: each set cut into one piece per usable CPU, the
one-thread road on all pieces at once as separate processes; and the floor (bench/floor): the
file's line feeds counted on every usable CPU, mapped and read with pread, and on one pinned core.
Where perf can count system calls, it counts them in untimed runs of their own.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile

from harness import (MIB, TOOLS, Failure, budget_parallel, budget_single, build, build_before,
                     cgroup_with_quota, check_run, expected_output_of, fmt_mib, fmt_ratio, fmt_s, generate, log,
                     measure, parse_only_copy, perf_counts, perf_works, read_once, run_once, run_together,
                     shipped_workers, split_into_pieces, table, usable_cpus, workers_on, busy_loops)


def floor_command(info, pread=False):
    """The floor on the set's file: its line feeds counted on every usable CPU, the file mapped, or
    read with pread."""
    return [TOOLS["floor"]] + (["--pread"] if pread else []) + [os.path.join(info["dir"], "tolvane.in")]


def check_floor(info):
    """Runs the floor once each way, untimed, and its portable count once: each count must be the
    file's line feeds (the head's and one a record, as the generator writes them)."""
    for extra in ([], ["--pread"], ["--count", "swar"]):
        command = floor_command(info)
        command[1:1] = extra
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0 or done.stderr or done.stdout.strip() != str(info["records"] + 1):
            raise Failure("floor %s on set %s: exit %d, printed %r, stderr %r, expected %d line feeds" %
                          (" ".join(extra), info["set"], done.returncode, done.stdout.strip(), done.stderr[:200],
                           info["records"] + 1))


def set_files(info):
    """Every file a set's runs read: the set, its parse-only copy and its pieces, where made."""
    dirs = [info["dir"]] + ([info["parse_dir"]] if "parse_dir" in info else []) + info.get("pieces", [])
    return [os.path.join(d, "tolvane.in") for d in dirs]


def run_sets(args, data, nproc):
    infos = []
    for name in args.sets:
        log("== generating set %s" % name)
        info = generate(name, os.path.join(data, name), scale=args.scale)
        info["parse_dir"] = parse_only_copy(info, os.path.join(data, name + "-parse"))
        info["pieces"] = split_into_pieces(info, os.path.join(data, name + "-pieces"), nproc)
        records, body = 0, 0
        for piece in info["pieces"]:
            with open(os.path.join(piece, "tolvane.in"), "rb") as f:
                head = f.readline()
                records += int(head.split()[0])
                body += os.fstat(f.fileno()).st_size - len(head)
        with open(os.path.join(info["dir"], "tolvane.in"), "rb") as f:
            whole = os.fstat(f.fileno()).st_size - len(f.readline())
        if records != info["records"] or body != whole:
            raise Failure("set %s: the pieces hold %d records in %d bytes, the set %d in %d" %
                          (name, records, body, info["records"], whole))
        log("   %d records, %.1f MB, tar %d, %.2f s" % (info["records"], info["bytes"] / 1e6, info["tar"],
                                                        info["generate_s"]))
        infos.append(info)

    results = {}
    for info in infos:
        name = info["set"]
        log("== set %s" % name)
        expected = {}

        def same_as_baseline(label):
            def check(res):
                if "output" not in expected:
                    # The baseline has not run yet (warm-up): compare once it has.
                    expected.setdefault("pending", []).append((label, res["output"]))
                    check_run(label, res, None)
                else:
                    check_run(label, res, expected["output"])
            return check

        def baseline_check(res):
            if res["status"] != 0:
                raise Failure("baseline on set %s: exit %d" % (name, res["status"]))
            if "output" in expected and res["output"] != expected["output"]:
                raise Failure("baseline on set %s gave two different outputs" % name)
            expected["output"] = res["output"]
            for label, out in expected.pop("pending", []):
                if out != res["output"]:
                    raise Failure("%s on set %s: output %r differs from the baseline's %r" %
                                  (label, name, out, res["output"]))

        def parse_only_check(res):
            check_run("parse-only run on set %s" % name, res, b"")

        def pieces_check(res):
            check_run("one-thread runs on the pieces of set %s" % name, res, None)

        def floor_check(res):
            check_run("floor on set %s" % name, res, None)

        def pieces_run(pieces=info["pieces"]):
            return run_together([TOOLS["run_threads"], "1"], pieces)

        big = info["records"] > 20_000_000
        baseline_rounds = args.baseline_rounds_large if big else args.baseline_rounds
        if baseline_rounds == 0:
            # No baseline (a quick run): the one-thread output is the reference for the others.
            baseline_check({"status": 0, "output": expected_output_of(info)})
        read_once(set_files(info))
        check_floor(info)
        jobs = [
            {"name": "one", "command": [TOOLS["run_threads"], "1"], "cwd": info["dir"],
             "check": same_as_baseline("mdeout (1 thread) on set %s" % name)},
            {"name": "all", "command": [TOOLS["mdeout"]], "cwd": info["dir"],
             "check": same_as_baseline("mdeout (all threads) on set %s" % name)},
            {"name": "cat", "command": ["cat", "tolvane.in"], "cwd": info["dir"], "check": lambda res: None},
            {"name": "parse_one", "command": [TOOLS["run_threads"], "1"], "cwd": info["parse_dir"],
             "check": parse_only_check},
            {"name": "parse_all", "command": [TOOLS["mdeout"]], "cwd": info["parse_dir"],
             "check": parse_only_check},
            {"name": "bound", "run": pieces_run, "check": pieces_check},
            {"name": "floor", "command": floor_command(info), "cwd": info["dir"], "check": floor_check},
            {"name": "floor_pread", "command": floor_command(info, pread=True), "cwd": info["dir"],
             "check": floor_check},
        ]
        if args.before_tools:
            before = args.before_tools
            if "run_threads" in before:
                jobs.append({"name": "one_before", "command": [before["run_threads"], "1"], "cwd": info["dir"],
                             "check": same_as_baseline("mdeout %s (1 thread) on set %s" % (args.before_commit, name))})
            jobs.append({"name": "all_before", "command": [before["mdeout"]], "cwd": info["dir"],
                         "check": same_as_baseline("mdeout %s (all threads) on set %s" % (args.before_commit, name))})
        if baseline_rounds > 0:
            jobs.append({"name": "baseline", "command": [TOOLS["baseline"]], "cwd": info["dir"],
                         "rounds": baseline_rounds, "warm": False, "check": baseline_check})
        kept = {}
        times, rss = measure(jobs, args.rounds, kept=kept)
        if expected.get("pending"):
            raise Failure("set %s: the baseline never ran" % name)
        results[name] = {"times": times, "rss": rss, "baseline_rounds": baseline_rounds,
                         "usage": {k: kept[k] for k in ("one", "all")}}
        med = {k: statistics.median(v) for k, v in times.items()}
        log("   1 thread %.3f s, all %.3f s, baseline %s s, cat %.3f s, floor %.3f s (pread %.3f s)" %
            (med["one"], med["all"], fmt_s(med["baseline"]) if "baseline" in med else "-", med["cat"], med["floor"],
             med["floor_pread"]))
    return infos, results


def counts(args, infos):
    """System calls and page faults of the shipped run and the one-thread road, counted by
    `perf stat` (every thread) in runs of their own, untimed: counts hold still where times do
    not. Medians of `--count-rounds` runs; None where perf cannot count here."""
    if args.count_rounds <= 0 or not perf_works():
        return None
    found = {}
    for info in infos:
        log("== counting system calls on set %s" % info["set"])
        runs = {"one": [], "all": []}
        for _ in range(args.count_rounds):
            for road, command in (("one", [TOOLS["run_threads"], "1"]), ("all", [TOOLS["mdeout"]])):
                events, res = perf_counts(command, info["dir"])
                check_run("mdeout (%s) under perf on set %s" % (road, info["set"]), res, None)
                runs[road].append(events)
        found[info["set"]] = {road: {event: None if got[0][event] is None else
                                     statistics.median(r[event] or 0 for r in got) for event in got[0]}
                              for road, got in runs.items()}
    return found


def same_output_check(between):
    """A maker of checks for runs that must all give the first one's output."""
    expected = {}

    def check_same(label):
        def check(res):
            check_run(label, res, None)
            expected.setdefault("output", res["output"])
            if res["output"] != expected["output"]:
                raise Failure("%s: output differs %s" % (label, between))
        return check
    return check_same


def scaling(args, infos, nproc):
    counts = sorted({c for c in (1, 2, 4, 8, nproc) if c <= nproc})
    rows = []
    speedups = {}
    for info in infos:
        if info["set"] not in args.scaling_sets:
            continue
        log("== scaling on set %s: %s cores" % (info["set"], counts))
        check_same = same_output_check("between thread counts")
        read_once(set_files(info)[:1])

        # Pinned runs get exactly c cores, but those cores may be busy with other work on a shared
        # machine; free runs (the same thread count, no pinning) show how much that costs. On all
        # cores the workers are as many as the shipped program starts.
        jobs = []
        for c in counts:
            workers = str(workers_on(c, nproc))
            jobs.append({"name": c, "command": ["taskset", "-c", "0-%d" % (c - 1), TOOLS["run_threads"], workers],
                         "cwd": info["dir"], "check": check_same("run_threads %s on set %s" % (workers, info["set"]))})
            jobs.append({"name": -c, "command": [TOOLS["run_threads"], workers], "cwd": info["dir"],
                         "check": check_same("run_threads %s on set %s" % (workers, info["set"]))})
        times, rss = measure(jobs, args.rounds)
        med = {c: statistics.median(times[c]) for c in times}
        speedups[info["set"]] = {c: med[1] / med[c] for c in counts}
        row = [info["set"], "%.0f" % (info["bytes"] / 1e6)]
        for c in counts:
            row.append("%s s, %.0f MB/s, x%.2f (free x%.2f), %s MiB" %
                       (fmt_s(med[c]), info["bytes"] / 1e6 / med[c], med[1] / med[c], med[-1] / med[-c],
                        fmt_mib(max(rss[c]))))
        rows.append(row)
    header = ["set", "MB"] + ["%d core%s%s" % (c, "" if c == 1 else "s",
                                               "" if workers_on(c, nproc) == c else " (%d workers)" % workers_on(c, nproc))
                              for c in counts]
    return table(header, rows), speedups



def limits(args, infos, nproc):
    """The program under the limits that containers and schedulers set: pinned to one core (against
    the one-thread road, and `wc -l` pinned the same), under a quota of one CPU, and with twice as
    many workers as cores (4 on 2 cores, against 2)."""
    group = cgroup_with_quota(1)
    core = str(min(2, nproc - 1))
    two = "0-1" if nproc >= 2 else "0"
    rows = []
    ratios = {}
    for info in infos:
        if info["set"] not in args.scaling_sets:
            continue
        log("== limits on set %s" % info["set"])
        check_same = same_output_check("between the limits")

        d = info["dir"]
        label = "set %s" % info["set"]
        read_once(set_files(info)[:1])
        # On one core the floor is one thread's count; `taskset` narrows its affinity mask, so it
        # counts one usable CPU as the program does.
        pinned_floor = ["taskset", "-c", core] + floor_command(info)
        pinned_floor_pread = ["taskset", "-c", core] + floor_command(info, pread=True)
        jobs = [
            {"name": "pinned_one", "command": ["taskset", "-c", core, TOOLS["run_threads"], "1"], "cwd": d,
             "check": check_same(label)},
            {"name": "pinned_shipped", "command": ["taskset", "-c", core, TOOLS["mdeout"]], "cwd": d,
             "check": check_same(label)},
            {"name": "pinned_wc", "command": ["taskset", "-c", core, "wc", "-l", "tolvane.in"], "cwd": d,
             "check": lambda res: None},
            {"name": "pinned_floor", "command": pinned_floor, "cwd": d,
             "check": lambda res: check_run(label, res, None)},
            {"name": "pinned_floor_pread", "command": pinned_floor_pread, "cwd": d,
             "check": lambda res: check_run(label, res, None)},
            {"name": "two_cores_2", "command": ["taskset", "-c", two, TOOLS["run_threads"], "2"], "cwd": d,
             "check": check_same(label)},
            {"name": "two_cores_4", "command": ["taskset", "-c", two, TOOLS["run_threads"], "4"], "cwd": d,
             "check": check_same(label)},
        ]
        if group is not None:
            jobs.append({"name": "quota_shipped", "command": group[1] + [TOOLS["mdeout"]], "cwd": d,
                         "check": check_same(label)})
        if args.before_tools:
            jobs.append({"name": "pinned_shipped_before",
                         "command": ["taskset", "-c", core, args.before_tools["mdeout"]], "cwd": d,
                         "check": check_same(label + " (%s)" % args.before_commit)})
        times, rss = measure(jobs, args.rounds)
        med = {k: statistics.median(v) for k, v in times.items()}
        peak = {k: max(v) for k, v in rss.items()}
        r = {"pinned": med["pinned_shipped"] / med["pinned_one"],
             "pinned_rss": peak["pinned_shipped"] / peak["pinned_one"],
             "wc": med["pinned_one"] / med["pinned_wc"],
             "oversubscribed": med["two_cores_4"] / med["two_cores_2"]}
        r["med"] = med
        if "quota_shipped" in med:
            r["quota"] = med["quota_shipped"] / med["pinned_one"]
            r["quota_rss"] = peak["quota_shipped"] / peak["pinned_one"]
        ratios[info["set"]] = r
        rows.append([info["set"], fmt_s(med["pinned_one"]), fmt_s(med["pinned_shipped"]), "%.3f" % r["pinned"],
                     "%s / %s" % (fmt_mib(peak["pinned_one"]), fmt_mib(peak["pinned_shipped"])),
                     "%s (%.3f)" % (fmt_s(med["quota_shipped"]), r["quota"]) if "quota" in r else "-",
                     fmt_s(med["pinned_wc"]), "%.2f" % r["wc"],
                     fmt_s(med["two_cores_2"]), fmt_s(med["two_cores_4"]), "%.3f" % r["oversubscribed"]])
    if group is not None:
        try:
            os.rmdir(group[0])
        except OSError:
            pass
    text = table(["set", "pinned 1t", "pinned shipped", "shipped/1t", "RSS MiB 1t / shipped",
                  "quota of 1 CPU: shipped (/ 1t)", "pinned wc -l", "1t/wc", "2 cores, 2 workers",
                  "2 cores, 4 workers", "4w/2w"], rows)
    return text, ratios


def cpus_used(result):
    """CPU time over wall time of the shipped run: the median over its rounds."""
    return statistics.median(run["cpu"] / run["wall"] for run in result["usage"]["all"])


def memory_calls(events):
    return sum(events[k] for k in ("mprotect", "munmap", "madvise", "mremap"))


BLOCK_BYTES = 1 << 18  # the program's input block (default_block_bytes in src/input/input.hpp)


def blocks(info):
    return -(-info["bytes"] // BLOCK_BYTES)


def targets(args, infos, results, speedups, nproc, limit_ratios, event_counts):
    """The targets of the performance issues, each met or not, from this run's figures."""
    rows = []

    def add(what, set_name, value, limit, higher_is_better=True, unit=""):
        met = value >= limit if higher_is_better else value <= limit
        rows.append([what, set_name, "%s%s" % (fmt_ratio(value), unit),
                     "%s %s%s" % (">=" if higher_is_better else "<=", fmt_ratio(limit), unit),
                     "met" if met else "**not met**"])

    for info in infos:
        name = info["set"]
        r = results[name]
        med = {k: statistics.median(v) for k, v in r["times"].items()}
        peak = {k: max(v) * 1024 for k, v in r["rss"].items()}
        mb = info["bytes"] / 1e6
        if "baseline" in med:
            add("baseline/1t", name, med["baseline"] / med["one"], 150)
        if name in "BD":
            add("1t throughput", name, mb / med["one"], 700, unit=" MB/s")
            add("1t/cat", name, med["one"] / med["cat"], 10, higher_is_better=False)
        if name == "E":
            add("1t throughput", name, mb / med["one"], 300, unit=" MB/s")
        add("1t peak RSS", name, peak["one"] / MIB, budget_single(info) / MIB, higher_is_better=False, unit=" MiB")
        add("all peak RSS", name, peak["all"] / MIB, budget_parallel(info, shipped_workers(nproc)) / MIB, higher_is_better=False,
            unit=" MiB")
        if name in "CBD":
            add("all/cat", name, med["all"] / med["cat"], {"C": 1.0, "B": 1.2, "D": 1.5}[name],
                higher_is_better=False)
        if args.loaded:
            add("parallel efficiency (bound/shipped), loaded", name, med["bound"] / med["all"], 0.7)
        else:
            add("parallel efficiency (bound/shipped)", name, med["bound"] / med["all"], 0.9 if name in "BCD" else 0.8)
            add("all cores/floor mapped", name, med["all"] / med["floor"], 2.0 if name in "BCD" else 3.0,
                higher_is_better=False)
        if name == "C":
            add("CPUs used (CPU time / wall, shipped)", name, cpus_used(r), 13 / 15 * nproc, unit=" of %d" % nproc)
        counted = (event_counts or {}).get(name)
        if counted and name in "AC":
            # Whole runs: start-up and the end count too, not only the time the threads run.
            workers = shipped_workers(nproc)
            add("memory calls per run (mprotect + munmap + madvise + mremap)", name, memory_calls(counted["all"]),
                2 * workers, higher_is_better=False)
            if counted["all"].get("shootdowns") is not None:
                add("shootdowns taken per run", name, counted["all"]["shootdowns"], 2 * workers,
                    higher_is_better=False)
            add("sched_yield per run", name, counted["all"]["sched_yield"], blocks(info) / 4, higher_is_better=False)
        s = speedups.get(name, {})
        if 2 in s:
            add("speedup on 2 cores", name, s[2], 1.9 if name == "C" else 1.85)
        if nproc >= 8 and nproc in s:
            add("speedup on %d cores" % nproc, name, s[nproc], 9)
        lim = limit_ratios.get(name)
        if lim:
            add("pinned to 1 core: shipped/1t", name, lim["pinned"], 1.05, higher_is_better=False)
            add("pinned to 1 core: RSS shipped/1t", name, lim["pinned_rss"], 1.05, higher_is_better=False)
            if "quota" in lim:
                add("quota of 1 CPU: shipped/1t", name, lim["quota"], 1.05, higher_is_better=False)
            add("2 cores: 4 workers/2", name, lim["oversubscribed"], 1.10, higher_is_better=False)
            if name in "BD":
                add("pinned 1t/wc -l", name, lim["wc"], 7, higher_is_better=False)
    return table(["target", "set", "measured", "wanted", ""], rows)


def bound_table(infos, results, nproc):
    rows = []
    for info in infos:
        r = results[info["set"]]
        med = {k: statistics.median(v) for k, v in r["times"].items()}
        switches = {k: statistics.median(run["voluntary"] for run in r["usage"][k]) for k in ("one", "all")}
        rows.append([info["set"], len(info["pieces"]), fmt_s(med["bound"]), fmt_s(med["all"]), fmt_s(med["one"]),
                     "%.2f" % (med["bound"] / med["all"]), fmt_ratio(med["one"] / med["bound"]),
                     fmt_ratio(med["one"] / med["all"]), fmt_ratio(med["bound"] / med["cat"]),
                     fmt_ratio(med["all"] / med["cat"]), "%.1f" % cpus_used(r),
                     "%.0f" % switches["all"], "%.0f" % switches["one"]])
    return table(["set", "pieces", "bound s", "shipped s", "1t s", "efficiency (bound/shipped)", "1t/bound",
                  "1t/shipped", "bound/cat", "shipped/cat", "CPUs used (shipped)", "voluntary switches shipped",
                  "voluntary switches 1t"], rows)


def floor_table(infos, results):
    """The shipped program against the floor on all cores: the file's line feeds counted on every
    usable CPU, mapped (what the memory and the page cache give) and read with pread (the kernel's
    copy too)."""
    rows = []
    for info in infos:
        med = {k: statistics.median(v) for k, v in results[info["set"]]["times"].items()}
        mb = info["bytes"] / 1e6
        rows.append([info["set"], "%.0f" % mb, fmt_s(med["floor"]), fmt_s(med["floor_pread"]), fmt_s(med["cat"]),
                     fmt_s(med["all"]), "%.0f" % (mb / med["floor"]), "%.0f" % (mb / med["floor_pread"]),
                     fmt_ratio(med["all"] / med["floor"]), fmt_ratio(med["all"] / med["floor_pread"]),
                     fmt_ratio(med["floor_pread"] / med["floor"]), fmt_ratio(med["one"] / med["floor"])])
    return table(["set", "MB", "floor mapped s", "floor pread s", "cat s", "mdeout all s", "floor mapped MB/s",
                  "floor pread MB/s", "all/floor mapped", "all/floor pread", "pread/mapped", "1t/floor mapped"], rows)


def one_core_table(infos, limit_ratios):
    """Pinned to one core: the shipped program (which then runs one thread) against `wc -l` and
    the floor on one thread, all pinned to the same core."""
    rows = []
    for info in infos:
        lim = limit_ratios.get(info["set"])
        if not lim:
            continue
        med = lim["med"]
        row = [info["set"], fmt_s(med["pinned_shipped"]), fmt_s(med["pinned_wc"]), fmt_s(med["pinned_floor"]),
               fmt_s(med["pinned_floor_pread"]), fmt_ratio(med["pinned_shipped"] / med["pinned_wc"]),
               fmt_ratio(med["pinned_shipped"] / med["pinned_floor"]),
               fmt_ratio(med["pinned_shipped"] / med["pinned_floor_pread"]),
               fmt_ratio(med["pinned_wc"] / med["pinned_floor"])]
        rows.append(row)
    return table(["set", "mdeout s", "wc -l s", "floor mapped s", "floor pread s", "mdeout/wc -l",
                  "mdeout/floor mapped", "mdeout/floor pread", "wc -l/floor mapped"], rows)


def before_table(args, infos, results, limit_ratios):
    """This program against the one at --before, from the same interleaved rounds: after / before."""
    rows = []
    for info in infos:
        med = {k: statistics.median(v) for k, v in results[info["set"]]["times"].items()}
        row = [info["set"]]
        for now, then in (("one", "one_before"), ("all", "all_before")):
            if then in med:
                row += [fmt_s(med[then]), fmt_s(med[now]), "%.3f" % (med[now] / med[then])]
            else:
                row += ["-", fmt_s(med[now]), "-"]
        lim = limit_ratios.get(info["set"])
        if lim and "pinned_shipped_before" in lim["med"]:
            p = lim["med"]
            row += [fmt_s(p["pinned_shipped_before"]), fmt_s(p["pinned_shipped"]),
                    "%.3f" % (p["pinned_shipped"] / p["pinned_shipped_before"])]
        else:
            row += ["-", "-", "-"]
        rows.append(row)
    b = args.before_commit
    return table(["set", "1t %s s" % b, "1t s", "1t after/before", "all %s s" % b, "all s", "all after/before",
                  "pinned %s s" % b, "pinned s", "pinned after/before"], rows)


def counts_table(infos, event_counts, nproc):
    rows = []
    for info in infos:
        counted = event_counts[info["set"]]
        shipped = counted["all"]
        shootdowns = shipped.get("shootdowns")
        rows.append([info["set"], blocks(info), shipped_workers(nproc)]
                    + ["%.0f" % shipped[k] for k in ("sched_yield", "futex", "mprotect", "munmap", "madvise", "mremap")]
                    + ["%.0f" % memory_calls(shipped), "-" if shootdowns is None else "%.0f" % shootdowns,
                       "%.0f" % shipped["page-faults"],
                       "%.0f" % counted["one"]["page-faults"], "%.0f" % memory_calls(counted["one"])])
    return table(["set", "blocks", "threads", "sched_yield", "futex", "mprotect", "munmap", "madvise", "mremap",
                  "memory calls", "shootdowns taken", "page faults", "1t page faults", "1t memory calls"], rows)


def report(args, infos, results, nproc, scaling_text, speedups, limits_text, limit_ratios, event_counts):
    out = []
    out.append("Machine: %d cores (nproc), %s; load average %.1f at the start, %.1f at the end. Scale %g, "
               "%d rounds after a warm-up; medians of wall time."
               % (nproc, os.uname().machine, args.load_at_start, os.getloadavg()[0], args.scale, args.rounds))
    if args.loaded:
        out.append("Loaded: one busy loop pinned to each of the %d CPUs, at the same priority, for the whole run."
                   % nproc)
    out.append("")
    rows = []
    for info in infos:
        r = results[info["set"]]
        med = {k: statistics.median(v) for k, v in r["times"].items()}
        mb = info["bytes"] / 1e6
        rows.append([
            info["set"], "%.0f" % mb, "%.0fM" % (info["records"] / 1e6) if info["records"] >= 1e6 else info["records"],
            fmt_s(med["one"]), "%s (%d)" % (fmt_s(med["all"]), shipped_workers(nproc)),
            "%s (%d run%s)" % (fmt_s(med["baseline"]), r["baseline_rounds"], "" if r["baseline_rounds"] == 1 else "s")
            if "baseline" in med else "not run",
            fmt_s(med["cat"]),
            "%.0f" % (mb / med["one"]), "%.1fM" % (info["records"] / med["one"] / 1e6),
            "%.0f" % (mb / med["all"]), "%.1fM" % (info["records"] / med["all"] / 1e6),
            fmt_ratio(med["baseline"] / med["one"]) if "baseline" in med else "-", fmt_ratio(med["one"] / med["cat"]),
            fmt_ratio(med["all"] / med["cat"]), fmt_ratio(med["one"] / med["all"]),
        ])
    out.append("Wall time (s), throughput and ratios (1t: `run_threads 1`; all: the shipped `mdeout`, "
               "threads in parentheses):")
    out.append("")
    out.append(table(["set", "MB", "records", "mdeout 1t", "mdeout all", "baseline", "cat", "1t MB/s",
                      "1t rec/s", "all MB/s", "all rec/s", "baseline/1t", "1t/cat", "all/cat", "1t/all"], rows))
    out.append("")

    rows = []
    for info in infos:
        r = results[info["set"]]
        peak = {k: max(v) for k, v in r["rss"].items()}
        rows.append([
            info["set"], "%.2fM" % (info["distinct_pairs"] / 1e6), "%.2fM" % (info["needed_pairs"] / 1e6),
            fmt_mib(peak["one"]), "%.1f" % (budget_single(info) / MIB),
            fmt_mib(peak["all"]), "%.1f" % (budget_parallel(info, shipped_workers(nproc)) / MIB),
            fmt_mib(peak["parse_one"]), fmt_mib(peak["baseline"]) if "baseline" in peak else "-", fmt_mib(peak["cat"]),
        ])
    out.append("Peak RSS (MiB) against the budgets: 1t 16 MiB + 6 B per pair still needed; all 16 MiB per "
               "thread + 8 B per pair. Pairs: distinct (word 1..110, ip); needed: the sum over words of "
               "min(distinct, tar).")
    out.append("")
    out.append(table(["set", "distinct pairs", "needed pairs", "1t RSS", "1t budget", "all RSS", "all budget",
                      "parse-only 1t RSS", "baseline RSS", "cat RSS"], rows))
    out.append("")

    rows = []
    for info in infos:
        r = results[info["set"]]
        med = {k: statistics.median(v) for k, v in r["times"].items()}
        mb = info["bytes"] / 1e6
        share = max(0.0, med["one"] - med["parse_one"]) / med["one"]
        rows.append([info["set"], fmt_s(med["one"]), fmt_s(med["parse_one"]), "%.0f" % (mb / med["parse_one"]),
                     "%.0f%%" % (100 * share), fmt_s(med["all"]), fmt_s(med["parse_all"])])
    out.append("Where the time goes: the same file with tar = n + 1 (no word can qualify, so nothing is "
               "tallied, everything is still read and checked):")
    out.append("")
    out.append(table(["set", "1t full", "1t parse only", "parse-only MB/s", "tally share (1t)", "all full",
                      "all parse only"], rows))
    out.append("")
    out.append("Against the bound: the set cut at record boundaries into one piece per CPU, each a valid input "
               "with its own head, and the one-thread road run on every piece at once as separate processes "
               "(bound: their wall time, first start to last end). CPUs used: CPU time / wall of the shipped "
               "run. Voluntary context switches of the run (getrusage, every thread):")
    out.append("")
    out.append(bound_table(infos, results, nproc))
    out.append("")
    out.append("Against the floor (`bench/floor`: the file's line feeds counted with AVX2 on every usable CPU, "
               "256 KiB blocks taken in turn; mapped read-only, or read with pread into a buffer a thread), "
               "in the same interleaved rounds:")
    out.append("")
    out.append(floor_table(infos, results))
    out.append("")
    if args.before_tools:
        out.append("Before and after: the program at %s (`--before`, built in its own worktree) in the same "
                   "interleaved rounds; below 1 is faster now:" % args.before_commit)
        out.append("")
        out.append(before_table(args, infos, results, limit_ratios))
        out.append("")
    if event_counts:
        out.append("Counts per run (`perf stat`, every thread, medians of %d untimed runs; memory calls: mprotect + "
                   "munmap + madvise + mremap; blocks: %d KiB each):" % (args.count_rounds, BLOCK_BYTES // 1024))
        out.append("")
        out.append(counts_table(infos, event_counts, nproc))
        out.append("")
    elif args.count_rounds > 0:
        out.append("No system call counts: `perf stat` cannot count them here (Debian: linux-perf; root, or a low "
                   "kernel.perf_event_paranoid).")
        out.append("")
    if scaling_text:
        out.append("Scaling: `taskset -c 0-(N-1) run_threads W` with W = N workers, or on all cores as many "
                   "as the shipped program starts: wall time, throughput, speedup over 1 core (in parentheses "
                   "the same without taskset), peak RSS:")
        out.append("")
        out.append(scaling_text)
        out.append("")
    if limits_text:
        out.append("Under limits (shipped: the program as users run it; 1t: `run_threads 1`): pinned to one "
                   "core with taskset, under a cgroup quota of one CPU, and 2 or 4 workers on 2 cores:")
        out.append("")
        out.append(limits_text)
        out.append("")
        out.append("One core (`taskset -c` the same core for all): the shipped program against `wc -l` and the "
                   "floor on one thread, mapped and read:")
        out.append("")
        out.append(one_core_table(infos, limit_ratios))
        out.append("")
    out.append("Targets (at scale 1 these are the issues' figures):")
    out.append("")
    out.append(targets(args, infos, results, speedups, nproc, limit_ratios, event_counts))
    out.append("")
    return "\n".join(out)


# The profile split of one core's time: which share of the samples lies where.
PROFILE_SHARES = ["parse", "kernel copy", "routing", "sets", "other"]
# The kernel's read path: the copy out of the page cache and what leads to it.
KERNEL_READ = re.compile(r"_copy_to_iter|copy_user|rep_movs_alternative|copy_page_to_iter|copy_folio_to_iter|"
                         r"filemap_|generic_file_read|_file_read_iter|vfs_read|pread64|touch_atime|"
                         r"atime_needs_update|rw_verify_area|fsnotify|xas_|folio_mark_accessed|"
                         r"entry_SYSCALL|do_syscall_64|x64_sys_call|syscall_exit|ext4_mpage_readpages|page_cache_")
# The program's own symbols, where the folder that defines them is unknown (a newer layout).
BY_NAME = [("parse", re.compile(r"(^|::)parse(_\w+)?$|reader|item_start|text_end")),
           ("routing", re.compile(r"(^|::)(run_alone|route_\w*)$")),
           ("sets", re.compile(r"sort|merge|insert|bitmap|settle"))]
FOLDER_SHARE = {"parse": "parse", "run": "routing", "sets": "sets"}
# On all cores, what threads cost beyond one thread's work, told apart by symbol: waiting (a
# thread that sleeps, wakes another, spins or waits on a lock), fresh pages zeroed, and TLB
# shootdowns (a thread that changed the page tables waiting for every core to flush).
PROFILE_SHARES_ALL = ["parse", "kernel copy", "routing", "sets", "waiting", "zeroing", "shootdowns", "other"]
WAITING = re.compile(r"finish_task_switch|__schedule|(^|_)schedule|futex|try_to_wake_up|_raw_spin_unlock_irqrestore|"
                     r"spin_pause|pthread_mutex|lll_lock|sleep_while_equal|wake_sleepers|pthread_cond|do_nanosleep")
ZEROING = re.compile(r"clear_page|init_pages_in_batches|post_alloc_hook|clear_huge_page|folio_zero|clear_subpage")
SHOOTDOWNS = re.compile(r"smp_call_function|flush_tlb|native_flush_tlb|__send_ipi|sysvec_call_function|"
                        r"flush_smp_call|llist_add_batch")


def symbol_name(text):
    """A symbol as `perf report` names it: no argument list and no clone suffix."""
    text = re.sub(r" \[clone [^]]*\]", "", text.strip())
    text = text.replace("(anonymous namespace)", "\0")
    depth = 0
    for i, c in enumerate(text):
        depth += c == "<"
        depth -= c == ">"
        if c == "(" and depth == 0:
            text = text[:i]
            break
    return text.replace("\0", "(anonymous namespace)")


def symbol_folders(build_dir):
    """The folder of src/ that defines each text symbol of the program's core, from its object
    files (nm); a symbol that several folders define (an inline function) is left out."""
    objects = os.path.join(build_dir, "CMakeFiles", "mdeout_core.dir", "src")
    found = {}
    for folder in sorted(os.listdir(objects)) if os.path.isdir(objects) else []:
        for base, _, files in os.walk(os.path.join(objects, folder)):
            for name in files:
                if not name.endswith(".o"):
                    continue
                done = subprocess.run(["nm", "-C", "--defined-only", os.path.join(base, name)],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                for line in done.stdout.splitlines():
                    parts = line.split(" ", 2)
                    if len(parts) == 3 and parts[1] in "TtWw":
                        found.setdefault(symbol_name(parts[2]), set()).add(folder)
    return {k: next(iter(v)) for k, v in found.items() if len(v) == 1}


def share_of(dso, sym, folders, all_cores=False):
    if all_cores:
        for share, pattern in (("waiting", WAITING), ("zeroing", ZEROING), ("shootdowns", SHOOTDOWNS)):
            if pattern.search(sym):
                return share
    if dso == "[kernel.kallsyms]":
        return "kernel copy" if KERNEL_READ.search(sym) else "other"
    if sym in folders:
        return FOLDER_SHARE.get(folders[sym], "other")
    if dso == "mdeout":
        for share, pattern in BY_NAME:
            if pattern.search(sym):
                return share
    return "other"


def profile_split(command, cwd, rounds, folders, all_cores=False):
    """`perf record` (cpu-clock: this machine has no hardware counters) over `rounds` runs of
    `command` one after another, each summed into the shares; the largest symbols of "other"."""
    data = os.path.join(cwd, ".perf.data")
    loop = 'i=0; while [ "$i" -lt %d ]; do "$@" || exit 1; i=$((i + 1)); done' % rounds
    done = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "10000", "-o", data, "--",
                           "sh", "-c", loop, "sh", *command], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure("perf record %s: exit %d, %s" % (" ".join(command), done.returncode, done.stderr[-300:]))
    done = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,sym",
                           "-F", "sample,dso,sym", "--field-separator=@"], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    os.unlink(data)
    shares = {k: 0 for k in (PROFILE_SHARES_ALL if all_cores else PROFILE_SHARES)}
    others = {}
    other_kernel = 0
    for line in done.stdout.splitlines():
        fields = line.split("@")
        if line.startswith("#") or len(fields) != 3 or not fields[0].strip().isdigit():
            continue
        samples, dso, sym = int(fields[0]), fields[1].strip(), fields[2].strip()
        sym = re.sub(r"^\[.\] ", "", sym)
        share = share_of(dso, sym, folders, all_cores)
        shares[share] += samples
        if share == "other":
            others[sym] = others.get(sym, 0) + samples
            other_kernel += samples if dso == "[kernel.kallsyms]" else 0
    return shares, other_kernel, sorted(others.items(), key=lambda kv: -kv[1])[:3]


def profile(args, data, nproc):
    """One core's time on each set, split by where the samples fall: the shipped program pinned
    to one core (so the one-thread road), its file in the page cache. With --profile-all, the
    shipped program on every core instead, with what threads cost told apart."""
    all_cores = args.profile_all
    shares_named = PROFILE_SHARES_ALL if all_cores else PROFILE_SHARES
    if shutil.which("perf") is None:
        raise Failure("--profile needs perf (Debian: linux-perf)")
    core = str(min(2, nproc - 1))
    programs = [("mdeout", TOOLS["mdeout"], symbol_folders(os.path.dirname(TOOLS["mdeout"])))]
    if args.before_tools:
        programs.append(("mdeout %s" % args.before_commit, args.before_tools["mdeout"],
                         symbol_folders(args.before_build)))
    rows = []
    for name in args.sets:
        log("== generating set %s" % name)
        info = generate(name, os.path.join(data, name), scale=args.scale)
        read_once(set_files(info))
        expected = expected_output_of(info)
        for label, program, folders in programs:
            command = [program] if all_cores else ["taskset", "-c", core, program]
            res = run_once(command, info["dir"])
            check_run("%s on set %s" % (label, name), res, expected)
            log("== perf record on set %s: %s, %d runs" % (name, " ".join(command), args.profile_rounds))
            shares, other_kernel, others = profile_split(command, info["dir"], args.profile_rounds, folders,
                                                         all_cores)
            total = sum(shares.values()) or 1
            rows.append([name, label, total] + ["%.1f%%" % (100 * shares[k] / total) for k in shares_named] +
                        ["%.1f%%" % (100 * other_kernel / total),
                         ", ".join("%s %.1f%%" % (sym, 100 * n / total) for sym, n in others)])
        shutil.rmtree(info["dir"], ignore_errors=True)
    where = ("on every core (unpinned, a thread per usable CPU)" if all_cores else
             "pinned to core %s (`taskset`, so it runs one thread)" % core)
    text = ["Where the time goes: `perf record -e cpu-clock -F 10000` over %d runs of the shipped program "
            "%s, the file in the page cache. Parse: src/parse; "
            "kernel copy: the read path (`_copy_to_iter`, `filemap_*`, the system call); routing: src/run "
            "(`run_alone`, into which the routing is inlined); sets: src/sets (sort, merge, insert, bitmaps); "
            "other: the rest (the sequencer in src/order, page faults and fresh pages, start-up, `taskset` and "
            "the shell). %s"
            "Scale %g; load average %.1f at the start, %.1f at the end."
            % (args.profile_rounds, where,
               "Waiting: sleeping, waking, spinning and locks; zeroing: fresh pages cleared; shootdowns: TLB "
               "flushes of other cores waited for (taken before the rest, by symbol name). " if all_cores else "",
               args.scale, args.load_at_start, os.getloadavg()[0]), "",
            table(["set", "program", "samples"] + shares_named + ["other in the kernel", "largest in other"], rows)]
    return "\n".join(text)


def scale_run(args, data, nproc):
    log("== generating %d records of set %s" % (args.scale_records, args.scale_set))
    info = generate(args.scale_set, os.path.join(data, "scale"), records=args.scale_records)
    log("   %.2f GB in %.1f s, tar %d" % (info["bytes"] / 1e9, info["generate_s"], info["tar"]))
    check_same = same_output_check("between thread counts")

    jobs = [
        {"name": "cat", "command": ["cat", "tolvane.in"], "cwd": info["dir"], "check": lambda res: None},
        {"name": "one", "command": [TOOLS["run_threads"], "1"], "cwd": info["dir"],
         "check": check_same("mdeout (1 thread)")},
        {"name": "all", "command": [TOOLS["mdeout"]], "cwd": info["dir"], "check": check_same("mdeout (all)")},
        {"name": "floor", "command": floor_command(info), "cwd": info["dir"],
         "check": lambda res: check_run("floor on the scale run", res, None)},
    ]
    times, rss = measure(jobs, args.scale_rounds, warmup=0)
    gb = info["bytes"] / 1e9
    rows = []
    labels = {"one": "mdeout, 1 thread", "all": "mdeout, %d threads" % shipped_workers(nproc),
              "cat": "cat FILE > /dev/null", "floor": "floor (mapped, every CPU)"}
    for k in ("one", "all", "cat", "floor"):
        t = statistics.median(times[k])
        rows.append([labels[k], fmt_s(t), "%.2f" % (gb / t), "%.0fM" % (info["records"] / t / 1e6),
                     fmt_mib(max(rss[k]))])
    text = ["Scale run: set %s shape, %d records, %.2f GB, tar %d, %.1fM distinct pairs (%.1fM needed); "
            "budget 1t %.0f MiB, all %.0f MiB; %d round%s; generated in %.0f s, deleted afterwards."
            % (args.scale_set, info["records"], gb, info["tar"], info["distinct_pairs"] / 1e6,
               info["needed_pairs"] / 1e6, budget_single(info) / MIB, budget_parallel(info, shipped_workers(nproc)) / MIB,
               args.scale_rounds, "" if args.scale_rounds == 1 else "s", info["generate_s"]),
            "", table(["program", "wall s", "GB/s", "records/s", "peak RSS MiB"], rows), "",
            "Ratios: 1t/cat %.2f, all/cat %.2f, 1t/all %.2f, all/floor %.2f." % (
                statistics.median(times["one"]) / statistics.median(times["cat"]),
                statistics.median(times["all"]) / statistics.median(times["cat"]),
                statistics.median(times["one"]) / statistics.median(times["all"]),
                statistics.median(times["all"]) / statistics.median(times["floor"]))]
    return "\n".join(text)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--scale", type=float, default=1.0, help="size of every set (1: 10M records, 50M for C)")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds after one warm-up")
    p.add_argument("--baseline-rounds", type=int, default=3, help="rounds of the slow baseline (0: none)")
    p.add_argument("--baseline-rounds-large", type=int, default=1,
                   help="rounds of the baseline on sets of more than 20M records")
    p.add_argument("--sets", default="ABCDE")
    p.add_argument("--scaling-sets", default="ABCDE", help="sets for the scaling table ('' to skip)")
    p.add_argument("--scale-run", action="store_true", help="only the 1e9-record run")
    p.add_argument("--scale-records", type=int, default=1_000_000_000)
    p.add_argument("--scale-set", default="B")
    p.add_argument("--scale-rounds", type=int, default=3, help="rounds of the scale run (no warm-up but cat)")
    p.add_argument("--loaded", action="store_true",
                   help="one busy loop on every CPU, at the same priority, for the whole run")
    p.add_argument("--count-rounds", type=int, default=3,
                   help="untimed runs under perf stat per set and road, for the system call counts (0: none)")
    p.add_argument("--profile", action="store_true",
                   help="only the profile split: perf record of the shipped program pinned to one core, per set")
    p.add_argument("--profile-rounds", type=int, default=5, help="runs of the program under one perf record")
    p.add_argument("--profile-all", action="store_true",
                   help="with --profile: the shipped program on every core, with waiting, zeroing and shootdowns apart")
    p.add_argument("--before", default=None, metavar="REV",
                   help="also time the program at REV (a git worktree in build/), interleaved with this one")
    p.add_argument("--tmpdir", default=None, help="where the temporary data directory goes")
    p.add_argument("--no-build", action="store_true")
    args = p.parse_args()

    args.before_tools, args.before_commit, args.before_build = None, None, None
    try:
        if not args.no_build:
            build()
        if args.before:
            args.before_tools, args.before_commit, args.before_build = build_before(args.before)
    except Failure as e:
        log("FAILED: %s" % e)
        return 1
    nproc = os.cpu_count() or 1
    try:
        nproc = int(subprocess.run(["nproc"], stdout=subprocess.PIPE, text=True, check=True).stdout)
    except (OSError, ValueError, subprocess.CalledProcessError):
        pass
    args.load_at_start = os.getloadavg()[0]
    data = tempfile.mkdtemp(prefix="mdeout-bench-", dir=args.tmpdir)
    log("== data in %s" % data)
    try:
        with busy_loops(usable_cpus() if args.loaded else []):
            if args.scale_run:
                print(scale_run(args, data, nproc))
                return 0
            if args.profile:
                print(profile(args, data, nproc))
                return 0
            infos, results = run_sets(args, data, nproc)
            event_counts = counts(args, infos)
            scaling_text, speedups = scaling(args, infos, nproc) if args.scaling_sets else ("", {})
            limits_text, limit_ratios = limits(args, infos, nproc) if args.scaling_sets else ("", {})
        print(report(args, infos, results, nproc, scaling_text, speedups, limits_text, limit_ratios, event_counts))
        return 0
    except Failure as e:
        log("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(data, ignore_errors=True)


