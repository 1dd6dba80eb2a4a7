"""The scale run: one set of 1e9 records (about 15 GB at set B's shape, in the temporary data
directory), the program on one thread and shipped against `cat` and the floor, no warm-up."""

import os

from floor import floor_command
from harness import (MIB, TOOLS, agreeing_outputs, check_run, fmt_mib, fmt_s, generate, log, measure, medians,
                     no_check, shipped_workers, table)
from memory import budget_parallel, budget_single


def scale_run(args, data, nproc):
    log("== generating %d records of set %s" % (args.scale_records, args.scale_set))
    info = generate(args.scale_set, os.path.join(data, "scale"), records=args.scale_records)
    log("   %.2f GB in %.1f s, tar %d" % (info["bytes"] / 1e9, info["generate_s"], info["tar"]))
    agree = agreeing_outputs("between thread counts")

    jobs = [
        {"name": "cat", "command": ["cat", "tolvane.in"], "cwd": info["dir"], "check": no_check},
        {"name": "one", "command": [TOOLS["run_threads"], "1"], "cwd": info["dir"],
         "check": agree("mdeout (1 thread)")},
        {"name": "all", "command": [TOOLS["mdeout"]], "cwd": info["dir"], "check": agree("mdeout (all)")},
        {"name": "floor", "command": floor_command(info), "cwd": info["dir"],
         "check": lambda res: check_run("floor on the scale run", res, None)},
    ]
    times, rss = measure(jobs, args.scale_rounds, warmup=0)
    med = medians(times)
    gb = info["bytes"] / 1e9
    rows = []
    labels = {"one": "mdeout, 1 thread", "all": "mdeout, %d threads" % shipped_workers(nproc),
              "cat": "cat FILE > /dev/null", "floor": "floor (mapped, every CPU)"}
    for k in ("one", "all", "cat", "floor"):
        t = med[k]
        rows.append([labels[k], fmt_s(t), "%.2f" % (gb / t), "%.0fM" % (info["records"] / t / 1e6),
                     fmt_mib(max(rss[k]))])
    text = ["Scale run: set %s shape, %d records, %.2f GB, tar %d, %.1fM distinct pairs (%.1fM needed); "
            "budget 1t %.0f MiB, all %.0f MiB; %d round%s; generated in %.0f s, deleted afterwards."
            % (args.scale_set, info["records"], gb, info["tar"], info["distinct_pairs"] / 1e6,
               info["needed_pairs"] / 1e6, budget_single(info) / MIB,
               budget_parallel(info, shipped_workers(nproc)) / MIB,
               args.scale_rounds, "" if args.scale_rounds == 1 else "s", info["generate_s"]),
            "", table(["program", "wall s", "GB/s", "records/s", "peak RSS MiB"], rows), "",
            "Ratios: 1t/cat %.2f, all/cat %.2f, 1t/all %.2f, all/floor %.2f." % (
                med["one"] / med["cat"], med["all"] / med["cat"], med["one"] / med["all"], med["all"] / med["floor"])]
    return "\n".join(text)
