# Build rules for firmware modules and the host emulator.
#
# Module code (anything declared with fw_module_library, fw_dxe_module or
# fw_pei_module) is freestanding C++20: no exceptions, no RTTI, no hosted
# headers.  Each module is linked as its own shared object with hidden
# visibility and symbolic binding, exporting only _ModuleEntryPoint, and a
# post-link check refuses any undefined symbol that the platform layer does
# not provide.

if(FW_ARCH STREQUAL "IA32")
  set(FW_IA32 TRUE)
  add_compile_options(-m32 -msse2 -mfpmath=sse)
  add_link_options(-m32)
  add_compile_definitions(MDE_CPU_IA32)
  # Some hosts build i686 programs but do not run them (the kernel's 32-bit
  # emulation is switched off).  There every i686 program that the build or
  # the tests run goes through qemu's user-mode emulator; FW_IA32_RUNNER
  # prefixes the build's own commands, CMAKE_CROSSCOMPILING_EMULATOR the tests.
  # FW_IA32_RUN=qemu takes that road on a host that could run them itself
  # (`make test IA32_RUN=qemu`), so both can be checked on one machine.
  set(FW_IA32_RUN "auto" CACHE STRING
      "How the i686 tree's programs run: auto (natively where the host can, else through qemu) or qemu (always through qemu)")
  set_property(CACHE FW_IA32_RUN PROPERTY STRINGS auto qemu)
  if(NOT FW_IA32_RUN MATCHES "^(auto|qemu)$")
    message(FATAL_ERROR "FW_IA32_RUN must be auto or qemu, not '${FW_IA32_RUN}'")
  endif()
  set(FW_IA32_RUNNER "")
  set(_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/Ia32Probe)
  file(WRITE ${_probe_dir}/probe.c "int main(void) { return 0; }\n")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${_probe_dir}/probe.c -o ${_probe_dir}/probe
                  RESULT_VARIABLE _probe_built OUTPUT_QUIET ERROR_QUIET)
  if(NOT _probe_built EQUAL 0)
    message(FATAL_ERROR "cannot build an i686 program: install g++-multilib")
  endif()
  set(_probe_ran 1)
  if(FW_IA32_RUN STREQUAL "auto")
    execute_process(COMMAND ${_probe_dir}/probe RESULT_VARIABLE _probe_ran OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT _probe_ran EQUAL 0)
    find_program(FW_QEMU_I386 qemu-i386)
    if(NOT FW_QEMU_I386)
      message(FATAL_ERROR "i686 programs are to run through qemu (FW_IA32_RUN=${FW_IA32_RUN}) and qemu-i386 is missing: install qemu-user")
    endif()
    set(FW_IA32_RUNNER ${CMAKE_SOURCE_DIR}/tools/run-ia32.sh)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FW_IA32_RUNNER})
    message(STATUS "i686 programs run through ${FW_IA32_RUNNER} (qemu user mode, FW_IA32_RUN=${FW_IA32_RUN})")
  else()
    message(STATUS "i686 programs run natively")
  endif()
elseif(FW_ARCH STREQUAL "X64")
  set(FW_X64 TRUE)
  add_compile_definitions(MDE_CPU_X64)
else()
  message(FATAL_ERROR "FW_ARCH must be X64 or IA32")
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# FW_WERROR (CI turns it on) makes a warning in the project's code an error;
# off by default, so that the new warnings of a newer compiler than CI's do
# not stop a user's build.
option(FW_WERROR "Treat compiler warnings in the project's code as errors" OFF)
if(FW_WERROR)
  add_compile_options(-Werror)
endif()

