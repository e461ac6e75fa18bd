// Planted: a call of something the image does not contain.
extern "C" void planted_missing();
extern "C" void planted_undefined() { planted_missing(); }
