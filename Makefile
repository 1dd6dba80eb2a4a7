# Thin wrapper over the CMake presets.
.PHONY: all build run test deps tidy clean

all: build

build:
	cmake --preset release >/dev/null
	cmake --build --preset release

# Builds mdeout and runs it on the shipped example in a scratch directory.
run: build
	@dir=$$(mktemp -d) && cp examples/tolvane.in "$$dir/" && cd "$$dir" && \
	  "$(CURDIR)/build/release/mdeout"; status=$$?; \
	  echo "exit status: $$status"; echo "tolvane.out:"; cat "$$dir/tolvane.out"; echo; rm -rf "$$dir"

# Builds and runs every test (release, g++).
test:
	cmake --workflow --preset release

# Installs from Debian what the other presets, the benchmarks and CI need (once per machine).
deps:
	bash .ci/install

# clang-tidy over the whole tree, as CI runs it.
tidy:
	bash .ci/tidy

clean:
	rm -rf build
