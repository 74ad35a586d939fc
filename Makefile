# The README's commands. `make check` builds everything and runs every test suite;
# `make run` starts the local service stand-in and the launcher against it.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check bench clean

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

clean:
	rm -rf $(BUILD_DIR)