# FW_SANITIZE (on unless turned off) builds with AddressSanitizer and
# UndefinedBehaviorSanitizer: the tests run under both, and the pre-EFI
# code's register, address and timing arithmetic is where undefined
# behaviour would hide.
if(FW_SANITIZE)
  set(FW_SANITIZERS address,undefined)
  if(FW_IA32_RUNNER)
    # AddressSanitizer's i686 allocator does not work under qemu's user-mode
    # emulator (large mappings land outside the memory it shadows), so an
    # emulated i686 tree keeps UndefinedBehaviorSanitizer only.
    set(FW_SANITIZERS undefined)
    message(STATUS "i686 programs are emulated: UndefinedBehaviorSanitizer only")
  endif()
  set(FW_SANITIZE_FLAGS -fsanitize=${FW_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${FW_SANITIZE_FLAGS})
  add_link_options(-fsanitize=${FW_SANITIZERS})
  add_compile_definitions(FW_SANITIZE=1)
endif()

# The test programs' own sources and GoogleTest are compiled without the
# sanitizers' instrumentation: the code under test (module code, libraries,
# device models) keeps it and the runtimes are still linked, so every fault
# in that code is still caught, while instrumenting GoogleTest's templates
# would double each test file's compile time.  A fuzzing tree keeps them.
set(FW_TEST_COMPILE_FLAGS "")
if(FW_SANITIZE AND NOT FW_FUZZ)
  set(FW_TEST_COMPILE_FLAGS -fno-sanitize=all)
endif()

# The compiler's own freestanding headers (stddef.h, stdarg.h, stdint.h).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE FW_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${FW_COMPILER_INCLUDE}/stddef.h)
  message(FATAL_ERROR "cannot find the compiler's own stddef.h (got '${FW_COMPILER_INCLUDE}')")
endif()

# Module code: freestanding, no exceptions, no RTTI, no thread-safe statics,
# no hosted C or C++ headers (only the compiler's include directory), hidden
# symbols.  HOSTED_SOURCES keep the C library headers (for outside libraries
# such as OpenSSL) but not exceptions or RTTI.
set(FW_MODULE_COMMON_FLAGS
  -fno-stack-protector -fno-builtin -fno-strict-aliasing -fshort-wchar
  -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-common)
set(FW_MODULE_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -nostdinc -nostdinc++ -isystem ${FW_COMPILER_INCLUDE}
  -fvisibility-inlines-hidden ${FW_MODULE_COMMON_FLAGS})
set(FW_MODULE_C_FLAGS
  -ffreestanding -nostdinc -isystem ${FW_COMPILER_INCLUDE} ${FW_MODULE_COMMON_FLAGS})
set(FW_MODULE_HOSTED_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility-inlines-hidden
  ${FW_MODULE_COMMON_FLAGS})

# Module images: no C runtime, no C library; libgcc for the compiler's
# helpers (64-bit division on IA32).  __cxa_pure_virtual is pulled in even
# though virtual tables refer to it only weakly.  Symbols bind inside the image and
# nothing but the entry point is exported.
set(FW_MODULE_LINK_FLAGS -nostdlib -Wl,--undefined=__cxa_pure_virtual -Wl,-Bsymbolic -Wl,--exclude-libs,ALL -Wl,--no-undefined-version)

# Outside libraries: OpenSSL for the boot-service modules that declare it.
# Only the 64-bit tree needs it (and the 32-bit tree would find the 64-bit
# library anyway).
if(FW_X64)
  find_package(OpenSSL REQUIRED)
endif()

# Test vectors (public RFC, IEEE and NIST examples) live in the project, so a
# fresh clone tests without anything beside it.
set(FW_VECTORS_DIR ${CMAKE_SOURCE_DIR}/Test/Vectors)

set(FW_BASE_INCLUDE ${CMAKE_SOURCE_DIR}/Base/Include ${CMAKE_SOURCE_DIR}/Include)

function(fw_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every direct sub-folder that has a CMakeLists.txt, in name order.
function(fw_add_all_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Applies the module compile rules to a target's sources.
function(fw_apply_module_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${FW_MODULE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${FW_MODULE_C_FLAGS}>)
  target_include_directories(${target} PUBLIC ${FW_BASE_INCLUDE})
  target_compile_definitions(${target} PRIVATE FW_MODULE_CODE=1)
endfunction()

# fw_module_library(Name SOURCES ... [LIBRARIES ...] [INCLUDES ...]
#                   [CONSTRUCTOR fn] [DESTRUCTOR fn] [HOSTED_SOURCES ...])
# A static library of module code.  CONSTRUCTOR/DESTRUCTOR name the library's
# constructor and destructor, which every module linking it runs in link order
# before and (on a failed entry point) after its entry point.
# HOSTED_SOURCES are compiled apart (library <Name>Hosted) with the C library
# headers available, still without exceptions or RTTI: for the code that
# includes an outside library's headers.  Whatever they call must still come
# from Base/, the platform layer or a declared outside library.
function(fw_module_library name)
  cmake_parse_arguments(A "" "CONSTRUCTOR;DESTRUCTOR" "SOURCES;LIBRARIES;INCLUDES;HOSTED_SOURCES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  fw_apply_module_flags(${name})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  if(A_LIBRARIES)
    target_link_libraries(${name} PUBLIC ${A_LIBRARIES})
  endif()
  if(A_HOSTED_SOURCES)
    add_library(${name}Hosted STATIC ${A_HOSTED_SOURCES})
    target_compile_options(${name}Hosted PRIVATE ${FW_MODULE_HOSTED_FLAGS})
    target_compile_definitions(${name}Hosted PRIVATE FW_MODULE_CODE=1)
    target_include_directories(${name}Hosted PUBLIC ${FW_BASE_INCLUDE} ${A_INCLUDES})
    if(A_LIBRARIES)
      target_link_libraries(${name}Hosted PUBLIC ${A_LIBRARIES})
    endif()
    target_link_libraries(${name} PUBLIC ${name}Hosted)
  endif()
  set_target_properties(${name} PROPERTIES
    FW_CONSTRUCTOR "${A_CONSTRUCTOR}" FW_DESTRUCTOR "${A_DESTRUCTOR}")
endfunction()

# Collects constructors/destructors of a module's libraries (depth first, in
# link order, each once) into the output variables.
function(_fw_collect_ctors out_ctors out_dtors)
  set(ctors "")
  set(dtors "")
  set(seen "")
  set(stack ${ARGN})
  set(order "")
  # Depth-first post-order so that a library's dependencies construct first.
  function(_fw_visit lib)
    if(NOT TARGET ${lib})
      return()
    endif()
    get_property(v GLOBAL PROPERTY _FW_VISITED)
    if(lib IN_LIST v)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY _FW_VISITED ${lib})
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(d ${deps})
        # Unwrap $<LINK_ONLY:x> and $<$<TARGET_EXISTS:x>:x>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
        string(REGEX REPLACE "^\\$<\\$<TARGET_EXISTS:[^>]*>:(.*)>$" "\\1" d "${d}")
        _fw_visit(${d})
      endforeach()
    endif()
    set_property(GLOBAL APPEND PROPERTY _FW_ORDER ${lib})
  endfunction()
  set_property(GLOBAL PROPERTY _FW_VISITED "")
  set_property(GLOBAL PROPERTY _FW_ORDER "")
  foreach(lib ${ARGN})
    _fw_visit(${lib})
  endforeach()
  get_property(order GLOBAL PROPERTY _FW_ORDER)
  foreach(lib ${order})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(c ${lib} FW_CONSTRUCTOR)
    get_target_property(d ${lib} FW_DESTRUCTOR)
    if(c)
      list(APPEND ctors ${c})
    endif()
    if(d)
      list(APPEND dtors ${d})
    endif()
  endforeach()
  set(${out_ctors} "${ctors}" PARENT_SCOPE)
  set(${out_dtors} "${dtors}" PARENT_SCOPE)
endfunction()

# Generates the image glue: _ModuleEntryPoint runs the library constructors in
# order, the module's entry point, and the destructors (in reverse) only when
# the entry point fails.  The destructors are ProcessLibraryDestructorList,
# which a driver's unload calls too (Library/UefiDriverEntryPoint.h).
# Runs once every folder has been read (deferred), so libraries declared in
# folders after the module's own are known.
function(_fw_generate_autogen name)
  get_target_property(kind ${name} FW_KIND)
  get_target_property(entry ${name} FW_ENTRY)
  get_target_property(libs ${name} FW_LIBRARIES)
  get_target_property(out_file ${name} FW_AUTOGEN)
  _fw_collect_ctors(ctors dtors ${libs})
  set(decls "")
  set(calls "")
  set(dcalls "")
  if(kind STREQUAL "DXE")
    set(sig "EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable")
    set(args "ImageHandle, SystemTable")
    set(hdr "#include <Uefi.h>")
  else()
    set(sig "EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices")
    set(args "FileHandle, PeiServices")
    set(hdr "#include <PiPei.h>")
  endif()
  foreach(c ${ctors})
    string(APPEND decls "extern \"C\" EFI_STATUS EFIAPI ${c} (${sig});\n")
    string(APPEND calls "  Status = ${c} (${args});\n  if (EFI_ERROR (Status)) {\n    return Status;\n  }\n")
  endforeach()
  list(REVERSE dtors)
  foreach(d ${dtors})
    string(APPEND decls "extern \"C\" EFI_STATUS EFIAPI ${d} (${sig});\n")
    string(APPEND dcalls "  ${d} (${args});\n")
  endforeach()
  set(content "// Generated image glue for ${name}.\n${hdr}\n\n${decls}extern \"C\" EFI_STATUS EFIAPI ${entry} (${sig});\n\n")
  # The destructor list is also callable by the module (a driver's unload).
  string(APPEND content "extern \"C\" VOID EFIAPI\nProcessLibraryDestructorList (${sig})\n{\n${dcalls}}\n\n")
  string(APPEND content "extern \"C\" __attribute__((visibility(\"default\"))) EFI_STATUS EFIAPI\n_ModuleEntryPoint (${sig})\n{\n  EFI_STATUS  Status;\n\n${calls}  Status = ${entry} (${args});\n  if (EFI_ERROR (Status)) {\n    ProcessLibraryDestructorList (${args});\n  }\n  return Status;\n}\n")
  file(GENERATE OUTPUT ${out_file} CONTENT "${content}")
endfunction()

set(FW_CHECK_SYMBOLS ${CMAKE_SOURCE_DIR}/tools/check-module-symbols.sh)

# fw_dxe_module(Name ENTRY fn SOURCES ... [LIBRARIES ...] [OPENSSL] [HOSTED_SOURCES ...])
# fw_pei_module(Name ENTRY fn SOURCES ... [LIBRARIES ...])
# Declares a module image.  Besides the image (a shared object <Name>.so),
# a static library <Name>Code holds the module's code so unit tests can link
# it directly.  Every image links BaseLib, BaseMemoryLib (and the compiler's
# memcpy/memset of BaseMemoryLibIntrinsics), PrintLib, DebugLib and the
# platform layer FwPlatformLib.  After linking, tools/check-module-symbols.sh
# refuses the image if it imports anything but the host interface, the
# declared outside libraries (OPENSSL, 64-bit only) and, in sanitizer
# builds, the sanitizer runtime, or exports more than _ModuleEntryPoint.
# Module code must not need a C++ runtime: no operator new/delete (so no
# virtual destructors), no global objects with destructors (__cxa_atexit);
# __cxa_pure_virtual is provided and traps.
function(_fw_module kind name)
  cmake_parse_arguments(A "OPENSSL" "ENTRY" "SOURCES;LIBRARIES;INCLUDES;HOSTED_SOURCES" ${ARGN})
  if(NOT A_ENTRY)
    message(FATAL_ERROR "module ${name} needs ENTRY")
  endif()
  if(kind STREQUAL "DXE")
    set(glue_libs UefiBootServicesTableLib UefiRuntimeServicesTableLib)
  else()
    set(glue_libs PeiServicesTablePointerLib)
  endif()
  # FwPlatformLib is the platform layer: IoLib, the CPU intrinsics, TimerLib,
  # the physical-memory accessors and DebugLib's output, over the host interface.
  set(libs ${glue_libs} ${A_LIBRARIES} BaseLib BaseMemoryLib PrintLib DebugLib FwPlatformLib)
  set(autogen ${CMAKE_CURRENT_BINARY_DIR}/${name}AutoGen.cpp)

  # The module's own code, linkable by unit tests.
  fw_module_library(${name}Code SOURCES ${A_SOURCES} HOSTED_SOURCES ${A_HOSTED_SOURCES}
                    LIBRARIES ${libs} INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})

  add_library(${name} MODULE ${autogen})
  set_source_files_properties(${autogen} PROPERTIES GENERATED TRUE)
  fw_apply_module_flags(${name})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    FW_KIND ${kind} FW_ENTRY ${A_ENTRY} FW_LIBRARIES "${libs}" FW_AUTOGEN ${autogen})
  # Arguments of a deferred call are expanded when it runs, so bake the name in.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _fw_generate_autogen [[${name}]])")
  target_link_options(${name} PRIVATE ${FW_MODULE_LINK_FLAGS})
  # All of the module's own objects go in (so the symbol check sees every
  # reference they make); libraries contribute what is used.  Each image
  # carries its own copy of everything it links.
  target_link_libraries(${name} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}Code>"
    -Wl,--start-group ${libs} BaseMemoryLibIntrinsics -Wl,--end-group gcc)
  set(allow "")
  if(A_OPENSSL)
    if(NOT TARGET OpenSSL::Crypto)
      message(FATAL_ERROR "module ${name}: OpenSSL is only available to 64-bit modules")
    endif()
    target_link_libraries(${name}Code PUBLIC OpenSSL::Crypto)
    if(TARGET ${name}CodeHosted)
      target_link_libraries(${name}CodeHosted PUBLIC OpenSSL::Crypto)
    endif()
    target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
    set(allow "--allow-lib=$<TARGET_FILE:OpenSSL::Crypto>")
  endif()
  if(FW_SANITIZE)
    list(APPEND allow --sanitizer)
  endif()
  target_link_libraries(${name} PRIVATE FwHostInterface)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${FW_CHECK_SYMBOLS} $<TARGET_FILE:${name}> $<TARGET_FILE:FwHostInterface> ${allow}
    COMMENT "Checking the symbols of module ${name}" VERBATIM)
