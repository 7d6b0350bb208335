# Two commands: `make test` and `make run`.  Everything else is plumbing.
#
#   make test   install what is missing, build the x86-64 and i686 trees, run every test
#   make run    the same set-up, then boot the emulated platform's main job: the
#               pre-EFI phase (cold boot of the laptop with DDR4), the hand-off,
#               then the boot-service phase and its network recovery
#
#   make fuzz   build the libFuzzer targets with clang (build/fuzz-*), run each for
#               FUZZ_SECONDS (default 60), one summary line per target
#               (make fuzz-build only builds them)
#
# Both trees are built with UndefinedBehaviorSanitizer and, where the host
# runs the tree's programs itself, AddressSanitizer: build/x64 and
# build/ia32.  The x86-64 tree always runs natively; the i686 tree runs
# natively where the kernel runs 32-bit programs (AddressSanitizer on) and
# otherwise through qemu's user-mode emulator, where AddressSanitizer does
# not work (UndefinedBehaviorSanitizer only).  IA32_RUN=qemu forces the
# emulated road on a host that could run the i686 programs itself; that
# tree is build/ia32-qemu, so both roads can be checked on one machine
# (IA32_RUN=auto, the default, takes the native road where it can).
# SANITIZE=0 builds them plain into build/plain-x64 and build/plain-ia32
# (for benchmarks).  TREES=x64 or TREES=ia32 builds and tests one tree.
# JOBS=n is the whole run's share of the machine: at most n compile or test
# jobs at once, both trees together (default: all cores).  BUILD=DIR puts
# the trees into DIR instead of build.  With CI=true (as CI runs it) the
# project's code is compiled with warnings as errors; elsewhere a warning
# stays a warning, so a newer compiler's new warnings do not stop a build.

JOBS         ?= $(shell nproc)
BUILD        ?= build
SANITIZE     ?= 1
TREES        ?= x64 ia32
IA32_RUN     ?= auto
FUZZ_SECONDS ?= 60

# Every setting is checked before anything runs: one that cannot be right
# ends make at once (exit status 2) with one line naming what it takes.
# $(call fw_count,VALUE,N) is not empty when VALUE is one whole number from
# 1 with fewer than N digits.
fw_nodigits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$(1)))))))))))
fw_spaced   = $(subst 0,0 ,$(subst 1,1 ,$(subst 2,2 ,$(subst 3,3 ,$(subst 4,4 ,$(subst 5,5 ,$(subst 6,6 ,$(subst 7,7 ,$(subst 8,8 ,$(subst 9,9 ,$(1)))))))))))
fw_count    = $(and $(filter 1,$(words $(1))),$(if $(call fw_nodigits,$(1)),,y),$(if $(filter 0%,$(1)),,y),$(if $(word $(2),$(call fw_spaced,$(1))),,y))
ifeq ($(strip $(TREES)),)
  $(error TREES names the trees to build and test: x64, ia32 or both (TREES="x64 ia32"), not an empty list)
endif
ifneq ($(filter-out x64 ia32,$(TREES)),)
  $(error TREES names the trees to build and test: x64, ia32 or both (TREES="x64 ia32"), not '$(TREES)')
endif
ifeq ($(call fw_count,$(JOBS),5),)
  $(error JOBS is the number of jobs at once, a whole number from 1 to 9999, not '$(JOBS)')
