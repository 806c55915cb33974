# Front door: `make run` installs what building needs when it is missing, builds and starts the
# server with config.yml; `make test` installs what is missing for building and testing, builds
# every flavour CI keeps and runs every test.
JOBS ?= $(shell nproc)
# The test presets of CMakePresets.json choose what each flavour runs; `ctest --preset asan -j 8`
# does the same without make.
CTEST = ctest -j $(JOBS) --preset

.PHONY: all build run test bootstrap bootstrap-build test-asan test-tsan test-fuzz test-release \
	format format-check install uninstall clean

all: build

# The script asks sudo for root itself, and only when something is missing.
bootstrap:
	@scripts/bootstrap

bootstrap-build:
	@scripts/bootstrap build

build/%/build.ninja:
	cmake --preset $* >/dev/null

# The optimised build is configured without its tests at first, so that building it needs only
# the build set of packages (no GoogleTest); `make test-release` switches them on.
build/release/build.ninja:
	cmake --preset release -DSWITCHBOARD_TESTS=OFF >/dev/null

build: build/release/build.ninja
	cmake --build build/release -j $(JOBS)

run: bootstrap-build
	@$(MAKE) -s --no-print-directory build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target switchboard
	./build/release/switchboard -configPath config.yml

# Unit and end-to-end tests, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	$(CTEST) asan

# The concurrency tests under ThreadSanitizer: the runtime's, the codec's, and the end-to-end
# files that drive many workers at once, against a ThreadSanitizer build of the server.
test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target tsan_tests switchboard
	$(CTEST) tsan

# Each fuzz target over its saved corpus (clang, libFuzzer, ASan+UBSan); scripts/fuzz runs longer.
test-fuzz: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	$(CTEST) fuzz

# End-to-end tests against the optimised binary that `make run` starts.
test-release:
	cmake --preset release -DSWITCHBOARD_TESTS=ON >/dev/null
	$(MAKE) build
	$(CTEST) release

test: bootstrap
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz
	$(MAKE) test-release

# Every tracked C++ source and header, laid out by .clang-format: `make format` rewrites them in
# place, `make format-check` names each file it would change and fails if there is one.
FORMAT_FILES = git ls-files -z '*.cpp' '*.h'

format:
	$(FORMAT_FILES) | xargs -0 -r clang-format -i

format-check:
	$(FORMAT_FILES) | xargs -0 -r clang-format --dry-run --Werror

# Installs the optimised binary, an example configuration (kept when one is already there), the
# systemd unit with these paths written into it, and the documentation. Staged installs: DESTDIR.
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
SYSCONFDIR ?= $(PREFIX)/etc
UNITDIR ?= $(PREFIX)/lib/systemd/system
DOCDIR ?= $(PREFIX)/share/doc/switchboard
SWITCHBOARD_BINARY ?= build/release/switchboard

install: build
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(SYSCONFDIR)/switchboard $(DESTDIR)$(UNITDIR) \
		$(DESTDIR)$(DOCDIR)/examples/config $(DESTDIR)$(DOCDIR)/examples/browser
	install -m 0755 $(SWITCHBOARD_BINARY) $(DESTDIR)$(BINDIR)/switchboard
	test -e $(DESTDIR)$(SYSCONFDIR)/switchboard/config.yml || \
		install -m 0644 examples/config/config.yml $(DESTDIR)$(SYSCONFDIR)/switchboard/config.yml
	sed -e 's|/usr/local/bin/|$(BINDIR)/|g' -e 's|/usr/local/etc/|$(SYSCONFDIR)/|g' \
		-e 's|/usr/local/share/doc/switchboard|$(DOCDIR)|g' packaging/switchboard.service \
		> $(DESTDIR)$(UNITDIR)/switchboard.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/switchboard.service
	install -m 0644 README.md docs/openapi.yaml $(DESTDIR)$(DOCDIR)/
	install -m 0644 examples/publisher.py $(DESTDIR)$(DOCDIR)/examples/
	install -m 0644 examples/config/* $(DESTDIR)$(DOCDIR)/examples/config/
	install -m 0644 examples/browser/index.html $(DESTDIR)$(DOCDIR)/examples/browser/

# Leaves the configuration in place.
uninstall:
	rm -f $(DESTDIR)$(BINDIR)/switchboard $(DESTDIR)$(UNITDIR)/switchboard.service
	rm -rf $(DESTDIR)$(DOCDIR)

clean:
	rm -rf build
