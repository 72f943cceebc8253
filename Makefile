# make          build build/pixelpress (and the tests)
# make run      install what is missing, build, start the program
# make test     install what is missing, build, fuzz the rule file reader, run every test
# make windows  cross-build build-win/pixelpress.exe (and the Windows tests)
# make bench    run the benchmarks on Xvfb and print one table (see BENCHMARKS.md)
# make soak     drive the real program for MINUTES (20) and count every change it missed, on
#               DESKTOP: x11 (Xvfb, the default), sway or gnome (headless compositors)
# make format   lay the C++ sources out as .clang-format says; make format-check checks it
# make install  install the program, its menu entry, icons, manual page and documentation
#               under PREFIX (/usr/local), below DESTDIR when given
# make package  build/pixelpress_VERSION_amd64.deb
# make windows-dist  build-win/pixelpress-VERSION-windows-x64.zip

BUILD        ?= build
WIN_BUILD    ?= build-win
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 30
MINUTES      ?= 20
DESKTOP      ?= x11
JOBS         ?= $(shell nproc)
PREFIX       ?= /usr/local

.PHONY: all deps configure run test fuzz windows windows-dist install package bench soak clean format format-check

all: configure
	cmake --build $(BUILD) -j$(JOBS)

deps:
	@./scripts/install-deps.sh test

configure:
	@cmake -S . -B $(BUILD) -DPIXELPRESS_WINDOWS_BUILD=$(CURDIR)/$(WIN_BUILD) > /dev/null

windows: deps
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(WIN_BUILD) -j$(JOBS)

windows-dist: windows
	cmake --build $(WIN_BUILD) --target dist

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: all
	@./scripts/install-deps.sh package
	cd $(BUILD) && cpack -G DEB

run:
	@./scripts/install-deps.sh run
	@$(MAKE) --no-print-directory all
	./$(BUILD)/pixelpress

fuzz: deps
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || \
	  CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DPIXELPRESS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target rulefile_fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus
	@./$(FUZZ_BUILD)/rulefile_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 $(FUZZ_BUILD)/corpus tests/fuzz/corpus > $(FUZZ_BUILD)/fuzz.log 2>&1 \
	  || { tail -n 60 $(FUZZ_BUILD)/fuzz.log; echo "rule file fuzzer: FAILED"; exit 1; }
	@grep -E '^(Done|stat::(number_of_executed_units|peak_rss_mb))' $(FUZZ_BUILD)/fuzz.log
	@echo "rule file fuzzer: no crash, leak or undefined behaviour in $(FUZZ_SECONDS) s"

test: deps all windows windows-dist fuzz
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench:
	@./scripts/install-deps.sh bench
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS) --target pixelpress pixelpress_bench pixelpress_wayland_bench \
	  colour_client pixelpress_chooser_bench
	./bench/run.sh

soak:
	@./scripts/install-deps.sh test
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS) --target pixelpress pixelpress_soak pixelpress_wayland_bench \
	  colour_client
	./bench/run.sh soak $(MINUTES) $(DESKTOP)

# Every C++ file but the generated icon pixels.
FORMATTED = git ls-files '*.cpp' '*.h' ':!src/toolkit/icon_pixels.h'

format:
	clang-format -i $$($(FORMATTED))

format-check:
	clang-format --dry-run --Werror $$($(FORMATTED))

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) build-win
