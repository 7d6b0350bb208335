# Sourced by the i686 benchmarks.  use_ia32_images BUILD PROGRAM NAME=DIR ...
# checks that the benchmark program and each module image NAME.so (in
# BUILD/DIR) are built, hands the images to the program through
# FW_MODULE_NAME, and checks for qemu's user-mode emulator, which runs the
# i686 programs as the tests run them.
use_ia32_images () {
  build=$1
  program=$2
  shift 2
  [ -f "$program" ] || { echo "missing $program (run make build SANITIZE=0 TREES=ia32 first)"; exit 2; }
  for m in "$@"; do
    name=${m%%=*}
    image=$build/${m#*=}/$name.so
    [ -f "$image" ] || { echo "missing $image (run make build SANITIZE=0 TREES=ia32 first)"; exit 2; }
    export "FW_MODULE_$name=$image"
  done
  command -v qemu-i386 >/dev/null 2>&1 || { echo "missing qemu-i386 (Debian: apt-get install qemu-user)"; exit 2; }
}
