# Builds the module for Python 2.7 and for Debian's Python 3, side by side in
# kuvo_splitters/meshtal/, and runs the tests under both. `make help` lists
# the targets.
#
# Python 2.7 is pyenv's 2.7.18 where pyenv has it, else python2.7 on PATH;
# where neither is found (or PYTHON2= is given empty) everything runs under
# Python 3 alone, and `make test` says so in one line.
PYTHON2 ?= $(or $(shell p="$$(pyenv prefix 2.7.18 2>/dev/null)/bin/python2.7"; [ -x "$$p" ] && echo "$$p"),$(shell command -v python2.7 2>/dev/null))
PYTHON3 ?= /usr/bin/python3

.PHONY: help fuzz-mutants numpy27 all build build2 build3 launcher test test2 test3 demo clean valgrind bench fuzz fuzz-build fuzz-tools sanitize refcount test-large picture test-paraview bench-mesh bench-core bench-analysis bench-runs bench-export bench-h5 bench-ww

all: build

help:
	@echo "make build          the extension modules in place and the listing launchers, for both interpreters"
	@echo "make test           build, then every test under Python 2.7 and Python 3 (side by side where the"
	@echo "                    machine has 4 processors or more); one closing line of counts"
	@echo "make test2, test3   the tests under one interpreter"
	@echo "make demo           install what is missing (Debian), build for Python 3, list examples/demo.meshtal"
	@echo "make numpy27        numpy 1.16.6 for Python 2.7 into build/numpy-py27 (from ../shared/vendor)"
	@echo "make clean          remove every build product"
	@echo "make bench          all benchmarks (bench-core, bench-mesh, bench-analysis, bench-runs alone)"
	@echo "make fuzz           libFuzzer targets and the mutation fuzzer (FUZZ_SECONDS=$(FUZZ_SECONDS))"
	@echo "make fuzz-mutants   the mutation fuzzer alone under both interpreters"
	@echo "make sanitize       the Python 3 tests against an ASan/UBSan build"
	@echo "make valgrind       the Python 3 tests under valgrind memcheck"
	@echo "make refcount       reference counts under Debian's debug interpreter"
	@echo "make test-large     a file of more than 4 GiB read under both interpreters"
	@echo "make test-paraview  ParaView opens written VTK files (installs paraview and xvfb)"
	@echo "make picture        redraw docs/demo_slice.png"
	@echo "Python 2.7: $(if $(PYTHON2),$(PYTHON2),none found)"

# Both interpreters at once; each compiles its extensions' sources side by
# side (setup.py, MESHTAL_BUILD_JOBS processes, one per processor by default).
build:
	@$(MAKE) --no-print-directory -j3 $(if $(PYTHON2),build2) build3 launcher

build2:
	$(if $(PYTHON2),$(PYTHON2) setup.py -q build_ext --inplace,@echo "build2: no Python 2.7 found (pyenv 2.7.18 or python2.7 on PATH)"; exit 1)

build3:
	$(PYTHON3) setup.py -q build_ext --inplace

# numpy for the Python 2.7 tests, first found of: the interpreter's own; numpy
# 1.16.6 (the last release for 2.7, in no registry here) built once into
# build/numpy-py27 from ../shared/vendor, when that is beside the tree
# (about 2 minutes); none, and the numpy-backed tests skip under 2.7.
NUMPY27_PREFIX := build/numpy-py27
NUMPY27_TOOL := ../shared/tools/numpy-py27.sh
NUMPY27_SOURCE := ../shared/vendor/numpy-1.16.6.tar.gz
NUMPY27 = $(shell if [ -n "$(PYTHON2)" ] && ! $(PYTHON2) -c "import numpy" >/dev/null 2>&1 \
	    && [ -f $(NUMPY27_TOOL) ] && [ -f $(NUMPY27_SOURCE) ]; then \
	  bash $(NUMPY27_TOOL) $(PYTHON2) $(NUMPY27_PREFIX) | tail -1; fi)

