// The libFuzzer programs' AddressSanitizer settings, linked into them alone: no stack is taken
// at each allocation and each release (malloc_context_size=0). A report still names the access
// and its stack; where the block was allocated and released, the replay program of the same
// target shows, which keeps the sanitizer's own setting. The stacks cost a sixth of run_fuzz's
// time, whose runs allocate their blocks, sets and queues anew for every input.

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer's runtime looks for
extern "C" const char* __asan_default_options() { return "malloc_context_size=0"; }
