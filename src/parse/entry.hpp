// The entry point of a vector reader, `name::parse` of its line in the table
// (implementations.hpp): the loop of driver.hpp with the reader's strategy. Included last by
// each reader's file, once it has defined `strategy` in namespace mdeout::(anonymous): pairs<...>
// (pairs.hpp) or batches<...> (batches.hpp). MDEOUT_READER_NAME, the reader's name, comes from
// CMakeLists.txt, with MDEOUT_TARGET.

mdeout::parse_result mdeout::MDEOUT_READER_NAME::parse(const char* text, std::size_t size,
                                                       bool at_end_of_input, std::int32_t* out,
                                                       std::size_t max_count) {
  return parse_windows<strategy>(text, size, at_end_of_input, out, max_count);
}
