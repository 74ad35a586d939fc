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

# Installs and verifies a sample release of about 2 GiB over loopback beside
# curl, aria2c and sha256sum; the last line holds the comparison.
bench: build
	$(BUILD_DIR)/cvx-install-bench --size 2G

run: deps
	cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVX_DEV_SERVICE=ON
	cmake --build build-run -j $(JOBS) --target corvantis-launcher cvx-devserver cvx-watcher
	bash tools/run-dev.sh build-run

clean:
	rm -rf $(BUILD_DIR) build-run