numpy27:
	@if [ -z "$(PYTHON2)" ]; then echo "numpy27: no Python 2.7 found"; \
	elif $(PYTHON2) -c "import numpy" >/dev/null 2>&1; then echo "numpy27: $(PYTHON2) has its own numpy"; \
	elif [ -f $(NUMPY27_TOOL) ] && [ -f $(NUMPY27_SOURCE) ]; then bash $(NUMPY27_TOOL) $(PYTHON2) $(NUMPY27_PREFIX) >/dev/null; \
	else echo "numpy27: no numpy for Python 2.7 ($(NUMPY27_SOURCE) is not there); its numpy tests skip"; fi

# The two interpreters' runs side by side where there are 4 processors or
# more: Python 3's output as it comes, Python 2.7's (kept in
# build/test-py2.log) after it; then the counts of both in one line.
TEST_SIDE_BY_SIDE := $(shell [ "$$(nproc 2>/dev/null || echo 1)" -ge 4 ] && echo yes)
TEST2_RUN = PYTHONPATH=$(NUMPY27)$${PYTHONPATH:+:$$PYTHONPATH} $(PYTHON2) tests/run.py --summary .test-summary-py2
# (the mutation fuzzer compares the two interpreters' readings)
TEST3_RUN = MESHTAL_OTHER_PYTHON=$${MESHTAL_OTHER_PYTHON:-$(PYTHON2)} $(PYTHON3) tests/run.py --summary .test-summary-py3

test: build
	@rm -f .test-summary-* build/test-py2.log
	@mkdir -p build
	@if [ -z "$(PYTHON2)" ]; then \
	  echo "make test: no Python 2.7 found (pyenv 2.7.18 or python2.7 on PATH): the tests run under Python 3 only"; \
	  $(PYTHON3) tests/run.py --summary .test-summary-py3; \
	  $(PYTHON3) tests/run.py --total .test-summary-py3; \
	elif [ -n "$(TEST_SIDE_BY_SIDE)" ]; then \
	  ( $(TEST2_RUN) > build/test-py2.log 2>&1 ) & py2=$$!; \
	  $(TEST3_RUN); \
	  wait $$py2; echo; cat build/test-py2.log; \
	  $(PYTHON3) tests/run.py --total .test-summary-py2 .test-summary-py3; \
	else \
	  $(TEST2_RUN); \
	  $(TEST3_RUN); \
	  $(PYTHON3) tests/run.py --total .test-summary-py2 .test-summary-py3; \
	fi

test2: build2 launcher/meshtal2
	PYTHONPATH=$(NUMPY27)$${PYTHONPATH:+:$$PYTHONPATH} $(PYTHON2) tests/run.py

test3: build3 launcher/meshtal
	$(PYTHON3) tests/run.py

# The listing launchers: launcher/meshtal (Python 3) and launcher/meshtal2
# (Python 2.7), each embedding its interpreter.
launcher: launcher/meshtal $(if $(PYTHON2),launcher/meshtal2)

launcher/meshtal: launcher/launcher.cpp launcher/build_launcher.py
	$(PYTHON3) launcher/build_launcher.py $@

launcher/meshtal2: launcher/launcher.cpp launcher/build_launcher.py
	$(PYTHON2) launcher/build_launcher.py $@

# Installs what is missing (Debian packages), builds for Python 3 and lists
# the tallies of the example file.
DEMO_PACKAGES = python3-dev python3-numpy python3-setuptools libfast-float-dev g++ make

