# Builds the module for Python 2.7 and for Debian's Python 3, side by side in
# kuvo_splitters/meshtal/, and runs the tests under both.
PYTHON2 ?= $(shell pyenv prefix 2.7.18 2>/dev/null)/bin/python2.7
PYTHON3 ?= /usr/bin/python3

.PHONY: all build build2 build3 launcher test test2 test3 demo clean valgrind bench

all: build

build: build2 build3 launcher

build2:
	$(PYTHON2) setup.py -q build_ext --inplace

build3:
	$(PYTHON3) setup.py -q build_ext --inplace

test: build
	@rm -f .test-summary-*
	-@$(PYTHON2) tests/run.py --summary .test-summary-py2
	-@$(PYTHON3) tests/run.py --summary .test-summary-py3
	@$(PYTHON3) tests/run.py --total .test-summary-py2 .test-summary-py3

test2: build2 launcher/meshtal2
	$(PYTHON2) tests/run.py

test3: build3 launcher/meshtal
	$(PYTHON3) tests/run.py

# The listing launchers: launcher/meshtal (Python 3) and launcher/meshtal2
# (Python 2.7), each embedding its interpreter.
launcher: launcher/meshtal launcher/meshtal2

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

# Benchmarks of the reader (never part of `make test`). Writes its files under
# build/bench/ and the table to bench/RESULTS.md. Quick mode:
#   make bench BENCH_ARGS="--rows 200000 --repeat 3"
BENCH_ARGS ?=
bench: build
	PYTHON2=$(PYTHON2) $(PYTHON3) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build kuvo_splitters/meshtal/*.so .test-summary-* launcher/meshtal launcher/meshtal2
