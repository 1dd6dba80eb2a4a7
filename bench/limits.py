"""The program under the limits that containers and schedulers set: pinned to one core (against
the one-thread road, `wc -l` and the floor on one thread, all pinned the same), under a cgroup
quota of one CPU, and with twice as many workers as cores (4 on 2 cores, against 2)."""

import os

from floor import floor_command
from harness import (TOOLS, agreeing_outputs, check_run, fmt_mib, fmt_ratio, fmt_s, log, measure, medians,
                     no_check, read_once, table)


def cgroup_with_quota(cpus):
    """A child cgroup whose CPU quota is `cpus` CPUs, and the command prefix that runs a program in
    it; None where cgroups cannot be written (not root, or no cpu controller)."""
    period = 100000
    name = "mdeout-bench-%d" % os.getpid()
    v1 = "/sys/fs/cgroup/cpu"
    v2 = "/sys/fs/cgroup"
    try:
        if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
            path = os.path.join(v1, name)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "cpu.cfs_period_us"), "w") as f:
                f.write(str(period))
            with open(os.path.join(path, "cpu.cfs_quota_us"), "w") as f:
                f.write(str(period * cpus))
            tasks = os.path.join(path, "tasks")
        elif os.path.exists(os.path.join(v2, "cgroup.controllers")):
            path = os.path.join(v2, name)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "cpu.max"), "w") as f:
                f.write("%d %d" % (period * cpus, period))
            tasks = os.path.join(path, "cgroup.procs")
        else:
            return None
    except OSError:
        return None
    return path, ["sh", "-c", 'echo $$ > "$0" && exec "$@"', tasks]


def limit_jobs(args, info, core, two, group):
    d = info["dir"]
    label = "set %s" % info["set"]
    agree = agreeing_outputs("between the limits")

    def clean(res):
        check_run(label, res, None)

    # On one core the floor is one thread's count; `taskset` narrows its affinity mask, so it
    # counts one usable CPU as the program does.
    pin = ["taskset", "-c", core]
    jobs = [
        {"name": "pinned_one", "command": pin + [TOOLS["run_threads"], "1"], "cwd": d, "check": agree(label)},
        {"name": "pinned_shipped", "command": pin + [TOOLS["mdeout"]], "cwd": d, "check": agree(label)},
        {"name": "pinned_wc", "command": pin + ["wc", "-l", "tolvane.in"], "cwd": d, "check": no_check},
        {"name": "pinned_floor", "command": pin + floor_command(info), "cwd": d, "check": clean},
        {"name": "pinned_floor_pread", "command": pin + floor_command(info, pread=True), "cwd": d, "check": clean},
        {"name": "two_cores_2", "command": ["taskset", "-c", two, TOOLS["run_threads"], "2"], "cwd": d,
         "check": agree(label)},
        {"name": "two_cores_4", "command": ["taskset", "-c", two, TOOLS["run_threads"], "4"], "cwd": d,
         "check": agree(label)},
    ]
    if group is not None:
        jobs.append({"name": "quota_shipped", "command": group[1] + [TOOLS["mdeout"]], "cwd": d,
                     "check": agree(label)})
    if args.before_tools:
        jobs.append({"name": "pinned_shipped_before", "command": pin + [args.before_tools["mdeout"]], "cwd": d,
                     "check": agree(label + " (%s)" % args.before_commit)})
    return jobs


def limits(args, infos, nproc):
    """The limits' table, and by set its ratios (with the medians of every run under limits)."""
    group = cgroup_with_quota(1)
    core = str(min(2, nproc - 1))
    two = "0-1" if nproc >= 2 else "0"
    rows = []
    ratios = {}
    for info in infos:
        if info["set"] not in args.scaling_sets:
            continue
        log("== limits on set %s" % info["set"])
        read_once([info["path"]])
        times, rss = measure(limit_jobs(args, info, core, two, group), args.rounds)
        med = medians(times)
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
