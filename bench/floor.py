"""The floor: the least any program that looks at every byte of the file can take (bench/floor:
its line feeds counted on every usable CPU, the file mapped or read with pread), its command, the
check of its count, and the shipped program set against it on all cores."""

import subprocess

from harness import TOOLS, Failure, fmt_ratio, fmt_s, table


def floor_command(info, pread=False):
    """The floor on the set's file: its line feeds counted on every usable CPU, the file mapped, or
    read with pread."""
    return [TOOLS["floor"]] + (["--pread"] if pread else []) + [info["path"]]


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


def floor_table(infos, results):
    """The shipped program against the floor on all cores: the file's line feeds counted on every
    usable CPU, mapped (what the memory and the page cache give) and read with pread (the kernel's
    copy too)."""
    rows = []
    for info in infos:
        med = results[info["set"]]["med"]
        mb = info["bytes"] / 1e6
        rows.append([info["set"], "%.0f" % mb, fmt_s(med["floor"]), fmt_s(med["floor_pread"]), fmt_s(med["cat"]),
                     fmt_s(med["all"]), "%.0f" % (mb / med["floor"]), "%.0f" % (mb / med["floor_pread"]),
                     fmt_ratio(med["all"] / med["floor"]), fmt_ratio(med["all"] / med["floor_pread"]),
                     fmt_ratio(med["floor_pread"] / med["floor"]), fmt_ratio(med["one"] / med["floor"])])
    return table(["set", "MB", "floor mapped s", "floor pread s", "cat s", "mdeout all s", "floor mapped MB/s",
                  "floor pread MB/s", "all/floor mapped", "all/floor pread", "pread/mapped", "1t/floor mapped"], rows)