demo:
	@if command -v dpkg >/dev/null 2>&1; then \
	  missing=""; \
	  for pkg in $(DEMO_PACKAGES); do dpkg -s $$pkg >/dev/null 2>&1 || missing="$$missing $$pkg"; done; \
	  if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    if [ "$$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi; \
	    $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing || exit 1; \
	  fi; \
	fi
	@$(MAKE) --no-print-directory build3 launcher/meshtal
	./launcher/meshtal examples/demo.meshtal

# The Python 3 tests once under valgrind memcheck.
valgrind: build3
	PYTHONMALLOC=malloc valgrind --error-exitcode=1 --errors-for-leak-kinds=none --suppressions=tests/support/valgrind-python.supp \
	  $(PYTHON3) tests/run.py

# ---------------------------------------------------------------- robustness
# libFuzzer targets (clang, libclang-rt-14-dev) over the tokenizer, the text
# core's row scanner and byte kernels, the number parser and the chunked line reader, each run FUZZ_SECONDS, then the
# differential mutation fuzzer as long under each interpreter.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++
FUZZ_DIR := build-fuzz
FUZZ_TARGETS := fuzz_text_py2 fuzz_text_py3 fuzz_rows_py2 fuzz_rows_py3 fuzz_number fuzz_chunks
FUZZ_CORE_FLAGS := -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
FUZZ_FLAGS := $(FUZZ_CORE_FLAGS) $(shell $(PYTHON3)-config --includes)
FUZZ_LIBS := $(shell $(PYTHON3)-config --embed --ldflags)
READER := kuvo_splitters/meshtal/reader
CORE := kuvo_splitters/meshtal/core
READER_HEADERS := $(wildcard $(READER)/*.h $(CORE)/*.h kuvo_splitters/meshtal/frame/*.h)

# The mutation fuzzer alone, long, under both interpreters (each compares
# with the other): MUTANTS mutants from seed MUTANT_SEED.
MUTANTS ?= 20000
MUTANT_SEED ?= 1

fuzz-mutants: build numpy27
	PYTHONPATH=$(NUMPY27)$${PYTHONPATH:+:$$PYTHONPATH} $(PYTHON2) fuzz/mutate.py --seed $(MUTANT_SEED) --count $(MUTANTS) --quiet
	$(PYTHON3) fuzz/mutate.py --seed $(MUTANT_SEED) --count $(MUTANTS) --quiet

fuzz: fuzz-build build
	fuzz/run_fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(PYTHON2) $(PYTHON3) $(FUZZ_TARGETS)

fuzz-build: fuzz-tools $(addprefix $(FUZZ_DIR)/,$(FUZZ_TARGETS))

fuzz-tools:
	@command -v $(FUZZ_CXX) >/dev/null || { echo "fuzz: $(FUZZ_CXX) is missing (apt-get install clang libclang-rt-14-dev)"; exit 1; }

$(FUZZ_DIR)/fuzz_text_py2: fuzz/fuzz_text.cpp fuzz/text_tokens.cpp fuzz/text_tokens.h fuzz/lsan_python.cpp $(READER)/text.h
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -DFUZZ_PY3_SPACES=0 fuzz/fuzz_text.cpp fuzz/text_tokens.cpp fuzz/lsan_python.cpp -o $@ $(FUZZ_LIBS)

$(FUZZ_DIR)/fuzz_text_py3: fuzz/fuzz_text.cpp fuzz/text_tokens.cpp fuzz/text_tokens.h fuzz/lsan_python.cpp $(READER)/text.h
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -DFUZZ_PY3_SPACES=1 -DMESHTAL_UNICODE_SPACES fuzz/fuzz_text.cpp fuzz/text_tokens.cpp fuzz/lsan_python.cpp -o $@ $(FUZZ_LIBS)

CORE_SOURCES := $(CORE)/rows.cpp $(CORE)/rows_avx2.cpp $(CORE)/classify.cpp $(CORE)/decimal.cpp

$(FUZZ_DIR)/fuzz_rows_py2: fuzz/fuzz_rows.cpp $(CORE_SOURCES) $(wildcard $(CORE)/*.h)
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) $(FUZZ_CORE_FLAGS) fuzz/fuzz_rows.cpp $(CORE_SOURCES) -o $@

$(FUZZ_DIR)/fuzz_rows_py3: fuzz/fuzz_rows.cpp $(CORE_SOURCES) $(wildcard $(CORE)/*.h)
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) $(FUZZ_CORE_FLAGS) -DMESHTAL_UNICODE_SPACES fuzz/fuzz_rows.cpp $(CORE_SOURCES) -o $@

$(FUZZ_DIR)/fuzz_number: fuzz/fuzz_number.cpp fuzz/lsan_python.cpp $(READER)/number.cpp $(CORE)/decimal.cpp $(READER_HEADERS)
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -DMESHTAL_UNICODE_SPACES fuzz/fuzz_number.cpp $(READER)/number.cpp $(CORE)/decimal.cpp fuzz/lsan_python.cpp -o $@ $(FUZZ_LIBS)

$(FUZZ_DIR)/fuzz_chunks: fuzz/fuzz_chunks.cpp fuzz/lsan_python.cpp $(CORE)/chunk_reader.cpp $(CORE)/classify.cpp $(wildcard $(CORE)/*.h)
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) $(FUZZ_FLAGS) fuzz/fuzz_chunks.cpp $(CORE)/chunk_reader.cpp $(CORE)/classify.cpp fuzz/lsan_python.cpp -o $@ $(FUZZ_LIBS)

# The Python 3 module built with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ (the normal build stays in place), and the whole Python 3
# test suite run against it. The interpreter is not instrumented: the ASan
# runtime is preloaded, leak checking is off (the interpreter keeps its
# memory to the end), and PYTHONMALLOC=malloc lets ASan see every object.
SAN_CC ?= gcc  # the compiler the build uses; its libasan is preloaded
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g
SAN_PRELOAD = $(shell $(SAN_CC) -print-file-name=libasan.so):$(shell $(SAN_CC) -print-file-name=libubsan.so)

sanitize:
	rm -rf build-asan
	MESHTAL_EXTRA_CFLAGS="$(SAN_FLAGS)" MESHTAL_EXTRA_LDFLAGS="$(SAN_FLAGS)" \
	  $(PYTHON3) setup.py -q build --build-base build-asan/tmp --build-lib build-asan
	LD_PRELOAD=$(SAN_PRELOAD) PYTHONMALLOC=malloc MESHTAL_SANITIZED=1 \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON3) fuzz/with_build.py build-asan tests/run.py

# Reference counts: the module built for Debian's debug interpreter (its own
# ABI and EXT_SUFFIX) into build-dbg/, and every path through it run in
# rounds that must leave sys.gettotalrefcount() unchanged.
PYTHON3_DBG ?= /usr/bin/python3-dbg

refcount:
	@test -x $(PYTHON3_DBG) || { echo "refcount: $(PYTHON3_DBG) is missing (apt-get install python3-dbg)"; exit 1; }
	$(PYTHON3_DBG) setup.py -q build --build-base build-dbg/tmp --build-lib build-dbg
	$(PYTHON3_DBG) fuzz/with_build.py build-dbg fuzz/refcount.py

# A file of more than 4 GiB (made once in a temporary directory, about 4.4 GB
# of disk) read to its end under both interpreters.
test-large: build
	@dir=$$(mktemp -d "$${TMPDIR:-/tmp}/meshtal-large-XXXXXX"); trap 'rm -rf "$$dir"' EXIT; \
	  MESHTAL_LARGE_DIR=$$dir $(PYTHON2) tests/large/large_files.py -v && \
	  MESHTAL_LARGE_DIR=$$dir $(PYTHON3) tests/large/large_files.py -v

# Benchmarks of the reader, of tonumpy and crop against numpy.array + reshape
# (bench/bench_arrays.py), then of the mesh reader (never part of `make test`).
# Writes its files under build/bench/ and the tables to bench/RESULTS.md. Quick mode:
#   make bench BENCH_ARGS="--rows 200000 --repeat 3"
BENCH_ARGS ?=
bench: build build/core_bench
	PYTHON2=$(PYTHON2) $(PYTHON3) bench/run.py --core-bench build/core_bench $(BENCH_ARGS)
	$(PYTHON3) bench/bench_arrays.py
	PYTHON2=$(PYTHON2) $(PYTHON3) bench/mesh_bench.py $(BENCH_ARGS)
	$(PYTHON3) bench/export_bench.py $(EXPORT_BENCH_ARGS)
	$(PYTHON3) bench/analysis_bench.py $(ANALYSIS_BENCH_ARGS)
	$(PYTHON3) bench/runs_bench.py $(RUNS_BENCH_ARGS)
	$(PYTHON3) bench/h5_bench.py $(H5_BENCH_ARGS)

# The export package alone (bench/EXPORT_RESULTS.md): write_vtk_all, write_vtk
# and write_csv against mesh.read and the bytes' own floors.
EXPORT_BENCH_ARGS ?=
bench-export: build3
	$(PYTHON3) bench/export_bench.py $(EXPORT_BENCH_ARGS)

# The analysis package alone (bench/ANALYSIS_RESULTS.md): merge, at and
# meshtal-merge against their numpy and reading floors.
ANALYSIS_BENCH_ARGS ?=
bench-analysis: build3
	$(PYTHON3) bench/analysis_bench.py $(ANALYSIS_BENCH_ARGS)

# The README's picture (docs/demo_slice.png): a slice of examples/demo.meshtal drawn by meshtal-plot.
PICTURE_ARGS ?= --tally 14 --axis y --size 440x460
picture: build3
	PYTHONPATH=. $(PYTHON3) -m kuvo_splitters.meshtal.export.plot_command examples/demo.meshtal $(PICTURE_ARGS) -o docs/demo_slice.png

# ParaView opens a written .vtr and .vts and renders a slice (tests/test_paraview.py);
# installs Debian's paraview and xvfb (for its X rendering without a display) when missing.
test-paraview: build3
	@missing=""; \
	  command -v pvpython >/dev/null 2>&1 || missing="$$missing paraview"; \
	  command -v xvfb-run >/dev/null 2>&1 || missing="$$missing xvfb xauth"; \
	  if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    if [ "$$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi; \
	    $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing || exit 1; \
	  fi
	$(PYTHON3) tests/run.py -k test_paraview

# The weight-window package alone (bench/WW_RESULTS.md): ww.read against a
# Python float() loop and mesh.read per byte, from_tally and write against
# numpy's arithmetic and formatting (writes its files under build/bench/).
WW_BENCH_ARGS ?=
bench-ww: build3
	$(PYTHON3) bench/ww_bench.py $(WW_BENCH_ARGS)

# The mesh reader's part of the benchmarks alone (its section of bench/RESULTS.md).
bench-mesh: build
	PYTHON2=$(PYTHON2) $(PYTHON3) bench/mesh_bench.py $(BENCH_ARGS)

# Many runs merged on a dask LocalCluster of 4 worker processes against one
# process reading them one after the other (bench/runs_bench.py; writes 8 runs
# of 117 MB under build/bench/runs once, the table to bench/RUNS_RESULTS.md).
RUNS_BENCH_ARGS ?=
bench-runs: build3
	$(PYTHON3) bench/runs_bench.py $(RUNS_BENCH_ARGS)

# The HDF5 run tape reader against h5py's own read of the two datasets
# (bench/h5_bench.py; writes two run tapes of 128 MB under build/bench/h5
# once, the table to bench/H5_RESULTS.md).
H5_BENCH_ARGS ?=
bench-h5: build3
	$(PYTHON3) bench/h5_bench.py $(H5_BENCH_ARGS)

# The text core alone, without an interpreter (bench/core_bench.cpp).
CORE_BENCH_ROWS ?= 1000000
bench-core: build/core_bench
	build/core_bench $(CORE_BENCH_ROWS)

build/core_bench: bench/core_bench.cpp $(CORE_SOURCES) $(wildcard $(CORE)/*.h) $(READER)/text.h
	@mkdir -p build
	$(CXX) -std=c++17 -O2 -Wall -Wextra bench/core_bench.cpp $(CORE_SOURCES) -o $@

clean:
	rm -rf build build-fuzz build-asan build-dbg dist *.egg-info .test-summary-* launcher/meshtal launcher/meshtal2
	find kuvo_splitters -name '*.so' -delete
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
	find . -name '*.pyc' -delete
