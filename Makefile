# Front door: `make run` installs what building needs when it is missing, builds and starts the
# server with config.yml; `make test` installs what is missing for building and testing, checks
# the layout of the sources, builds every flavour CI keeps and runs every test.
JOBS ?= $(shell nproc)
# The test presets of CMakePresets.json choose what each flavour runs; `ctest --preset asan -j 8`
# does the same without make.
CTEST = ctest -j $(JOBS) --preset

.PHONY: all build run cluster-demo test bootstrap bootstrap-build bootstrap-demo test-asan \
	test-tsan test-fuzz test-release format format-check install uninstall deb clean

all: build

# The script asks sudo for root itself, and only when something is missing.
bootstrap:
	@scripts/bootstrap

bootstrap-build:
	@scripts/bootstrap build

bootstrap-demo:
	@scripts/bootstrap demo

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

# One Redis and three nodes sharing it, on loopback ports, until Ctrl-C; `make cluster-demo
# ARGS=--walkthrough` runs a prepare, subscribe, publish and close across them, then stops.
cluster-demo: bootstrap-demo
	@$(MAKE) -s --no-print-directory build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target switchboard
	examples/cluster-demo $(ARGS)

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
	$(MAKE) format-check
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

# Installs the optimised binaries (the server and switchboardctl), stripped, an example
# configuration (kept when one is already there), the systemd unit with these paths written into
# it, the manual pages, LICENSE and the documentation; builds those two binaries alone. Staged installs: DESTDIR. The rules are CMake's
# (packaging/CMakeLists.txt); this configures the release tree with these paths first.
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
SYSCONFDIR ?= $(PREFIX)/etc
UNITDIR ?= $(PREFIX)/lib/systemd/system
DOCDIR ?= $(PREFIX)/share/doc/switchboard
MANDIR ?= $(PREFIX)/share/man
RELEASE_DIR ?= build/release
layout = -DCMAKE_INSTALL_PREFIX=$(1) -DCMAKE_INSTALL_BINDIR=$(2) -DCMAKE_INSTALL_SYSCONFDIR=$(3) \
	-DSWITCHBOARD_UNITDIR=$(4) -DCMAKE_INSTALL_DOCDIR=$(5) -DCMAKE_INSTALL_MANDIR=$(6)
deb_layout = $(call layout,/usr,bin,/etc,/lib/systemd/system,share/doc/switchboard,share/man)
# An existing tree is used as it is, whatever its generator; a missing one is configured.
release_tree = $(if $(wildcard $(RELEASE_DIR)/CMakeCache.txt),,$(RELEASE_DIR)/build.ninja)

install: $(release_tree)
	cmake -S . -B $(RELEASE_DIR) \
		$(call layout,$(PREFIX),$(BINDIR),$(SYSCONFDIR),$(UNITDIR),$(DOCDIR),$(MANDIR)) >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target switchboard switchboardctl
	cmake --install $(RELEASE_DIR) --strip --component server
	cmake --install $(RELEASE_DIR) --component license

# Leaves the configuration in place.
uninstall:
	rm -f $(DESTDIR)$(BINDIR)/switchboard $(DESTDIR)$(BINDIR)/switchboardctl \
		$(DESTDIR)$(UNITDIR)/switchboard.service $(DESTDIR)$(MANDIR)/man1/switchboard.1.gz \
		$(DESTDIR)$(MANDIR)/man1/switchboardctl.1.gz
	rm -rf $(DESTDIR)$(DOCDIR)

# The Debian package of the optimised build, in $(RELEASE_DIR)/package/: Debian's layout, the
# configuration a conffile, dependencies from dpkg-shlibdeps.
deb: $(release_tree)
	cmake -S . -B $(RELEASE_DIR) $(deb_layout) >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target switchboard switchboardctl
	cd $(RELEASE_DIR) && cpack -G DEB

clean:
	rm -rf build
