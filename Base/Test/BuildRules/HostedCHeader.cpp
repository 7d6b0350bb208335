// Module code may not use the C library's headers either.
#include <cstdint>

uint32_t
Twice (uint32_t Value)
{
  return Value * 2;
}
