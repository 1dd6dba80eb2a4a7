"""The memory budgets of a run, one thread and shipped, and the peak RSS of every program of the
rounds set against them."""

from harness import MIB, fmt_mib, shipped_workers, table


def budget_single(info):
    return 16 * MIB + 6 * info["needed_pairs"]


def budget_parallel(info, threads):
    return 16 * MIB * threads + 8 * info["needed_pairs"]


def memory_table(infos, results, nproc):
    rows = []
    for info in infos:
        peak = results[info["set"]]["peak"]
        rows.append([
            info["set"], "%.2fM" % (info["distinct_pairs"] / 1e6), "%.2fM" % (info["needed_pairs"] / 1e6),
            fmt_mib(peak["one"]), "%.1f" % (budget_single(info) / MIB),
            fmt_mib(peak["all"]), "%.1f" % (budget_parallel(info, shipped_workers(nproc)) / MIB),
            fmt_mib(peak["parse_one"]), fmt_mib(peak["baseline"]) if "baseline" in peak else "-", fmt_mib(peak["cat"]),
        ])
    return table(["set", "distinct pairs", "needed pairs", "1t RSS", "1t budget", "all RSS", "all budget",
                  "parse-only 1t RSS", "baseline RSS", "cat RSS"], rows)
