// Planted: a pointer initialised statically in data needs a load-time fix-up.
int planted_target;
int* planted_pointer = &planted_target;
