// Module code is built without exceptions.
int
Checked (int Value)
{
  if (Value < 0) {
    throw Value;
  }
  return Value;
}