endif
ifeq ($(call fw_count,$(FUZZ_SECONDS),7),)
  $(error FUZZ_SECONDS is each fuzz target's run time, a whole number of seconds from 1 to 999999, not '$(FUZZ_SECONDS)')
endif
ifeq ($(filter 0 1,$(SANITIZE)),)
  $(error SANITIZE is 1 (sanitizer trees, the default) or 0 (plain trees), not '$(SANITIZE)')
endif
ifneq ($(words $(SANITIZE)),1)
  $(error SANITIZE is 1 (sanitizer trees, the default) or 0 (plain trees), not '$(SANITIZE)')
endif
ifeq ($(filter auto qemu,$(IA32_RUN)),)
  $(error IA32_RUN is auto (native where the host can, the default) or qemu, not '$(IA32_RUN)')
endif
ifneq ($(words $(IA32_RUN)),1)
  $(error IA32_RUN is auto (native where the host can, the default) or qemu, not '$(IA32_RUN)')
endif
ifneq ($(words $(BUILD)),1)
  $(error BUILD is the folder of the build trees, one path without spaces (default build), not '$(BUILD)')
endif
# Not this folder or one that holds it: make clean removes BUILD.
ifneq ($(filter $(patsubst %/,%,$(abspath $(BUILD)))/%,$(CURDIR)/),)
  $(error BUILD is the folder of the build trees, not '$(BUILD)', which holds the sources (make clean removes BUILD))
endif

ifeq ($(SANITIZE),0)
  X64_DIR  := $(BUILD)/plain-x64
  IA32_DIR := $(BUILD)/plain-ia32
  SAN_BOOL := OFF
else
  X64_DIR  := $(BUILD)/x64
  IA32_DIR := $(BUILD)/ia32
  SAN_BOOL := ON
endif
ifeq ($(IA32_RUN),qemu)
  IA32_DIR := $(IA32_DIR)-qemu
endif
WERROR_BOOL := $(if $(filter true,$(CI)),ON,OFF)
# -O1 -g1: about half the compile time of -O2 -g, fast enough tests, line
# numbers in sanitizer reports and debugger back-traces.
CMAKE_COMMON := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
                -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"

# ccache (when installed) keeps rebuilds cheap, also from another checkout of
# the same sources: paths under this folder are hashed relative to it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The tests' precompiled header: ccache caches its users only when told that
# macros and time stamps in it need no check of their own.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Decided when the recipe runs, so a ccache installed by `deps` is used at once.
LAUNCHER = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

FUZZ_X64  := $(BUILD)/fuzz-x64
FUZZ_IA32 := $(BUILD)/fuzz-ia32
# The fuzzing trees: clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# coverage for libFuzzer on every object.
CMAKE_FUZZ := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFW_SANITIZE=ON -DFW_FUZZ=ON \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
              -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"

.PHONY: all deps configure configure-x64 configure-ia32 build build-x64 build-ia32 test run run-runner run-pei clean fuzz fuzz-build fuzz-build-x64 fuzz-build-ia32

all: build

deps:
	@sh tools/install-deps.sh

# A tree is configured when it has no cache yet, or when its cache was made
# with another setting of SANITIZE (a tree made before sanitizers became the
# default), of warnings as errors (CI) or, for the i686 tree, of IA32_RUN.
# $(3): the cache entries the tree must have, NAME:TYPE=VALUE each.
CONFIGURED = $(foreach e,$(3),grep -qx '$(e)' $(1)/CMakeCache.txt 2>/dev/null &&) true || \
             cmake -S . -B $(1) -DFW_ARCH=$(2) $(CMAKE_COMMON) $(addprefix -D,$(3)) $(LAUNCHER)
configure-x64:
	@$(call CONFIGURED,$(X64_DIR),X64,FW_SANITIZE:BOOL=$(SAN_BOOL) FW_WERROR:BOOL=$(WERROR_BOOL))
configure-ia32:
	@$(call CONFIGURED,$(IA32_DIR),IA32,FW_SANITIZE:BOOL=$(SAN_BOOL) FW_WERROR:BOOL=$(WERROR_BOOL) FW_IA32_RUN:STRING=$(IA32_RUN))

# The two trees of a pair configure at the same time and build from one pool
# of JOBS jobs: the recipes' builds ('+') join make's job server, so neither
# a tree's configure (one process) nor the last links of one tree leave a
# core idle while the other tree has work.
DIRS := $(if $(filter x64,$(TREES)),$(X64_DIR)) $(if $(filter ia32,$(TREES)),$(IA32_DIR))

configure: deps
	@$(MAKE) --no-print-directory -j $(if $(filter 1,$(JOBS)),1,2) $(addprefix configure-,$(filter x64 ia32,$(TREES)))

build: configure
	@$(MAKE) --no-print-directory -j $(JOBS) $(addprefix build-,$(filter x64 ia32,$(TREES)))

build-x64:
	+cmake --build $(X64_DIR)
build-ia32:
	+cmake --build $(IA32_DIR)

test: build
	@JOBS=$(JOBS) sh tools/run-tests.sh $(DIRS)

# The two phases of a boot: the pre-EFI runner (i686 tree) boots the five
# pre-EFI modules from the emulated flash and writes the HOB list to the
# hand-off file; the boot-service runner starts from it and runs the network
# recovery.  PEI_ARGS go to the first (e.g. --boot cold,fast --memory lpddr3),
# RUN_ARGS to the second.  The first runs as its tree's tests do: natively
# where the host can, through qemu where it cannot or IA32_RUN=qemu says so.
# The second runs from a plain x86-64 tree (build/plain-x64, its runner and
# the images it loads built here): AddressSanitizer's shadow memory lies
# where the board's memory above 2 GiB is, so in the sanitizer tree that
# memory could only be held at host addresses, and the firmware would be
# handed addresses the board does not have.  The first phase's runner is
# built whatever TREES says; a second's `--boot` (RUN_ARGS="--boot cold")
# runs the same pre-EFI runner (FW_PEI_RUNNER, unless already set).
HANDOFF    := $(BUILD)/run/handoff.bin
RUN_X64_DIR := $(BUILD)/plain-x64
run-runner:
	@$(call CONFIGURED,$(RUN_X64_DIR),X64,FW_SANITIZE:BOOL=OFF FW_WERROR:BOOL=$(WERROR_BOOL))
	+cmake --build $(RUN_X64_DIR) --target FirmwareRunner
run-pei: configure-ia32
	+cmake --build $(IA32_DIR) --target PeiRunner
run: export FW_PEI_RUNNER ?= $(abspath $(IA32_DIR))/Emulator/Runner/PeiRunner
run: build
	@$(MAKE) --no-print-directory -j $(JOBS) run-runner run-pei
	@mkdir -p $(BUILD)/run
	@if [ "$(IA32_RUN)" != qemu ] && $(IA32_DIR)/Emulator/Runner/PeiRunner --help >/dev/null 2>&1; then \
	  $(IA32_DIR)/Emulator/Runner/PeiRunner --handoff $(HANDOFF) $(PEI_ARGS); \
	else \
	  sh tools/run-ia32.sh $(IA32_DIR)/Emulator/Runner/PeiRunner --handoff $(HANDOFF) $(PEI_ARGS); \
	fi
	@$(RUN_X64_DIR)/Emulator/Runner/FirmwareRunner --handoff $(HANDOFF) $(RUN_ARGS)

$(FUZZ_X64)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_X64) -DFW_ARCH=X64 $(CMAKE_FUZZ) $(LAUNCHER)
$(FUZZ_IA32)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_IA32) -DFW_ARCH=IA32 $(CMAKE_FUZZ) $(LAUNCHER)

# Only the targets and what they link are built in the fuzzing trees.
fuzz-build: deps
	@$(MAKE) --no-print-directory -j $(JOBS) fuzz-build-x64 fuzz-build-ia32

fuzz-build-x64: $(FUZZ_X64)/CMakeCache.txt
	+cmake --build $(FUZZ_X64) --target fuzzers
fuzz-build-ia32: $(FUZZ_IA32)/CMakeCache.txt
	+cmake --build $(FUZZ_IA32) --target fuzzers

fuzz: fuzz-build
	@JOBS=$(JOBS) sh tools/run-fuzzers.sh $(FUZZ_SECONDS) $(FUZZ_X64) $(FUZZ_IA32)

clean:
	rm -rf $(BUILD)
