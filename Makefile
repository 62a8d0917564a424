# The two commands of the README:
#   make run   builds in Release and runs the hub daemon in ./install-root
#   make test  builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test
JOBS        ?= $(shell nproc)
RUN_BUILD   ?= build/release
TEST_BUILD  ?= build/test
FUZZ_BUILD  ?= build/fuzz
WINDOWS_BUILD ?= build/windows
INSTALL_ROOT ?= $(CURDIR)/install-root
FUZZ_SECONDS ?= 60

.PHONY: deps run test fuzz windows format clean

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

# The plug-ins as Windows x64 DLLs in $(WINDOWS_BUILD)/dll, checked against
# their Linux twins of the test build: export tables, the Win32 layer's tests
# and each DLL's start under Wine, and the Windows search compared with the
# Linux one in a network namespace.
windows:
	@scripts/install-deps.sh --windows
	cmake -S plugins/windows -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DKELD_LINUX_TWINS=$(CURDIR)/$(TEST_BUILD)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELD_SANITIZE=ON -DKELD_WERROR=ON \
	  -DKELD_WINDOWS_BUILD=$(CURDIR)/$(WINDOWS_BUILD)
	cmake --build $(TEST_BUILD) -j $(JOBS) --target zorvcommand TessvoJni Ulvat_Dravel_64 plugins_zorvcommand_wine_test \
	  plugins_secure_client_wine_test plugins_tessvo_wine_test plugins_ulvat_wine_test
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	cd $(TEST_BUILD) && ctest --output-on-failure -R '^plugins_.*_wine_test' --timeout 300

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
