"""What both benchmark scripts share: the build, the data sets, one timed run and interleaved
rounds of many, the checks on outputs, and markdown tables.

bench/compare and bench/windows import it from their own folder; nothing here runs on import.
"""

import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
TOOLS = {
    "mdeout": os.path.join(BUILD, "mdeout"),
    "run_threads": os.path.join(BUILD, "bench", "run_threads"),
    "baseline": os.path.join(BUILD, "bench", "baseline"),
    "generate": os.path.join(BUILD, "bench", "generate"),
}
MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def build():
    log("== building the bench preset (Release)")
    targets = ["mdeout", "run_threads", "baseline", "generate"]
    for command in (["cmake", "--preset", "bench"], ["cmake", "--build", "--preset", "bench", "--target", *targets]):
        done = subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            log(done.stdout)
            raise Failure("the build failed: %s" % " ".join(command))


def generate(set_name, directory, scale=None, records=None):
    os.makedirs(directory, exist_ok=True)
    command = [TOOLS["generate"], "--set", set_name, "--out", os.path.join(directory, "tolvane.in")]
    if records is not None:
        command += ["--records", str(records)]
    else:
        command += ["--scale", str(scale)]
    start = time.perf_counter()
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    info = json.loads(out)
    info["generate_s"] = time.perf_counter() - start
    info["dir"] = directory
    return info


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
        remaining = os.fstat(src.fileno()).st_size - len(head)
        offset = len(head)
        while remaining > 0:
            done = os.copy_file_range(src.fileno(), dst.fileno(), remaining, offset)
            if done == 0:
                break
            offset += done
            remaining -= done
    return directory


def run_once(command, cwd, stdout_null=True):
    """Wall time (s), peak RSS (KiB), exit status, stderr and the output file of one run.

    Peak RSS comes from GNU time: a child forked straight from Python would count Python's own
    resident pages, since the kernel carries the high-water mark across exec.
    """
    err_path = os.path.join(cwd, ".stderr")
    rss_path = os.path.join(cwd, ".rss")
    out_path = os.path.join(cwd, "tolvane.out")
    if os.path.exists(out_path):
        os.unlink(out_path)
    with open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.run([GNU_TIME, "-f", "%M", "-o", rss_path, *command], cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL if stdout_null else None,
                               stderr=err)
        wall = time.perf_counter() - start
    with open(err_path, "rb") as err:
        stderr = err.read()
    with open(rss_path) as f:
        rss_kib = int(f.read().split()[-1])  # after "Command exited with non-zero status", if any
    output = None
    if os.path.exists(out_path):
        with open(out_path, "rb") as f:
            output = f.read()
    return {"wall": wall, "rss_kib": rss_kib, "status": child.returncode, "stderr": stderr, "output": output}


class Failure(Exception):
    pass


def check_run(label, result, expected_output):
    if result["status"] != 0 or result["stderr"]:
        raise Failure("%s: exit %d, stderr %r" % (label, result["status"], result["stderr"][:200]))
    if expected_output is not None and result["output"] != expected_output:
        raise Failure("%s: output %r differs from the baseline's %r" % (label, result["output"], expected_output))


def measure(jobs, rounds, warmup=1):
    """Runs the jobs interleaved: warm-up rounds, then `rounds` rounds; a job may ask for fewer rounds.

    Each job: dict(name, command, cwd, rounds (optional), check (callable on a result)).
    """
    times = {j["name"]: [] for j in jobs}
    rss = {j["name"]: [] for j in jobs}
    for r in range(warmup + rounds):
        measured = r - warmup
        for j in jobs:
            wanted = j.get("rounds", rounds)
            if measured < 0 and not j.get("warm", True):
                continue
            if measured >= wanted:
                continue
            res = run_once(j["command"], j["cwd"])
            j["check"](res)
            if measured >= 0:
                times[j["name"]].append(res["wall"])
                rss[j["name"]].append(res["rss_kib"])
        log("   round %d/%d done" % (r + 1, warmup + rounds) if measured >= 0 else "   warm-up done")
    return times, rss


def fmt_s(x):
    return "%.3f" % x if x < 10 else "%.1f" % x


def fmt_mib(kib):
    return "%.1f" % (kib / 1024)


def fmt_ratio(x):
    return "%.0f" % x if x >= 100 else "%.1f" % x if x >= 10 else "%.2f" % x


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def budget_single(info):
    return 16 * MIB + 6 * info["needed_pairs"]


def budget_parallel(info, threads):
    return 16 * MIB * threads + 8 * info["needed_pairs"]


def expected_output_of(info):
    """The report of a one-thread run, for runs without the baseline."""
    res = run_once([TOOLS["run_threads"], "1"], info["dir"])
    check_run("mdeout (1 thread) on set %s" % info["set"], res, None)
    return res["output"]


def shipped_workers(nproc):
    """The shipped program runs one worker per CPU it may use; nproc counts the affinity mask."""
    return nproc


def workers_on(cores, nproc):
    return shipped_workers(nproc) if cores == nproc else cores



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

