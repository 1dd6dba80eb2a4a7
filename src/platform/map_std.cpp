// Nothing is mapped: every input is read (file_*.cpp), as on a platform without maps.
#include "platform/map.hpp"

namespace mdeout {

file_map map_file(std::FILE*, std::uint64_t) { return {}; }

void unmap_file(file_map& map) { map = {}; }

bool load_mapped(const file_map&, std::uint64_t, std::size_t, std::uint64_t) { return false; }

bool copy_mapped(const file_map&, char*, std::uint64_t, std::size_t) { return false; }

void forget_mapped(const file_map&, std::uint64_t, std::uint64_t) {}

bool map_went_wrong(const file_map&, std::FILE*) { return false; }

} // namespace mdeout
