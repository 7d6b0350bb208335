#!/bin/sh
# Runs an i686 program through qemu's user-mode emulator: on a host whose
# kernel does not execute 32-bit programs itself (32-bit emulation switched
# off), or where IA32_RUN=qemu asks for the emulated road.  LeakSanitizer stops every thread with ptrace, which the user-mode
# emulator does not provide, so leak detection is off here; AddressSanitizer's
# other checks and UndefinedBehaviorSanitizer stay on.
ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export ASAN_OPTIONS
exec qemu-i386 "$@"