endfunction()

function(fw_dxe_module name)
  _fw_module(DXE ${name} ${ARGN})
endfunction()

function(fw_pei_module name)
  _fw_module(PEI ${name} ${ARGN})
endfunction()

# Host-side (hosted C++) targets: the emulator, device models, test helpers.
function(fw_host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${FW_BASE_INCLUDE} ${A_INCLUDES})
  target_compile_definitions(${name} PRIVATE FW_HOST_CODE=1)
  if(A_LIBRARIES)
    target_link_libraries(${name} PUBLIC ${A_LIBRARIES})
  endif()
endfunction()

# Programs that qemu's user-mode emulator runs take several times as long,
# and far longer again on a loaded machine: their time limits are five times
# the native ones, which still ends a hang.
function(fw_emulated_timeout var)
  if(FW_IA32_RUNNER)
    math(EXPR scaled "${${var}} * 5")
    set(${var} ${scaled} PARENT_SCOPE)
  endif()
endfunction()

# Code under test that a test program compiles itself (a source from outside
# the test's folder) keeps the sanitizers the test's own sources go without;
# built with other options, it cannot share the tests' precompiled header.
function(fw_test_sanitize_code_under_test)
  if(NOT FW_TEST_COMPILE_FLAGS)
    return()
  endif()
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
    if(rel MATCHES "^\\.\\./")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${FW_SANITIZE_FLAGS}"
                                  SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# fw_test(Name SOURCES ... [LIBRARIES ...] [MODULES mod ...] [SHARDS n])
