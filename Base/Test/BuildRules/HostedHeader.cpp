// Module code may not use the hosted C++ library.
#include <vector>

int
CountItems (void)
{
  std::vector<int>  Items (3);
  return (int)Items.size ();
}
