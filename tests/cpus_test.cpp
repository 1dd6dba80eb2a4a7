// The CPU quota from the text of /proc/self/cgroup and the groups' files, on small fixtures of
// the layouts seen in practice: cgroup v2 alone or beside v1, v1 with its controllers in any
// order, quotas on parents, a container's group mounted as the root, and files that say
// nothing usable.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/cpu_quota.hpp"

namespace {

// One row of the table below. The rows fill it by position, so a new or moved field has to be
// matched in each of them. File contents are kept as text, which lets a row hold malformed input
// as easily as a real quota.
struct quota_case {
  const char* name;
  std::string cgroup;                       // the text of /proc/self/cgroup
  // The lookup is by exact string. A mistyped path counts as an absent file, so a row that wants 0
  // could then pass without testing what its name says.
  std::map<std::string, std::string> files; // path -> contents; any other path is absent
  // Quota over period, rounded up, and the smallest where several groups set one: 150000 over
  // 100000 is 1.5 and gives 2, while 1 over 100000 still gives 1.
  unsigned want;                            // 0: no quota
};

// Has to agree with the group path in the rows' "0::/app.slice/run.scope" line; the parent's file
// is then the one in app.slice.
const std::string v2_max = "/sys/fs/cgroup/app.slice/run.scope/cpu.max";
// A directory only, since a v1 group spreads its quota over two files. Its cpu,cpuacct part
// repeats the controller list of the cgroup line, order included.
const std::string v1_dir = "/sys/fs/cgroup/cpu,cpuacct/docker/c1";

// The two files of one v1 group. Both values are text, so that rows can pass "-1\n", "15x\n" or an
// empty file.
std::map<std::string, std::string> v1_pair(const std::string& dir, const std::string& quota,
                                           const std::string& period) {
  return {{dir + "/cpu.cfs_quota_us", quota}, {dir + "/cpu.cfs_period_us", period}};
}

// Joins the files of two groups, as for a parent and its child. The first map is taken by value,
// so the caller's copy stays as it was.
std::map<std::string, std::string> merged(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
  // insert keeps an entry that is already there: on a path present in both, the contents from a
  // win.
  a.insert(b.begin(), b.end());
  return a;
}

// A machine's full list, the cpu line among the others and not first.
const std::string v1_lines = "9:name=systemd:/docker/c1\n8:pids:/docker/c1\n4:memory:/docker/c1\n"
                             "3:cpuset:/docker/c1\n2:cpu,cpuacct:/docker/c1\n0::/docker/c1\n";

// Built from the strings above, which are initialised first because they stand earlier in the same
// source file. Rows that want 0 for a bad cgroup text still supply a valid cpu.max at the root, so
// a quota taken from there without a matching line would show as 1.
const quota_case cases[] = {
    // cgroup v2: cpu.max is "QUOTA PERIOD" or "max PERIOD".
    {"v2_no_limit", "0::/app.slice/run.scope\n", {{v2_max, "max 100000\n"}}, 0},
    {"v2_one_and_a_half_is_two", "0::/app.slice/run.scope\n", {{v2_max, "150000 100000\n"}}, 2},
    {"v2_half_is_one", "0::/app.slice/run.scope\n", {{v2_max, "50000 100000\n"}}, 1},
    {"v2_a_sliver_is_one", "0::/app.slice/run.scope\n", {{v2_max, "1 100000\n"}}, 1},
    {"v2_exactly_two", "0::/app.slice/run.scope\n", {{v2_max, "200000 100000\n"}}, 2},
    {"v2_other_period", "0::/app.slice/run.scope\n", {{v2_max, "750000 250000"}}, 3},
    {"v2_no_file", "0::/app.slice/run.scope\n", {}, 0},
    {"v2_parent_smaller",
     "0::/app.slice/run.scope\n",
     {{v2_max, "800000 100000\n"}, {"/sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}},
     3},
    {"v2_parent_larger",
     "0::/app.slice/run.scope\n",
     {{v2_max, "300000 100000\n"}, {"/sys/fs/cgroup/app.slice/cpu.max", "800000 100000\n"}},
     3},
    {"v2_parent_limits_own_unlimited",
     "0::/app.slice/run.scope\n",
     {{v2_max, "max 100000\n"}, {"/sys/fs/cgroup/app.slice/cpu.max", "400000 100000\n"}},
     4},
    {"v2_group_mounted_as_root", "0::/docker/c1\n", {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 3},
    {"v2_namespaced_root", "0::/\n", {{"/sys/fs/cgroup/cpu.max", "120000 100000\n"}}, 2},
    {"v2_beside_v1_in_unified",
     "1:name=systemd:/x\n0::/x\n",
     {{"/sys/fs/cgroup/unified/x/cpu.max", "100000 100000\n"}},
     1},

    // cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
    {"v1_pair", "2:cpu,cpuacct:/docker/c1\n", v1_pair(v1_dir, "250000\n", "100000\n"), 3},
    {"v1_no_limit", "2:cpu,cpuacct:/docker/c1\n", v1_pair(v1_dir, "-1\n", "100000\n"), 0},
    {"v1_quota_without_period", "2:cpu,cpuacct:/docker/c1\n", {{v1_dir + "/cpu.cfs_quota_us", "250000\n"}}, 0},
    {"v1_among_other_lines", v1_lines, v1_pair(v1_dir, "150000\n", "100000\n"), 2},
    {"v1_controllers_in_other_order",
     "2:cpuacct,cpu:/docker/c1\n",
     v1_pair("/sys/fs/cgroup/cpuacct,cpu/docker/c1", "50000\n", "100000\n"),
     1},
    {"v1_through_the_cpu_link", "2:cpuacct,cpu:/docker/c1\n",
     v1_pair("/sys/fs/cgroup/cpu/docker/c1", "350000\n", "100000\n"), 4},
    {"v1_cpu_alone", "1:cpu:/batch\n", v1_pair("/sys/fs/cgroup/cpu/batch", "200000\n", "100000\n"), 2},
    {"v1_parent_smaller",
     "2:cpu,cpuacct:/docker/c1\n",
     merged(v1_pair(v1_dir, "900000\n", "100000\n"),
            v1_pair("/sys/fs/cgroup/cpu,cpuacct/docker", "200000\n", "100000\n")),
     2},
    {"v1_group_mounted_as_root", "2:cpu,cpuacct:/docker/c1\n",
     v1_pair("/sys/fs/cgroup/cpu,cpuacct", "150000\n", "100000\n"), 2},
    // cpuset and cpuacct are other controllers: their lines say nothing of a quota.
    {"v1_cpuset_is_not_cpu", "3:cpuset:/batch\n", v1_pair("/sys/fs/cgroup/cpu/batch", "100000\n", "100000\n"), 0},
    {"v1_cpuacct_is_not_cpu", "3:cpuacct:/batch\n", v1_pair("/sys/fs/cgroup/cpu/batch", "100000\n", "100000\n"),
     0},
    {"v1_and_v2_the_smaller_holds",
     "2:cpu,cpuacct:/docker/c1\n0::/docker/c1\n",
     merged(v1_pair(v1_dir, "500000\n", "100000\n"),
            {{"/sys/fs/cgroup/unified/docker/c1/cpu.max", "200000 100000\n"}}),
     2},

    // Nothing usable: no quota, never a quota of 0 CPUs.
    {"empty_cgroup_file", "", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
    {"cgroup_line_without_fields", "garbage\n", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
    {"v2_empty_file", "0::/app.slice/run.scope\n", {{v2_max, ""}}, 0},
    {"v2_quota_alone", "0::/app.slice/run.scope\n", {{v2_max, "150000\n"}}, 0},
    {"v2_words", "0::/app.slice/run.scope\n", {{v2_max, "lots 100000\n"}}, 0},
    {"v2_negative_quota", "0::/app.slice/run.scope\n", {{v2_max, "-150000 100000\n"}}, 0},
    {"v2_zero_period", "0::/app.slice/run.scope\n", {{v2_max, "150000 0\n"}}, 0},
    {"v2_trailing_field", "0::/app.slice/run.scope\n", {{v2_max, "150000 100000 7\n"}}, 0},
    {"v2_quota_past_64_bits", "0::/app.slice/run.scope\n", {{v2_max, "99999999999999999999999 100000\n"}}, 0},
    {"v1_quota_with_junk", "2:cpu,cpuacct:/docker/c1\n", v1_pair(v1_dir, "15x\n", "100000\n"), 0},
    {"v1_empty_files", "2:cpu,cpuacct:/docker/c1\n", v1_pair(v1_dir, "", ""), 0},
};

class cpu_quota : public testing::TestWithParam<quota_case> {};

// Runs once per row, with the map standing in for the file system, so the result does not depend
// on the machine's own cgroups.
TEST_P(cpu_quota, from_text) {
  const quota_case& c = GetParam();
  // The return type is spelled out because nullopt and a string would not deduce to one type. An
  // absent file gives nullopt and an empty one gives "", which keeps v2_no_file and v2_empty_file
  // distinct.
  const auto read = [&](const std::string& path) -> std::optional<std::string> {
    const auto found = c.files.find(path);
    if (found == c.files.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(mdeout::cgroup_cpu_quota(c.cgroup, read), c.want);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// quota_case. A failure then shows the row's name.
void PrintTo(const quota_case& c, std::ostream* os) { *os << c.name; }

// The row's name becomes the last part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, cpu_quota, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<quota_case>& p) { return std::string(p.param.name); });

} // namespace
