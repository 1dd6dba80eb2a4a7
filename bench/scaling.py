"""Scaling over core counts: the threaded run pinned to 1, 2, 4, 8 and all cores (`taskset`), each
beside the same thread count unpinned, and the speedups over one core."""

from harness import TOOLS, agreeing_outputs, fmt_mib, fmt_s, log, measure, medians, read_once, shipped_workers, table


def workers_on(cores, nproc):
    return shipped_workers(nproc) if cores == nproc else cores


def scaling(args, infos, nproc):
    counts = sorted({c for c in (1, 2, 4, 8, nproc) if c <= nproc})
    rows = []
    speedups = {}
    for info in infos:
        if info["set"] not in args.scaling_sets:
            continue
        log("== scaling on set %s: %s cores" % (info["set"], counts))
        agree = agreeing_outputs("between thread counts")
        read_once([info["path"]])

        # Pinned runs get exactly c cores, but those cores may be busy with other work on a shared
        # machine; free runs (the same thread count, no pinning) show how much that costs. On all
        # cores the workers are as many as the shipped program starts.
        jobs = []
        for c in counts:
            workers = str(workers_on(c, nproc))
            jobs.append({"name": c, "command": ["taskset", "-c", "0-%d" % (c - 1), TOOLS["run_threads"], workers],
                         "cwd": info["dir"], "check": agree("run_threads %s on set %s" % (workers, info["set"]))})
            jobs.append({"name": -c, "command": [TOOLS["run_threads"], workers], "cwd": info["dir"],
                         "check": agree("run_threads %s on set %s" % (workers, info["set"]))})
        times, rss = measure(jobs, args.rounds)
        med = medians(times)
        speedups[info["set"]] = {c: med[1] / med[c] for c in counts}
        row = [info["set"], "%.0f" % (info["bytes"] / 1e6)]
        for c in counts:
            row.append("%s s, %.0f MB/s, x%.2f (free x%.2f), %s MiB" %
                       (fmt_s(med[c]), info["bytes"] / 1e6 / med[c], med[1] / med[c], med[-1] / med[-c],
                        fmt_mib(max(rss[c]))))
        rows.append(row)
    header = ["set", "MB"]
    for c in counts:
        workers = workers_on(c, nproc)
        header.append("%d core%s%s" % (c, "" if c == 1 else "s", "" if workers == c else " (%d workers)" % workers))
    return table(header, rows), speedups
