// Planted: a static constructor.
extern "C" int planted_value();
int planted_constructed = planted_value();