# A GoogleTest executable registered with CTest.  MODULES are module images
# the test loads at run time; their paths reach the test through the
# environment variable FW_MODULE_<mod>.  Tests also get FW_SOURCE_DIR,
# FW_BINARY_DIR and FW_VECTORS_DIR (the test vectors in Test/Vectors).
# SHARDS n registers the program as n tests, Name.1 to Name.n, each running
# every n-th of its cases (GoogleTest's sharding), so a long program's cases
# run in parallel.
function(fw_test name)
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS" "SOURCES;LIBRARIES;MODULES;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${FW_BASE_INCLUDE})
  target_link_libraries(${name} PRIVATE ${A_LIBRARIES} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${FW_TEST_COMPILE_FLAGS})
  target_precompile_headers(${name} REUSE_FROM fw_test_pch)
  fw_test_sanitize_code_under_test(${A_SOURCES})
  set(env "")
  foreach(m ${A_MODULES})
    add_dependencies(${name} ${m})
    list(APPEND env "FW_MODULE_${m}=$<TARGET_FILE:${m}>")
  endforeach()
  list(APPEND env "FW_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "FW_VECTORS_DIR=${FW_VECTORS_DIR}"
                  "FW_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # Every test binary is meant to finish in seconds; a hang fails in 2 minutes
  # (10 in an emulated i686 tree).
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  fw_emulated_timeout(A_TIMEOUT)
  if(A_SHARDS AND A_SHARDS GREATER 1)
    set(tests "")
    foreach(i RANGE 1 ${A_SHARDS})
      math(EXPR index "${i} - 1")
      add_test(NAME ${name}.${i} COMMAND ${name})
      set_tests_properties(${name}.${i} PROPERTIES ENVIRONMENT
                           "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND tests ${name}.${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# fw_test_support(<name> SOURCES ... LIBRARIES ...): a fixture that several
# tests link, compiled once, as the tests' own sources are (GoogleTest, the
# tests' precompiled header, the executables' code model).  Its objects go
# into each test that names it (a fixture may bring the test's main); a test
# names every fixture it uses, also those a fixture builds on.
function(fw_test_support name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${FW_BASE_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_LIBRARIES} GTest::gmock GTest::gtest)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE ${FW_TEST_COMPILE_FLAGS})
  target_precompile_headers(${name} REUSE_FROM fw_test_pch)
endfunction()

# GoogleTest is compiled from Debian's sources in each tree so the i686 tree
# gets an i686 build.
function(fw_setup_googletest)
  if(TARGET GTest::gtest)
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
  foreach(lib gtest gtest_main gmock gmock_main)
    if(TARGET ${lib})
      # GoogleTest is Debian's code, not the project's: its warnings stay warnings.
      target_compile_options(${lib} PRIVATE ${FW_TEST_COMPILE_FLAGS} -Wno-error)
    endif()
  endforeach()
  # GoogleTest's and the standard library's headers, parsed once per tree
  # and reused by every test's C++ sources (half a test file's compile time
  # is spent in them otherwise).
  add_library(fw_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/TestPrecompiled.cpp)
  target_include_directories(fw_test_pch PRIVATE ${FW_BASE_INCLUDE})
  target_link_libraries(fw_test_pch PRIVATE GTest::gmock GTest::gtest)
  # Built as the test executables are (-fPIE, not a library's -fPIC): gcc
  # refuses a precompiled header made with other code-model settings.
  set_target_properties(fw_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(fw_test_pch PRIVATE -fPIE ${FW_TEST_COMPILE_FLAGS})
  foreach(header gtest/gtest.h gmock/gmock.h algorithm array cstdint cstring deque functional map memory set string vector)
    target_precompile_headers(fw_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}>>")
  endforeach()
endfunction()
