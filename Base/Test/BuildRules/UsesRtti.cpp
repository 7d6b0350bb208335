// Module code is built without RTTI.
struct Base {
  virtual int Kind () { return 0; }
};
struct Derived : Base {
  int Kind () override { return 1; }
};

int
IsDerived (Base *Object)
{
  return dynamic_cast<Derived *>(Object) != nullptr;
}
