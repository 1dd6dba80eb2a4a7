"""The programs on every set, interleaved in the same rounds: mdeout on one thread and shipped,
the straightforward program (the baseline), `cat`, the parse-only runs (tar = n + 1), the bound,
the floor and, with --before, the program at an earlier commit. Every output must agree. Here
too the tables of their wall times and of the parse-only runs."""

import os

from bound import check_pieces, copy_range, run_together, split_into_pieces
from floor import check_floor, floor_command
from harness import (TOOLS, agreeing_outputs, check_run, expected_output_of, fmt_ratio, fmt_s, generate, log,
                     measure, medians, no_check, read_once, shipped_workers, table)


def parse_only_copy(info, directory):
    """The same records with tar = n + 1, which no word can reach: mdeout parses all, tallies none."""
    os.makedirs(directory, exist_ok=True)
    source = os.path.join(info["dir"], "tolvane.in")
    target = os.path.join(directory, "tolvane.in")
    with open(source, "rb") as src, open(target, "wb") as dst:
        head = src.readline()
        n = int(head.split()[0])
        dst.write(b"%d %d\n" % (n, n + 1))
        dst.flush()  # the copy below writes at the descriptor's position
        copy_range(src, dst, len(head), os.fstat(src.fileno()).st_size - len(head))
    return directory


def set_files(info):
    """Every file a set's runs read: the set, its parse-only copy and its pieces, where made."""
    dirs = [info["dir"]] + ([info["parse_dir"]] if "parse_dir" in info else []) + info.get("pieces", [])
    return [os.path.join(d, "tolvane.in") for d in dirs]


def prepare_sets(args, data, nproc):
    """Every set of --sets, with its parse-only copy and its pieces for the bound."""
    infos = []
    for name in args.sets:
        log("== generating set %s" % name)
        info = generate(name, os.path.join(data, name), scale=args.scale)
        info["parse_dir"] = parse_only_copy(info, os.path.join(data, name + "-parse"))
        info["pieces"] = split_into_pieces(info, os.path.join(data, name + "-pieces"), nproc)
        check_pieces(info)
        log("   %d records, %.1f MB, tar %d, %.2f s" % (info["records"], info["bytes"] / 1e6, info["tar"],
                                                        info["generate_s"]))
        infos.append(info)
    return infos


def prepare_timeline_sets(args, data):
    """Every set of --sets alone: the timeline needs neither copies nor pieces."""
    infos = []
    for name in args.sets:
        log("== generating set %s" % name)
        infos.append(generate(name, os.path.join(data, name), scale=args.scale))
    return infos


def set_jobs(args, info, agree):
    """The jobs of one set's rounds, and how many rounds the baseline gets."""
    name = info["set"]

    def parse_only_check(res):
        check_run("parse-only run on set %s" % name, res, b"")

    def pieces_run(pieces=info["pieces"]):
        return run_together([TOOLS["run_threads"], "1"], pieces)

    big = info["records"] > 20_000_000
    baseline_rounds = args.baseline_rounds_large if big else args.baseline_rounds
    if baseline_rounds == 0:
        # No baseline (a quick run): the one-thread output is the reference for the others.
        agree.expect(expected_output_of(info))
    jobs = [
        {"name": "one", "command": [TOOLS["run_threads"], "1"], "cwd": info["dir"],
         "check": agree("mdeout (1 thread) on set %s" % name)},
        {"name": "all", "command": [TOOLS["mdeout"]], "cwd": info["dir"],
         "check": agree("mdeout (all threads) on set %s" % name)},
        {"name": "cat", "command": ["cat", "tolvane.in"], "cwd": info["dir"], "check": no_check},
        {"name": "parse_one", "command": [TOOLS["run_threads"], "1"], "cwd": info["parse_dir"],
         "check": parse_only_check},
        {"name": "parse_all", "command": [TOOLS["mdeout"]], "cwd": info["parse_dir"],
         "check": parse_only_check},
        {"name": "bound", "run": pieces_run,
         "check": lambda res: check_run("one-thread runs on the pieces of set %s" % name, res, None)},
        {"name": "floor", "command": floor_command(info), "cwd": info["dir"],
         "check": lambda res: check_run("floor on set %s" % name, res, None)},
        {"name": "floor_pread", "command": floor_command(info, pread=True), "cwd": info["dir"],
         "check": lambda res: check_run("floor on set %s" % name, res, None)},
    ]
    if args.before_tools:
        before = args.before_tools
        if "run_threads" in before:
            jobs.append({"name": "one_before", "command": [before["run_threads"], "1"], "cwd": info["dir"],
                         "check": agree("mdeout %s (1 thread) on set %s" % (args.before_commit, name))})
        jobs.append({"name": "all_before", "command": [before["mdeout"]], "cwd": info["dir"],
                     "check": agree("mdeout %s (all threads) on set %s" % (args.before_commit, name))})
    if baseline_rounds > 0:
        jobs.append({"name": "baseline", "command": [TOOLS["baseline"]], "cwd": info["dir"],
                     "rounds": baseline_rounds, "warm": False, "check": agree.reference("baseline on set %s" % name)})
    return jobs, baseline_rounds


def run_sets(args, infos):
    """The rounds on every set: by set, the times and peak RSS of each job, their medians and
    peaks, the baseline's rounds, and the resource use of the one-thread and shipped runs."""
    results = {}
    for info in infos:
        name = info["set"]
        log("== set %s" % name)
        agree = agreeing_outputs("between the programs on set %s" % name)
        jobs, baseline_rounds = set_jobs(args, info, agree)
        read_once(set_files(info))
        check_floor(info)
        kept = {}
        times, rss = measure(jobs, args.rounds, kept=kept)
        agree.finish()
        med = medians(times)
        results[name] = {"times": times, "rss": rss, "med": med, "peak": {k: max(v) for k, v in rss.items()},
                         "baseline_rounds": baseline_rounds, "usage": {k: kept[k] for k in ("one", "all")}}
        log("   1 thread %.3f s, all %.3f s, baseline %s s, cat %.3f s, floor %.3f s (pread %.3f s)" %
            (med["one"], med["all"], fmt_s(med["baseline"]) if "baseline" in med else "-", med["cat"], med["floor"],
             med["floor_pread"]))
    return results


def wall_table(infos, results, nproc):
    rows = []
    for info in infos:
        r = results[info["set"]]
        med = r["med"]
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
    return table(["set", "MB", "records", "mdeout 1t", "mdeout all", "baseline", "cat", "1t MB/s",
                  "1t rec/s", "all MB/s", "all rec/s", "baseline/1t", "1t/cat", "all/cat", "1t/all"], rows)


def parse_only_table(infos, results):
    rows = []
    for info in infos:
        med = results[info["set"]]["med"]
        mb = info["bytes"] / 1e6
        share = max(0.0, med["one"] - med["parse_one"]) / med["one"]
        rows.append([info["set"], fmt_s(med["one"]), fmt_s(med["parse_one"]), "%.0f" % (mb / med["parse_one"]),
                     "%.0f%%" % (100 * share), fmt_s(med["all"]), fmt_s(med["parse_all"])])
    return table(["set", "1t full", "1t parse only", "parse-only MB/s", "tally share (1t)", "all full",
                  "all parse only"], rows)
