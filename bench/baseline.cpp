// The straightforward program, for comparison only (never installed or shipped): formatted
// stream extraction with the default stdio sync, and a node-based set per word.

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <set>

static std::set<int> s[1010];

int main() {
  std::freopen("tolvane.in", "r", stdin);
  std::freopen("tolvane.out", "w", stdout);
  int n = 0;
  int tar = 0;
  std::cin >> n >> tar;
  for (int i = 0; i < n; ++i) {
    int ip = 0;
    int word = 0;
    std::cin >> ip >> word;
    s[word].insert(ip);
  }
  // The plain unsigned comparison; the benchmark's tar is never negative.
  for (int w = 1; w <= 110; ++w) {
    if (s[w].size() >= static_cast<std::size_t>(tar)) std::cout << w;
  }
  return 0;
}
