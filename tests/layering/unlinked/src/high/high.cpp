#include "low/low.hpp"

int High() { return Low(); }
