"""The bound: what perfect decoupling would give on this machine. The set cut at record
boundaries into one piece per usable CPU, each a valid input with its own head, and the
one-thread road run on every piece at once as separate processes; their wall time, set against
the shipped run's, with the CPUs that run used and its context switches."""

import os
import statistics
import subprocess
import time

from harness import MIB, Failure, fmt_ratio, fmt_s, table


def copy_range(src, dst, offset, length):
    """Appends src's bytes [offset, offset + length) to dst, inside the kernel."""
    while length > 0:
        done = os.copy_file_range(src.fileno(), dst.fileno(), length, offset)
        if done == 0:
            break
        offset += done
        length -= done


def split_into_pieces(info, directory, pieces):
    """The set cut into `pieces` inputs of about equal size, each a valid input of its own: the cuts
    fall after a line feed (the generator writes one record a line), and each piece gets its own
    head with n its own record count and the set's tar. Returns the pieces' directories."""
    source = os.path.join(info["dir"], "tolvane.in")
    size = os.path.getsize(source)
    dirs = []
    with open(source, "rb") as src:
        head = src.readline()
        tar = int(head.split()[1])
        start = len(head)
        for k in range(pieces):
            end = size
            if k + 1 < pieces:
                end = max(start, len(head) + (size - len(head)) * (k + 1) // pieces)
                src.seek(end - 1)
                src.readline()  # on to the end of the record the cut falls in, if not just after one
                end = min(src.tell(), size)
            records = 0
            src.seek(start)
            left = end - start
            while left > 0:
                chunk = src.read(min(left, 16 * MIB))
                records += chunk.count(b"\n")
                left -= len(chunk)
            if end == size and end > start:
                src.seek(end - 1)
                records += src.read(1) != b"\n"  # the last record, without a line feed
            piece = os.path.join(directory, "%d" % k)
            os.makedirs(piece, exist_ok=True)
            with open(os.path.join(piece, "tolvane.in"), "wb") as dst:
                dst.write(b"%d %d\n" % (records, tar))
                dst.flush()  # the copy below writes at the descriptor's position
                copy_range(src, dst, start, end - start)
            dirs.append(piece)
            start = end
    return dirs


def check_pieces(info):
    """The pieces together hold the set's records and its bytes after the head, no more, no less."""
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
                      (info["set"], records, body, info["records"], whole))


# The runs of run_together: one fork of this small shell for each directory, so that the children
# exec side by side instead of one after another behind Python's spawns (each spawn waits for its
# child's exec). The statuses come after: `wait` on a child that has already ended still gives its
# status. The directories come one a line in $DIRS, the command as the arguments.
TOGETHER = """IFS='
'
pids=
for d in $DIRS; do (cd "$d" && exec "$@" 2>.stderr) & pids="$pids
$!"; done
status=0
for p in $pids; do wait "$p" || status=$?; done
exit $status
"""


def run_together(command, dirs):
    """Runs `command` in every directory of `dirs` at once, as separate processes that share
    nothing, and waits for all: the wall time from the first start to the last end, the last
    failing exit status (0 if none) and every stderr. Their outputs stay in their directories."""
    env = dict(os.environ, DIRS="\n".join(dirs))
    start = time.perf_counter()
    done = subprocess.run(["sh", "-c", TOGETHER, "sh", *command], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    stderr = b""
    for d in dirs:
        with open(os.path.join(d, ".stderr"), "rb") as f:
            stderr += f.read()
    return {"wall": wall, "status": done.returncode, "stderr": stderr, "output": None}


def cpus_used(result):
    """CPU time over wall time of the shipped run: the median over its rounds."""
    return statistics.median(run["cpu"] / run["wall"] for run in result["usage"]["all"])


def bound_table(infos, results):
    rows = []
    for info in infos:
        r = results[info["set"]]
        med = r["med"]
        switches = {k: statistics.median(run["voluntary"] for run in r["usage"][k]) for k in ("one", "all")}
        rows.append([info["set"], len(info["pieces"]), fmt_s(med["bound"]), fmt_s(med["all"]), fmt_s(med["one"]),
                     "%.2f" % (med["bound"] / med["all"]), fmt_ratio(med["one"] / med["bound"]),
                     fmt_ratio(med["one"] / med["all"]), fmt_ratio(med["bound"] / med["cat"]),
                     fmt_ratio(med["all"] / med["cat"]), "%.1f" % cpus_used(r),
                     "%.0f" % switches["all"], "%.0f" % switches["one"]])
    return table(["set", "pieces", "bound s", "shipped s", "1t s", "efficiency (bound/shipped)", "1t/bound",
                  "1t/shipped", "bound/cat", "shipped/cat", "CPUs used (shipped)", "voluntary switches shipped",
                  "voluntary switches 1t"], rows)
