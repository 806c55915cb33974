# Front door: `make run` builds and starts the server with config.yml; `make test` installs what is
# missing, builds every flavour CI keeps and runs every test.
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all build run test bootstrap test-asan test-tsan test-release clean

all: build

bootstrap:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/bootstrap; else sudo scripts/bootstrap; fi

build/%/build.ninja:
	cmake --preset $* >/dev/null

build: build/release/build.ninja
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/switchboard -configPath config.yml

# Unit and end-to-end tests, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && $(CTEST)

# The runtime's and the codec's concurrency tests under ThreadSanitizer.
test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target tsan_tests
	cd build/tsan && $(CTEST) -L tsan

# End-to-end tests against the optimised binary that `make run` starts.
test-release: build
	cd build/release && $(CTEST) -L e2e

test: bootstrap
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-release

clean:
	rm -rf build
