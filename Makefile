# Two entry points: `make run` and `make test` (see README.md).
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quorvel-api
	@scripts/run-local.sh $(BUILD)/quorvel-api

test: build
	@scripts/test.sh $(BUILD)

# Not part of `test`: throughput of /version and /healthz with wrk.
bench: configure
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
