/** @file
  What every fuzz target uses to state its module's promises.

  Require(Holds) prints the target's file and line and aborts when a promise
  does not hold, so the fuzzer keeps the input and the corpus replay fails.

  BreakModule() is true when the environment sets FW_FUZZ_BREAK=1.  Each
  target then breaks the outcome of its module in one known way (a rejected
  input taken as accepted, a bound left out) before its promise checks, so
  a test can show on a known-bad seed that the checks catch that fault.
**/
#ifndef FW_FUZZ_PROMISE_H_
#define FW_FUZZ_PROMISE_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fw::fuzz {

[[noreturn]] inline void
Broken (const char *File, int Line)
{
  std::fprintf (stderr, "%s:%d: promise broken\n", File, Line);
  std::abort ();
}

inline bool
BreakModule ()
{
  static const bool  Break = [] {
    const char  *Value = std::getenv ("FW_FUZZ_BREAK");
    return (Value != nullptr) && (std::strcmp (Value, "1") == 0);
  } ();
  return Break;
}

}  // namespace fw::fuzz

#define Require(Holds)  ((Holds) ? (void)0 : ::fw::fuzz::Broken (__FILE__, __LINE__))

#endif
