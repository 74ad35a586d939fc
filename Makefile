# The README's commands. `make check` builds everything and runs every test suite;
# `make run` starts the local service stand-in and the launcher against it.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check run bench clean

all: build

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The item-icon batch at growing sizes, whose time per id stays flat; the peer
# server beside the download host (1 GiB of chunks, then at 200 Mbit/s); a
# launcher installing 2 GiB from another launcher while the download host
# trickles, against the download host alone; the same with a hostile swarm
# registered first, with that launcher and without any honest peer; with the
# download host at full speed, a slow proven peer listed before an honest
# launcher, an honest launcher sharing at 10 MB/s, and 100,000 small files
# with the coordinator 50 ms away and no peer holding them; with the download
# host slower than loopback, four launchers sharing 512 MiB at 5 MB/s each
# beside a host at 20 MB/s (the time against the host alone and the best the
# rates allow, the share from peers, and the seeders' bytes the installer did
# not use, counted outside it), one launcher sharing 256 MiB that only the
# relay reaches while the host trickles, and eight scripted peers that hold
# the last byte of each chunk beside a host at 4 MiB/s (128 MiB); the
# interface in chromium through the loopback bridge while 100,000 small files
# install (its frame rate, its page changes, the install's time against the
# engine alone); then installs and verifies a sample release of about 2 GiB
# over loopback beside curl, aria2c, sha256sum and dd, then a release of
# 100,000 small files. The last line holds the install comparison. Each
# comparison is the median of paired rounds (bench/paired_rounds.hpp), its
# spread on a row above the benchmark's last line. Every tree a benchmark
# installs is checked against the release, file by file and chunk by chunk
# (bench/release_check.hpp); a round that differs fails the benchmark.
bench: build
	$(BUILD_DIR)/cvx-icons-bench
	$(BUILD_DIR)/cvx-peer-bench --size 1G --limit 200
	$(BUILD_DIR)/cvx-peer-install-bench --size 2G
	$(BUILD_DIR)/cvx-hostile-swarm-bench --size 2G --stallers 64
	$(BUILD_DIR)/cvx-peer-choice-bench --size 2G --files 100000
	$(BUILD_DIR)/cvx-peer-sources-bench --sources-size 512M --nat-size 256M --held-size 128M
	CVX_DEVSERVER=$(BUILD_DIR)/cvx-devserver CVX_LOOPBACK_BRIDGE=$(BUILD_DIR)/cvx-loopback-bridge \
		CVX_INSTALL_DRIVER=$(BUILD_DIR)/cvx-install-driver CVX_RELEASE_CHECK=$(BUILD_DIR)/cvx-release-check \
		node bench/interface_bench.mjs --files 100000
	$(BUILD_DIR)/cvx-install-bench --size 2G

run: deps
	cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVX_DEV_SERVICE=ON
	cmake --build build-run -j $(JOBS) --target corvantis-launcher cvx-devserver cvx-watcher
	bash tools/run-dev.sh build-run

clean:
	rm -rf $(BUILD_DIR) build-run

# Builds the libFuzzer programs with clang in FUZZ_DIR and runs each for
# FUZZ_SECONDS from the committed corpus. New inputs and crash reproducers stay
# in FUZZ_DIR (fuzz-corpus/, fuzz-crashes/); fails when any program found one.
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= build-fuzz-clang

.PHONY: fuzz
fuzz: deps
	@dpkg-query -W -f='$${Status}\n' clang libclang-rt-14-dev 2>/dev/null | grep -c "install ok installed" | grep -qx 2 || \
		{ SUDO=; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; $$SUDO apt-get update -q && \
		  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DCVX_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target cvx_fuzz
	@status=0; for dir in fuzz/corpus/*/; do \
		t=$$(basename $$dir); \
		mkdir -p $(FUZZ_DIR)/fuzz-corpus/$$t $(FUZZ_DIR)/fuzz-crashes/$$t; \
		echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
		$(FUZZ_DIR)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_DIR)/fuzz-crashes/$$t/ $(FUZZ_DIR)/fuzz-corpus/$$t $$dir || status=1; \
	done; exit $$status
