# The two commands of the README:
#   make run   builds in Release and runs the hub daemon in ./install-root
#   make test  builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test
JOBS        ?= $(shell nproc)
RUN_BUILD   ?= build/release
TEST_BUILD  ?= build/test
FUZZ_BUILD  ?= build/fuzz
INSTALL_ROOT ?= $(CURDIR)/install-root
FUZZ_SECONDS ?= 60

.PHONY: deps run test fuzz format clean

deps:
	@scripts/install-deps.sh

run: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF
	cmake --build $(RUN_BUILD) -j $(JOBS) --target prax
	scripts/prepare-root.sh $(RUN_BUILD) $(INSTALL_ROOT)
	cd $(INSTALL_ROOT) && KELDPATH=$(INSTALL_ROOT) exec ./prax daemon

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELD_SANITIZE=ON -DKELD_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

fuzz:
	@scripts/install-deps.sh --fuzz
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
