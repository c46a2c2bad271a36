# Two entry points: `make run` and `make test` (see README.md).
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-local.sh $(BUILD)/quorvel-api

test: build
	@scripts/test.sh $(BUILD)

clean:
	rm -rf $(BUILD)
