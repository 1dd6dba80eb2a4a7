"""The report of bench/compare: the machine and the run, every table in its order, the program
against the one at --before, and the targets, each met or not."""

import os

from bound import bound_table, cpus_used
from counts import BLOCK_BYTES, blocks, counts_table, memory_calls
from floor import floor_table
from harness import MIB, fmt_ratio, fmt_s, shipped_workers, table
from limits import one_core_table
from memory import budget_parallel, budget_single, memory_table
from programs import parse_only_table, wall_table


def report(args, infos, results, nproc, scaling_text, speedups, limits_text, limit_ratios, event_counts):
    out = []
    out.append("Machine: %d cores (nproc), %s; load average %.1f at the start, %.1f at the end. Scale %g, "
               "%d rounds after a warm-up; medians of wall time."
               % (nproc, os.uname().machine, args.load_at_start, os.getloadavg()[0], args.scale, args.rounds))
    if args.loaded:
        out.append("Loaded: one busy loop pinned to each of the %d CPUs, at the same priority, for the whole run."
                   % nproc)
    out.append("")
    out.append("Wall time (s), throughput and ratios (1t: `run_threads 1`; all: the shipped `mdeout`, "
               "threads in parentheses):")
    out.append("")
    out.append(wall_table(infos, results, nproc))
    out.append("")
    out.append("Peak RSS (MiB) against the budgets: 1t 16 MiB + 6 B per pair still needed; all 16 MiB per "
               "thread + 8 B per pair. Pairs: distinct (word 1..110, ip); needed: the sum over words of "
               "min(distinct, tar).")
    out.append("")
    out.append(memory_table(infos, results, nproc))
    out.append("")
    out.append("Where the time goes: the same file with tar = n + 1 (no word can qualify, so nothing is "
               "tallied, everything is still read and checked):")
    out.append("")
    out.append(parse_only_table(infos, results))
    out.append("")
    out.append("Against the bound: the set cut at record boundaries into one piece per CPU, each a valid input "
               "with its own head, and the one-thread road run on every piece at once as separate processes "
               "(bound: their wall time, first start to last end). CPUs used: CPU time / wall of the shipped "
               "run. Voluntary context switches of the run (getrusage, every thread):")
    out.append("")
    out.append(bound_table(infos, results))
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
    out.append("Targets (at scale 1 these are the figures wanted):")
    out.append("")
    out.append(targets(args, infos, results, speedups, nproc, limit_ratios, event_counts))
    out.append("")
    return "\n".join(out)


def before_table(args, infos, results, limit_ratios):
    """This program against the one at --before, from the same interleaved rounds: after / before."""
    rows = []
    for info in infos:
        med = results[info["set"]]["med"]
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


def targets(args, infos, results, speedups, nproc, limit_ratios, event_counts):
    """The targets, each met or not, from this run's figures."""
    rows = []

    def add(what, set_name, value, limit, higher_is_better=True, unit=""):
        met = value >= limit if higher_is_better else value <= limit
        rows.append([what, set_name, "%s%s" % (fmt_ratio(value), unit),
                     "%s %s%s" % (">=" if higher_is_better else "<=", fmt_ratio(limit), unit),
                     "met" if met else "**not met**"])

    for info in infos:
        name = info["set"]
        r = results[name]
        med = r["med"]
        peak = {k: kib * 1024 for k, kib in r["peak"].items()}
        mb = info["bytes"] / 1e6
        if "baseline" in med:
            add("baseline/1t", name, med["baseline"] / med["one"], 150)
        if name in "BD":
            add("1t throughput", name, mb / med["one"], 700, unit=" MB/s")
            add("1t/cat", name, med["one"] / med["cat"], 10, higher_is_better=False)
        if name == "E":
            add("1t throughput", name, mb / med["one"], 300, unit=" MB/s")
        add("1t peak RSS", name, peak["one"] / MIB, budget_single(info) / MIB, higher_is_better=False, unit=" MiB")
        add("all peak RSS", name, peak["all"] / MIB, budget_parallel(info, shipped_workers(nproc)) / MIB,
            higher_is_better=False, unit=" MiB")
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
